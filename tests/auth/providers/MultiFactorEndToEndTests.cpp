// Second factors against the local identity service: TOTP enrolment, second-factor sign-in through
// the resolver, withdrawal, and what each failure leaves behind.
#include <doctest/doctest.h>

#include <functional>
#include <future>
#include <memory>
#include <mutex>

#include "auth/AuthDataResult.hpp"
#include "auth/User.hpp"
#include "auth/backend/AuthErrorCode.hpp"
#include "auth/providers/MultiFactor.hpp"
#include "auth/providers/MultiFactorResolver.hpp"
#include "auth/providers/PhoneMultiFactorGenerator.hpp"
#include "auth/providers/PhoneMultiFactorInfo.hpp"
#include "auth/providers/TOTPMultiFactorGenerator.hpp"
#include "auth/providers/TOTPMultiFactorInfo.hpp"
#include "platform/base/Dispatch.hpp"
#include "platform/net/URL.hpp"
#include "tests/auth/providers/FatalCheck.hpp"
#include "tests/auth/providers/IdentityTestSupport.hpp"

using namespace brisko;
using namespace brisko::auth;
using namespace brisko::auth::test;
using Fault = testing::IdentityService::Fault;

namespace {

// The email and password of every account these tests create.
constexpr const char* kEmail = "ada@example.com";
constexpr const char* kPassword = "correct horse";

// What enrolTOTP hands back: the account's uid, the shared secret used to compute later codes, and
// the enrolment ID the service recorded.
struct EnrolledAccount {
    std::string uid;
    std::string secretKey;
    std::string enrollmentID;
};

// Signs in with the password and enrols a TOTP factor through the user's multi-factor object.
EnrolledAccount enrolTOTP(AuthFixture& f) {
    EnrolledAccount account;
    account.uid = createVerifiedAccount(f, kEmail, kPassword);
    auto user = run(f.auth->signIn(kEmail, kPassword))->user();
    // The session is taken from the signed-in user. The REQUIREs check that it is bound to that
    // user object and carries an ID token.
    auto session = run(user->multiFactor()->session());
    REQUIRE(session->currentUser() == user);
    REQUIRE(session->idToken());
    auto secret = run(TOTPMultiFactorGenerator::generateSecret(session));
    REQUIRE(secret);
    account.secretKey = secret->sharedSecretKey();
    // The code is computed from the shared secret at the service's own clock, so it falls in the
    // interval the service checks.
    const auto code = testing::IdentityService::totpCode(secret->sharedSecretKey(), f.service.now());
    run(user->multiFactor()->enroll(TOTPMultiFactorGenerator::assertionForEnrollment(secret, code), "Authenticator"));
    // Read from the service's account record. The index is 0 because the new account had no factor
    // before.
    account.enrollmentID = f.service.account(account.uid)->mfa.at(0).enrollmentID;
    return account;
}

// What a completion form delivered: how often, whether always on the main queue, and the last outcome.
template <class T> struct Completed {
    // Counts every completion, so a duplicate shows up as 2 or more.
    int count = 0;
    // Starts true and is ANDed with each completion's thread. One completion off the main thread
    // makes it false for good.
    bool onMain = true;
    // The last completion's value and error replace any earlier ones.
    T value{};
    platform::OptionalError error;
};

// Calls a completion form whose completion takes a value and an error, waits for the completion and
// lets the work queued after it run.
template <class T>
Completed<T> completedOnce(AuthFixture& f,
                           const std::function<void(std::function<void(T, platform::OptionalError)>)>& start) {
    struct Shared {
        std::mutex mutex;
        Completed<T> completed;
    };
    auto shared = std::make_shared<Shared>();  // shared with a completion that might come late
    // The completion owns a share of the state, so it can still write safely when it runs after
    // this function has returned.
    start([shared](T value, platform::OptionalError error) {
        std::lock_guard lock(shared->mutex);
        ++shared->completed.count;
        shared->completed.onMain = shared->completed.onMain && platform::isMainThread();
        shared->completed.value = std::move(value);
        shared->completed.error = std::move(error);
    });
    // Waits until the first completion; REQUIRE stops the test on timeout, before the defaults in
    // Completed are read.
    REQUIRE(waitOnMain([&] {
        std::lock_guard lock(shared->mutex);
        return shared->completed.count > 0;
    }));
    // Lets the work queued after the completion run, so later checks of the current user or the
    // service see its effects.
    f.settle();
    std::lock_guard lock(shared->mutex);
    return shared->completed;
}

// Calls a completion form and gives its error, checking that the completion ran once, on the main queue.
platform::OptionalError completedOnceOnMain(AuthFixture& f, const std::function<void(MultiFactor::Callback)>& start) {
    // Adapts a completion that takes only an error to the value-and-error form by passing true as
    // the value.
    auto completed = completedOnce<bool>(f, [&](std::function<void(bool, platform::OptionalError)> done) {
        start([done = std::move(done)](platform::OptionalError error) { done(true, std::move(error)); });
    });
    CHECK(completed.count == 1);
    CHECK(completed.onMain);
    return completed.error;
}

// Runs a task on a queue of its own and waits for it without running the main queue.
template <class T> T runAwayFromMain(platform::Task<T> task) {
    // The promise is shared with the completion, so the completion still has it if it fires after
    // the wait below gave up.
    auto outcome = std::make_shared<std::promise<T>>();
    // Runs the task on a newly made dispatch queue while this thread blocks on the future without
    // turning the main queue. A task that needs the main queue to finish can therefore only time
    // out here.
    platform::spawn(platform::DispatchQueue::make("test.away-from-main"), std::move(task),
                    [outcome](std::exception_ptr e, T value) {
                        // Returns after setting the exception, so set_value is not also called.
                        // future.get() then rethrows that exception in the caller.
                        if (e) return outcome->set_exception(e);
                        outcome->set_value(std::move(value));
                    });
    auto future = outcome->get_future();
    // 20 seconds at most. REQUIRE stops the test if the task has not finished by then.
    REQUIRE(future.wait_for(std::chrono::seconds(20)) == std::future_status::ready);
    return future.get();
}
// Wraps a void task in a coroutine that yields true, so the generic overload has a value to store
// in its promise.
void runAwayFromMain(platform::Task<void> task) {
    runAwayFromMain([](platform::Task<void> task) -> platform::Task<bool> {
        co_await std::move(task);
        co_return true;
    }(std::move(task)));
}

// A password sign-in for an account with a factor must fail with secondFactorRequired. The
// resolver is taken from that error's user info, and each REQUIRE stops the test at the first
// missing piece.
std::shared_ptr<MultiFactorResolver> secondFactorChallenge(AuthFixture& f) {
    auto error = failure(f.auth->signIn(kEmail, kPassword));
    REQUIRE(error);
    REQUIRE(error->code() == rawValue(AuthErrorCode::secondFactorRequired));
    const auto* value = error->userInfoValue(AuthErrors::userInfoMultiFactorResolverKey);
    REQUIRE(value);
    auto resolver = value->object<MultiFactorResolver>();
    REQUIRE(resolver);
    return resolver;
}

}  // namespace

TEST_CASE("a TOTP factor is enrolled, signed in with through the resolver, and withdrawn") {
    AuthFixture f;
    const auto account = enrolTOTP(f);

    // Enrolment signs in again: the current user is a new object that lists the factor.
    auto current = f.auth->currentUser();
    REQUIRE(current);
    CHECK(current->uid() == account.uid);
    auto factors = current->multiFactor()->enrolledFactors();
    REQUIRE(factors.size() == 1);
    auto enrolled = std::dynamic_pointer_cast<TOTPMultiFactorInfo>(factors[0]);
    REQUIRE(enrolled);
    CHECK(enrolled->UID() == account.enrollmentID);
    CHECK(enrolled->displayName() == "Authenticator");

    // Signs out so the next password sign-in meets the second factor.
    f.auth->signOut();
    auto resolver = secondFactorChallenge(f);
    REQUIRE(resolver->hints().size() == 1);
    const auto hint = resolver->hints()[0];
    CHECK(hint->factorID() == "totp");
    CHECK(hint->UID() == account.enrollmentID);
    // The resolver's session carries no ID token, because nobody is signed in while the challenge
    // is open.
    CHECK_FALSE(resolver->session()->idToken());

    // This is the only subcase, so it runs in the same pass as the code after it. Its refused try
    // is therefore the first finalize request checked below.
    SUBCASE("a wrong code is refused and nobody is signed in") {
        auto error =
            failure(resolver->resolveSignIn(TOTPMultiFactorGenerator::assertionForSignIn(hint->UID(), "000000")));
        REQUIRE(error);
        CHECK(error->domain() == "ZIRAuthErrorDomain");
        CHECK(error->code() == rawValue(AuthErrorCode::invalidVerificationCode));
        CHECK_FALSE(f.auth->currentUser());
    }

    const auto code = testing::IdentityService::totpCode(account.secretKey, f.service.now());
    auto result = run(resolver->resolveSignIn(TOTPMultiFactorGenerator::assertionForSignIn(hint->UID(), code)));
    REQUIRE(result);
    REQUIRE(result->user());
    CHECK(result->user()->uid() == account.uid);
    // A sign-in finished through the resolver reports neither additional user info nor a
    // credential.
    CHECK_FALSE(result->additionalUserInfo());
    CHECK_FALSE(result->credential());
    CHECK(f.auth->currentUser() == result->user());
    // Every try of one resolver sends the same pending credential.
    const auto finalizes = f.service.requestsTo("accounts/mfaSignIn:finalize");
    REQUIRE_FALSE(finalizes.empty());
    // The last finalize is the accepted try and the first is the refused wrong code from the
    // subcase. Both must carry the resolver's pending credential.
    CHECK(finalizes.back().json()["mfaPendingCredential"] == resolver->mfaPendingCredential());
    CHECK(finalizes.front().json()["mfaPendingCredential"] == resolver->mfaPendingCredential());

    // The hint object itself is passed to withdraw the factor. Afterwards both the service's
    // record and the current user's list must be empty.
    run(result->user()->multiFactor()->unenroll(hint));
    CHECK(f.service.account(account.uid)->mfa.empty());
    REQUIRE(f.auth->currentUser());
    CHECK(f.auth->currentUser()->multiFactor()->enrolledFactors().empty());
    // With no factor left, the password alone signs in.
    f.auth->signOut();
    CHECK(run(f.auth->signIn(kEmail, kPassword))->user()->uid() == account.uid);
}

TEST_CASE("a TOTP secret and the resolver's refusals complete in the task, the resolver's new user on the main queue") {
    AuthFixture f;
    const auto account = enrolTOTP(f);
    using Resolved = std::shared_ptr<AuthDataResult>;

    // Each subcase runs in a pass of its own from the top of the test case. A freshly enrolled
    // account is therefore made each time, and the later subcases skip this one.
    SUBCASE("a TOTP secret, in the task") {
        auto session = run(f.auth->currentUser()->multiFactor()->session());
        auto secret = completedOnce<std::shared_ptr<TOTPSecret>>(
            f, [&](auto done) { TOTPMultiFactorGenerator::generateSecret(session, std::move(done)); });
        CHECK(secret.count == 1);
        // The secret's completion runs off the main queue.
        CHECK_FALSE(secret.onMain);
        CHECK(secret.value);
        CHECK_FALSE(secret.error);
    }

    f.auth->signOut();
    auto resolver = secondFactorChallenge(f);
    // Each call starts a new resolveSignIn on the same resolver and waits for it through
    // completedOnce.
    auto resolve = [&](const std::string& code) {
        return completedOnce<Resolved>(f, [&](auto done) {
            resolver->resolveSignIn(TOTPMultiFactorGenerator::assertionForSignIn(account.enrollmentID, code),
                                    std::move(done));
        });
    };
    const auto code = testing::IdentityService::totpCode(account.secretKey, f.service.now());

    SUBCASE("a refusal reaches the completion without a result: the service's in the task, the keychain's on main") {
        struct Refusal {
            std::string code;
            bool keychainRefuses;
            bool onMain;
            AuthErrorCode error;
        };
        // The first refusal is a wrong code, refused by the service and reported off the main
        // queue. The second uses the right code, but the keychain fails its next add, so storing
        // the signed-in user fails after the service has accepted. That failure reaches the
        // completion on the main queue as keychainError.
        for (const auto& refusal : {Refusal{"000000", false, false, AuthErrorCode::invalidVerificationCode},
                                    Refusal{code, true, true, AuthErrorCode::keychainError}}) {
            CAPTURE(refusal.keychainRefuses);
            if (refusal.keychainRefuses) {
                f.keychain->failNext(platform::InMemoryKeychain::Operation::add, platform::errSecIO);
            }
            auto resolved = resolve(refusal.code);
            CHECK(resolved.count == 1);
            CHECK(resolved.onMain == refusal.onMain);
            CHECK_FALSE(resolved.value);
            REQUIRE(resolved.error);
            CHECK(resolved.error->code() == rawValue(refusal.error));
            // Neither refusal leaves a current user, including the one the service had already
            // accepted.
            CHECK_FALSE(f.auth->currentUser());
        }
    }
    SUBCASE("the signed-in user, on the main queue") {
        auto resolved = resolve(code);
        CHECK(resolved.count == 1);
        CHECK(resolved.onMain);
        CHECK_FALSE(resolved.error);
        REQUIRE(resolved.value);
        CHECK(resolved.value->user()->uid() == account.uid);
        CHECK(f.auth->currentUser() == resolved.value->user());
    }
}

TEST_CASE("the second-factor task forms end without a turn of the main queue") {
    AuthFixture f;
    const auto uid = createVerifiedAccount(f, kEmail, kPassword);
    auto user = run(f.auth->signIn(kEmail, kPassword))->user();
    // Every step runs on a queue of its own, with no turn of the main queue. A step that waited on
    // the main queue would fail at runAwayFromMain's time bound.
    auto session = runAwayFromMain(user->multiFactor()->session());
    auto secret = runAwayFromMain(TOTPMultiFactorGenerator::generateSecret(session));
    auto code = testing::IdentityService::totpCode(secret->sharedSecretKey(), f.service.now());
    runAwayFromMain(
        user->multiFactor()->enroll(TOTPMultiFactorGenerator::assertionForEnrollment(secret, code), std::nullopt));
    const auto enrollmentID = f.service.account(uid)->mfa.at(0).enrollmentID;

    f.auth->signOut();
    auto resolver = secondFactorChallenge(f);
    f.advance(std::chrono::seconds(30));  // the next code
    // Recomputed at the advanced clock, so the sign-in code belongs to a later interval than the
    // enrolment code.
    code = testing::IdentityService::totpCode(secret->sharedSecretKey(), f.service.now());
    auto result =
        runAwayFromMain(resolver->resolveSignIn(TOTPMultiFactorGenerator::assertionForSignIn(enrollmentID, code)));
    REQUIRE(result);
    CHECK(result->user()->uid() == uid);
    // The string form of unenroll, given the enrolment ID read from the service.
    runAwayFromMain(result->user()->multiFactor()->unenroll(enrollmentID));
    CHECK(f.service.account(uid)->mfa.empty());
}

TEST_CASE("a wrong enrolment code fails on the main queue and keeps the user as it was") {
    AuthFixture f;
    createVerifiedAccount(f, kEmail, kPassword);
    auto user = run(f.auth->signIn(kEmail, kPassword))->user();
    auto secret = run(TOTPMultiFactorGenerator::generateSecret(run(user->multiFactor()->session())));
    // The fields of the secret as the service returned them: six-digit codes, a 30-second
    // interval, a hashing algorithm and session info.
    CHECK(secret->codeLength() == 6);
    CHECK(secret->codeIntervalSeconds() == 30);
    CHECK(secret->hashingAlgorithm());
    CHECK(secret->sessionInfo());
    // The QR code URL must parse, and its secret parameter must carry the shared key.
    const auto url = platform::URL::parse(secret->generateQRCodeURL(kEmail, "Brisko Desktop"));
    REQUIRE(url);
    CHECK(url->queryValue("secret") == secret->sharedSecretKey());

    auto error = completedOnceOnMain(f, [&](MultiFactor::Callback done) {
        user->multiFactor()->enroll(TOTPMultiFactorGenerator::assertionForEnrollment(secret, "000000"), std::nullopt,
                                    std::move(done));
    });
    REQUIRE(error);
    CHECK(error->code() == rawValue(AuthErrorCode::invalidVerificationCode));
    // The failed enrolment leaves the very same user object as current.
    CHECK(f.auth->currentUser() == user);
    // No display name was given: none is sent.
    CHECK_FALSE(f.service.requestsTo("accounts/mfaEnrollment:finalize").back().json().contains("displayName"));
}

TEST_CASE("a withdrawal whose re-sign-in fails signs the user out and reports the failure") {
    AuthFixture f;
    const auto account = enrolTOTP(f);
    auto user = f.auth->currentUser();
    // After a withdrawal the user is signed in again. The injected 500 on getAccountInfo makes
    // that re-sign-in fail, which must sign the user out and report the error.
    f.service.injectFault("getAccountInfo", Fault::ofServerError("INTERNAL_ERROR", 500));
    auto error = completedOnceOnMain(
        f, [&](MultiFactor::Callback done) { user->multiFactor()->unenroll(account.enrollmentID, std::move(done)); });
    // The fault is cleared before the checks, so it touches only the withdrawal.
    f.service.clearFaults();
    CHECK(error);
    CHECK_FALSE(f.auth->currentUser());
}

TEST_CASE("the service's refusal of a withdrawal reaches the caller once, on the main queue, and keeps the user") {
    AuthFixture f;
    enrolTOTP(f);
    auto user = f.auth->currentUser();
    // Passed as a std::string to pick the enrolment-ID form of unenroll. The task form is checked
    // first, then the completion form.
    auto error = failure(user->multiFactor()->unenroll(std::string("no-such-factor")));
    REQUIRE(error);
    CHECK(error->domain() == "ZIRAuthErrorDomain");
    CHECK(f.auth->currentUser() == user);

    error = completedOnceOnMain(f, [&](MultiFactor::Callback done) {
        user->multiFactor()->unenroll(std::string("no-such-factor"), std::move(done));
    });
    REQUIRE(error);
    CHECK(error->domain() == "ZIRAuthErrorDomain");
    CHECK(f.auth->currentUser() == user);
}

// The tests in this suite expect the process to stop. stopsWith runs the body and returns what was
// printed on the way out, or nothing if the process did not stop.
TEST_CASE("an enrolment assertion that can't be sent stops before anything is sent" *
          doctest::test_suite("stops the process")) {
    AuthFixture f;
    createVerifiedAccount(f, kEmail, kPassword);
    auto user = run(f.auth->signIn(kEmail, kPassword))->user();
    auto multiFactor = user->multiFactor();
    auto secret = std::make_shared<TOTPSecret>(TOTPSecret::Fields{"KEY", "SHA1", 6, 30, std::nullopt, "s"});
    auto enrolmentAsPhone = TOTPMultiFactorGenerator::assertionForEnrollment(secret, "1");
    // Relabels the TOTP enrolment as phone; phoneAsTOTP below is relabelled the other way. Each
    // assertion's declared factor then disagrees with what it holds.
    enrolmentAsPhone->setFactorID("phone");
    auto phoneAsTOTP = PhoneMultiFactorGenerator::assertion(
        std::make_shared<PhoneAuthCredential>(PhoneAuthCredential::Verification{"vid", "123456"}));
    phoneAsTOTP->setFactorID("totp");
    // Each pair is an assertion and a fragment that the stop message must contain.
    const std::pair<std::shared_ptr<const MultiFactorAssertion>, const char*> cases[] = {
        {TOTPMultiFactorGenerator::assertionForSignIn("t1", "1"), "Missing secret in totpAssertion"},
        {enrolmentAsPhone, "Internal Error: Missing credential"},
        {phoneAsTOTP, "Auth Internal Error: Failed to find TOTPMultiFactorAssertion"},
        {PhoneMultiFactorGenerator::assertion(
             std::make_shared<PhoneAuthCredential>(PhoneAuthCredential::PhoneNumber{"+1", "proof"})),
         "Internal Error: Missing verificationCode"},
    };
    // Clears the log of requests, so the final check sees only what the enrolment attempts sent.
    f.service.clearRequests();
    for (const auto& [assertion, message] : cases) {
        CAPTURE(std::string(message));
        // The completion is nullptr, because the process must stop before any completion is used.
        auto output = stopsWith([&] { multiFactor->enroll(assertion, std::nullopt, nullptr); });
        REQUIRE(output);
        CHECK(output->find(message) != std::string::npos);
    }
    CHECK(f.service.requests().empty());
}

TEST_CASE("a session without a user and without a signed-in default client is a programming error" *
          doctest::test_suite("stops the process")) {
    // Made without a fixture, so there is neither a user nor a signed-in default client.
    auto output = stopsWith([] { MultiFactorSession::session(nullptr); });
    REQUIRE(output);
    CHECK(output->find("Internal Auth Error: missing user for multifactor auth") != std::string::npos);
}

TEST_CASE("a service that answers the secret or enrolment requests badly gives errors, never a secret or a new user") {
    AuthFixture f;
    createVerifiedAccount(f, kEmail, kPassword);
    auto user = run(f.auth->signIn(kEmail, kPassword))->user();
    auto session = run(user->multiFactor()->session());
    const std::string start = "accounts/mfaEnrollment:start";

    SUBCASE("a start reply with a phone session only") {
        // A start reply with a phone session in place of a TOTP session must fail with code 17999
        // and this message.
        f.service.injectFault(start, Fault::ofBody(200, R"({"phoneSessionInfo":{"sessionInfo":"s"}})"));
        auto error = failure(TOTPMultiFactorGenerator::generateSecret(session));
        REQUIRE(error);
        CHECK(error->code() == 17999);
        CHECK(error->localizedDescription() == "Error generating TOTP secret.");
    }
    SUBCASE("replies that are not what a start reply is") {
        // The faults, one at a time: a body that is not JSON, an empty array, a secret key that is
        // a number, a body that opens 100000 nested arrays and never closes them, and a closed
        // connection. Each must give an error.
        for (auto fault : {Fault::ofKind(Fault::Kind::notJSON), Fault::ofKind(Fault::Kind::emptyArray),
                           Fault::ofBody(200, R"({"totpSessionInfo":{"sharedSecretKey":5}})"),
                           Fault::ofBody(200, "{\"totpSessionInfo\":" + std::string(100000, '[')),
                           Fault::ofKind(Fault::Kind::closeConnection)}) {
            f.service.injectFault(start, fault);
            CHECK(failure(TOTPMultiFactorGenerator::generateSecret(session)));
            // Cleared each round, so every fault is tried alone.
            f.service.clearFaults();
        }
    }
    SUBCASE("a finalize reply without tokens keeps the current user") {
        auto secret = run(TOTPMultiFactorGenerator::generateSecret(session));
        // A finalize reply of an empty object has no tokens. It must fail with invalidUserToken
        // and leave the same user current.
        f.service.injectFault("accounts/mfaEnrollment:finalize", Fault::ofBody(200, "{}"));
        const auto code = testing::IdentityService::totpCode(secret->sharedSecretKey(), f.service.now());
        auto error = failure(
            user->multiFactor()->enroll(TOTPMultiFactorGenerator::assertionForEnrollment(secret, code), std::nullopt));
        REQUIRE(error);
        CHECK(error->code() == rawValue(AuthErrorCode::invalidUserToken));
        CHECK(f.auth->currentUser() == user);
    }
}

TEST_CASE("a second-factor challenge with damaged enrolment records gives a resolver of the sound ones") {
    AuthFixture f;
    createVerifiedAccount(f, kEmail, kPassword);
    // The reply lists four records: one without an enrolment ID, one with an ID but no factor
    // info, a TOTP record and a phone record. The resolver must keep only the last two, in order.
    f.service.injectFault("verifyPassword", Fault::ofBody(200, R"({
        "localId": "u1", "mfaPendingCredential": "pending-1",
        "mfaInfo": [
            {"totpInfo": {}, "displayName": "no id"},
            {"mfaEnrollmentId": "e-1"},
            {"mfaEnrollmentId": "e-2", "totpInfo": {}, "displayName": "Authenticator", "enrolledAt": "2024-01-02T03:04:05Z"},
            {"mfaEnrollmentId": "e-3", "phoneInfo": "+15550100"}
        ]})"));
    auto resolver = secondFactorChallenge(f);
    CHECK(resolver->mfaPendingCredential() == "pending-1");
    REQUIRE(resolver->hints().size() == 2);
    CHECK(resolver->hints()[0]->UID() == "e-2");
    CHECK(resolver->hints()[0]->displayName() == "Authenticator");
    auto phone = std::dynamic_pointer_cast<PhoneMultiFactorInfo>(resolver->hints()[1]);
    REQUIRE(phone);
    CHECK(phone->phoneNumber() == "+15550100");
    // The resolver refers back to the fixture's auth instance.
    CHECK(resolver->auth() == f.auth);
}
