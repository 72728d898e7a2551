// A user's account changes against the local identity service: re-authentication and whose tokens it
// installs, the order of concurrent changes, cleared profile fields, the fields a change's reply sets,
// and an account deleted at the service.
#include <doctest/doctest.h>

#include "auth/Auth.hpp"
#include "auth/UserProfileChangeRequest.hpp"
#include "auth/backend/AuthErrorCode.hpp"
#include "auth/providers/ActionCodeSettings.hpp"
#include "auth/providers/EmailAuthProvider.hpp"
#include "auth/providers/GitHubAuthProvider.hpp"
#include "auth/providers/MultiFactor.hpp"
#include "auth/providers/TOTPMultiFactorGenerator.hpp"
#include "tests/auth/AuthTestSupport.hpp"

using namespace brisko;
using namespace brisko::auth;
using namespace brisko::auth::test;
using Fault = brisko::testing::IdentityService::Fault;

namespace {
struct Outcome {
    std::shared_ptr<AuthDataResult> result;
    std::optional<platform::Error> error;
};

// Turns the callback form of reauthenticate into a plain return: it spins the main loop through
// waitOnMain until the completion has run, and REQUIRE fails the test if that wait gives up. The
// completion captures locals by reference, which holds only because the function does not return
// before the completion sets done.
Outcome reauthenticate(const std::shared_ptr<User>& user, std::shared_ptr<const AuthCredential> credential) {
    Outcome outcome;
    bool done = false;
    user->reauthenticate(std::move(credential), [&](std::shared_ptr<AuthDataResult> r, platform::OptionalError e) {
        outcome.result = std::move(r);
        outcome.error = std::move(e);
        done = true;
    });
    REQUIRE(waitOnMain([&] { return done; }));
    return outcome;
}

// The subject ("user_id") of an ID token.
std::string subjectOf(const std::string& idToken) {
    // Falls back to an empty string when the token carries no "user_id" claim, so a missing
    // subject compares unequal to any real uid.
    return brisko::testing::IdentityService::jwtClaims(idToken).value("user_id", std::string());
}
}  // namespace

// Each case builds a fresh fixture with accounts A and B, signed in in that order so that B is
// current. One of the two user objects is then re-authenticated, and the test checks the result,
// the error code and the tokens. Whatever the outcome, the uid, the token subject and the current
// user must stay as they were.
TEST_CASE("re-authentication installs only this user's own fresh tokens") {
    struct Case {
        const char* name;
        bool asOtherObject;  // the user object that is not the current one re-authenticates
        const char* email;
        const char* password;
        std::int64_t code;  // 0: success
        // Whether the completion hands back an AuthDataResult. The mismatch cases with a valid
        // credential set both a result and an error, so this is not the opposite of code.
        bool givesResult;
    };
    // Only a wrong password and an unknown account come back with no result. Both mismatch rows
    // with a genuine credential still return one, next to the userMismatch error.
    const Case cases[] = {
        {"its own credential", false, "b@example.com", "secret-b", 0, true},
        {"a wrong password", false, "b@example.com", "wrong-pw", rawValue(AuthErrorCode::wrongPassword), false},
        {"another account's credential", false, "a@example.com", "secret-a", rawValue(AuthErrorCode::userMismatch),
         true},
        {"an unknown account", false, "nobody@example.com", "secret-x", rawValue(AuthErrorCode::userMismatch), false},
        // The user object of A, no longer current, with the credential of B, who is.
        {"the current account's credential on another user object", true, "b@example.com", "secret-b",
         rawValue(AuthErrorCode::userMismatch), true},
    };
    for (const auto& c : cases) {
        CAPTURE(c.name);
        AuthFixture f;
        f.service.createAccount("a@example.com", "secret-a");
        f.service.createAccount("b@example.com", "secret-b");
        auto a = f.run(f.auth->signIn(std::string("a@example.com"), std::string("secret-a")))->user();
        // The second sign-in makes B current, which the next line requires. The object for A stays
        // alive as a user that is no longer current.
        auto b = f.run(f.auth->signIn(std::string("b@example.com"), std::string("secret-b")))->user();
        REQUIRE(f.auth->currentUser() == b);
        auto user = c.asOtherObject ? a : b;
        const auto uid = user->uid();
        // A snapshot of both tokens taken before the clock moves, compared after the call on both
        // the success and the failure paths.
        const auto before = user->tokenService()->tokens();
        f.advance(std::chrono::seconds(10));  // a fresh sign-in gives other token texts

        auto outcome = reauthenticate(user, EmailAuthProvider::credential(c.email, c.password));
        // Compares booleans, so a case passes only when the presence of a result matches
        // givesResult exactly.
        CHECK((outcome.result != nullptr) == c.givesResult);
        if (c.code == 0) {
            CHECK_FALSE(outcome.error);
            // A successful re-authentication must replace the access token, and the new token's
            // subject must still be this user's own uid.
            CHECK(user->tokenService()->accessToken() != before.accessToken);
            CHECK(subjectOf(user->tokenService()->accessToken()) == uid);
            // Stored as the current user's new tokens.
            CHECK(f.relaunch()->currentUser()->tokenService()->accessToken() == user->tokenService()->accessToken());
        } else {
            // REQUIRE instead of CHECK, so the dereferences of the error below never run on an
            // empty optional.
            REQUIRE(outcome.error);
            CHECK(outcome.error->code() == c.code);
            // On any failure neither token may change, even when the service accepted the other
            // account's credential and returned a result for it.
            const auto after = user->tokenService()->tokens();
            CHECK(after.accessToken == before.accessToken);
            CHECK(after.refreshToken == before.refreshToken);
        }
        // Held on every path: the user keeps its uid, its token keeps naming that uid, and B stays
        // current.
        CHECK(user->uid() == uid);
        CHECK(subjectOf(user->tokenService()->accessToken()) == uid);
        CHECK(f.auth->currentUser() == b);
    }
}

// After A's re-authentication with B's credential is refused, A's password change must land on A's
// account at the service, and B's stored password must stay as it was.
TEST_CASE("a password change after a refused re-authentication changes this user's account, not another's") {
    AuthFixture f;
    f.service.createAccount("a@example.com", "secret-a");
    f.service.createAccount("b@example.com", "secret-b");
    auto a = f.run(f.auth->signIn(std::string("a@example.com"), std::string("secret-a")))->user();
    auto b = f.run(f.auth->signIn(std::string("b@example.com"), std::string("secret-b")))->user();
    auto outcome = reauthenticate(a, EmailAuthProvider::credential("b@example.com", "secret-b"));
    REQUIRE(outcome.error);
    CHECK(outcome.error->code() == rawValue(AuthErrorCode::userMismatch));
    f.run(a->updatePassword("secret-a2"));
    CHECK(f.service.account(a->uid())->password == std::optional<std::string>("secret-a2"));
    CHECK(f.service.account(b->uid())->password == std::optional<std::string>("secret-b"));
}

TEST_CASE("a user's changes reach the service in the order they were made, and the last one wins") {
    // Each row makes two changes one after the other, the first one slowed at the service; the second
    // must wait for the first to end instead of overtaking it.
    struct Row {
        const char* name;
        // The endpoint the one-shot delay is injected on. It is also used afterwards to find the
        // slowed request among all requests.
        const char* slowEndpoint;
        const char* slowBodyText;  // picks the first change's request
        // Each issues its change and reports the outcome through the callback. first always runs
        // before second, with no wait between them.
        std::function<void(AuthFixture&, const std::shared_ptr<User>&, User::Callback)> first;
        std::function<void(AuthFixture&, const std::shared_ptr<User>&, User::Callback)> second;
        std::function<void(AuthFixture&, const std::shared_ptr<User>&)> check;
        // Runs after the sign-in, before the two changes.
        std::function<void(AuthFixture&, const std::shared_ptr<User>&)> prepare = nullptr;
    };
    // The name is captured by value, so every rows entry keeps its own text. The JSON-quoted form
    // of that text, such as "\"First\"", is what slowBodyText matches in the request body.
    auto rename = [](std::string name) {
        return [name](AuthFixture&, const std::shared_ptr<User>& user, User::Callback done) {
            auto change = user->createProfileChangeRequest();
            change->setDisplayName(name);
            change->commitChanges(std::move(done));
        };
    };
    // Reads the user back as a relaunched fixture restores it, which shows what was persisted
    // rather than what is held in memory.
    auto storedUser = [](AuthFixture& f) { return f.relaunch()->currentUser(); };
    auto changeEmail = [](AuthFixture&, const std::shared_ptr<User>& user, User::Callback done) {
        user->updateEmail("new@example.com", std::move(done));
    };
    // The mails the service sent so far, as (kind, address, new address).
    auto lastMail = [](AuthFixture& f) {
        // Looks only at the latest code. A mail without a new address yields "" in the tuple, so
        // the rows can compare against an empty string.
        const auto codes = f.service.oobCodes();
        REQUIRE_FALSE(codes.empty());
        return std::tuple(codes.back().requestType, codes.back().email, codes.back().newEmail.value_or(""));
    };
    std::shared_ptr<TOTPSecret> secret;  // the enrolment row's secret, made in its preparation
    const Row rows[] = {
        {"two profile changes", "setAccountInfo", "\"First\"", rename("First"), rename("Second"),
         [&](AuthFixture& f, const std::shared_ptr<User>& user) {
             CHECK(f.service.account(user->uid())->displayName == std::optional<std::string>("Second"));
             CHECK(user->displayName() == std::optional<std::string>("Second"));
             CHECK(storedUser(f)->displayName() == std::optional<std::string>("Second"));
         }},
        {"two e-mail changes", "setAccountInfo", "first@example.com",
         [](AuthFixture&, const std::shared_ptr<User>& user, User::Callback done) {
             user->updateEmail("first@example.com", std::move(done));
         },
         [](AuthFixture&, const std::shared_ptr<User>& user, User::Callback done) {
             user->updateEmail("second@example.com", std::move(done));
         },
         [&](AuthFixture& f, const std::shared_ptr<User>& user) {
             CHECK(f.service.account(user->uid())->email == std::optional<std::string>("second@example.com"));
             CHECK(user->email() == std::optional<std::string>("second@example.com"));
             CHECK(storedUser(f)->email() == std::optional<std::string>("second@example.com"));
         }},
        {"two password changes", "setAccountInfo", "secret-first",
         [](AuthFixture&, const std::shared_ptr<User>& user, User::Callback done) {
             user->updatePassword("secret-first", std::move(done));
         },
         [](AuthFixture&, const std::shared_ptr<User>& user, User::Callback done) {
             user->updatePassword("secret-second", std::move(done));
         },
         [](AuthFixture& f, const std::shared_ptr<User>& user) {
             CHECK(f.service.account(user->uid())->password == std::optional<std::string>("secret-second"));
         }},
        {"a link, then an unlink of the same provider", "verifyAssertion", "github.com",
         [](AuthFixture&, const std::shared_ptr<User>& user, User::Callback done) {
             user->link(GitHubAuthProvider::credential("gh-token-1"),
                        [done](std::shared_ptr<AuthDataResult>, platform::OptionalError e) { done(std::move(e)); });
         },
         [](AuthFixture&, const std::shared_ptr<User>& user, User::Callback done) {
             user->unlink("github.com",
                          [done](std::shared_ptr<User>, platform::OptionalError e) { done(std::move(e)); });
         },
         [](AuthFixture& f, const std::shared_ptr<User>& user) {
             CHECK_FALSE(user->providerDataContains("github.com"));
             const auto account = f.service.account(user->uid());
             for (const auto& p : account->providers) CHECK(p.providerID != "github.com");
         }},
        {"a profile change, then a reload", "setAccountInfo", "\"Changed\"", rename("Changed"),
         [](AuthFixture&, const std::shared_ptr<User>& user, User::Callback done) { user->reload(std::move(done)); },
         [](AuthFixture&, const std::shared_ptr<User>& user) {
             CHECK(user->displayName() == std::optional<std::string>("Changed"));
         }},
        {"an e-mail change, then a verification mail", "setAccountInfo", "new@example.com", changeEmail,
         [](AuthFixture&, const std::shared_ptr<User>& user, User::Callback done) {
             user->sendEmailVerification(std::move(done));
         },
         [&](AuthFixture& f, const std::shared_ptr<User>&) {
             CHECK(lastMail(f) == std::tuple(std::string("VERIFY_EMAIL"), std::string("new@example.com"), ""));
         }},
        {"an e-mail change, then a mail to verify another address", "setAccountInfo", "new@example.com", changeEmail,
         [](AuthFixture&, const std::shared_ptr<User>& user, User::Callback done) {
             user->sendEmailVerificationBeforeUpdating("next@example.com", std::move(done));
         },
         [&](AuthFixture& f, const std::shared_ptr<User>&) {
             CHECK(lastMail(f) == std::tuple(std::string("VERIFY_AND_CHANGE_EMAIL"), std::string("new@example.com"),
                                             "next@example.com"));
         }},
        {"an e-mail change, then the deletion", "setAccountInfo", "new@example.com", changeEmail,
         [](AuthFixture&, const std::shared_ptr<User>& user, User::Callback done) {
             user->deleteUser(std::move(done));
         },
         [](AuthFixture& f, const std::shared_ptr<User>& user) {
             CHECK_FALSE(f.service.account(user->uid()));
             CHECK(f.auth->currentUser() == nullptr);
         }},
        {"a profile change, then a second factor's enrolment", "setAccountInfo", "\"Enrolling\"", rename("Enrolling"),
         [&](AuthFixture& f, const std::shared_ptr<User>& user, User::Callback done) {
             // The one-time code is computed from the secret made in prepare at the service's
             // current time. secret is captured by reference because it is assigned only once
             // prepare has run.
             const auto code = testing::IdentityService::totpCode(secret->sharedSecretKey(), f.service.now());
             user->multiFactor()->enroll(TOTPMultiFactorGenerator::assertionForEnrollment(secret, code),
                                         std::string("Authenticator"), std::move(done));
         },
         [](AuthFixture& f, const std::shared_ptr<User>& user) {
             CHECK(f.service.account(user->uid())->mfa.size() == 1);
             CHECK(f.service.account(user->uid())->displayName == std::optional<std::string>("Enrolling"));
         },
         [&](AuthFixture& f, const std::shared_ptr<User>& user) {
             // prepare marks the address verified and makes the secret through f.run, so both
             // finish before clearRequests and the delay fault, and neither counts among the
             // ordered requests.
             f.service.updateAccount(user->uid(), [](auto& account) { account.emailVerified = true; });
             secret = f.run(TOTPMultiFactorGenerator::generateSecret(f.run(user->multiFactor()->session())));
         }},
        {"a profile change, then a second factor's withdrawal", "setAccountInfo", "\"Withdrawing\"",
         rename("Withdrawing"),
         [](AuthFixture& f, const std::shared_ptr<User>& user, User::Callback done) {
             // Withdraws the factor at index 0, the one prepare enrolled directly at the service.
             user->multiFactor()->unenroll(f.service.account(user->uid())->mfa.at(0).enrollmentID, std::move(done));
         },
         [](AuthFixture& f, const std::shared_ptr<User>& user) {
             CHECK(f.service.account(user->uid())->mfa.empty());
             CHECK(f.service.account(user->uid())->displayName == std::optional<std::string>("Withdrawing"));
         },
         [](AuthFixture& f, const std::shared_ptr<User>& user) { f.service.enrollTOTP(user->uid(), "Authenticator"); }},
    };
    for (const auto& row : rows) {
        CAPTURE(std::string(row.name));
        AuthFixture f;
        auto user = f.signInWithEzevar()->user();
        if (row.prepare) row.prepare(f, user);
        // Drops the sign-in and prepare requests, so the ordering check below sees only the two
        // changes.
        f.service.clearRequests();
        // The 300 ms delay hits only the first request to this endpoint whose body contains the
        // row's text, and only once. For example, "\"First\"" slows the rename to First but not
        // the rename to Second.
        f.service.injectFault(row.slowEndpoint,
                              Fault::ofDelay(std::chrono::milliseconds(300)).matching(row.slowBodyText).once());
        // Filled in completion order. The test waits for both entries and requires each to hold no
        // error.
        std::vector<std::optional<platform::Error>> errors;
        auto record = [&](platform::OptionalError e) { errors.push_back(std::move(e)); };
        row.first(f, user, record);
        row.second(f, user, record);
        REQUIRE(waitOnMain([&] { return errors.size() == 2; }));
        CHECK_FALSE(errors[0]);
        CHECK_FALSE(errors[1]);
        // settle lets remaining work finish before the recorded requests are read.
        f.settle();
        // While the slowed request was being answered nothing else reached the service.
        const auto requests = f.service.requests();
        auto slowed = std::find_if(requests.begin(), requests.end(), [&](const auto& r) {
            return r.endpoint == row.slowEndpoint && r.body.find(row.slowBodyText) != std::string::npos;
        });
        REQUIRE(slowed != requests.end());
        for (const auto& r : requests) {
            CAPTURE(r.endpoint);
            // Strict comparisons: the slowed request is not flagged against itself, and a request
            // arriving exactly at its answer time passes. A second change that overtook the first
            // would arrive inside that window.
            CHECK_FALSE((r.arrived > slowed->arrived && r.arrived < slowed->answered));
        }
        row.check(f, user);
    }
}

TEST_CASE("a task form that has not started holds no place in the user's line") {
    // Every task form is made first and started only later, in the reverse order; meanwhile another
    // change is made and must not wait for the tasks nobody has started yet.
    AuthFixture f;
    // The address is verified before the session and the secret are made, as in the enrolment row
    // above.
    const auto uid = f.service.createAccount("tasks@example.com", "secret-1");
    f.service.updateAccount(uid, [](auto& account) { account.emailVerified = true; });
    auto user = f.run(f.auth->signIn(std::string("tasks@example.com"), std::string("secret-1")))->user();
    auto secret = f.run(TOTPMultiFactorGenerator::generateSecret(f.run(user->multiFactor()->session())));
    const auto code = testing::IdentityService::totpCode(secret->sharedSecretKey(), f.service.now());
    // A factor enrolled directly at the service, so that unenroll, the task started first, has
    // something to withdraw.
    const auto enrollment = f.service.enrollTOTP(uid, "Authenticator");
    auto change = user->createProfileChangeRequest();
    change->setDisplayName(std::string("Tasks"));
    // A null settings pointer, passed to both mail calls.
    const auto none = std::shared_ptr<const ActionCodeSettings>();

    // Made in this order and started in the reverse one, in which each succeeds.
    std::vector<std::pair<const char*, platform::Task<void>>> tasks;
    // Wraps each Task<T> in a Task<void> that awaits it and discards its value, so tasks of every
    // result type fit in one vector.
    auto add = [&tasks]<class T>(const char* name, platform::Task<T> task) {
        tasks.emplace_back(
            name, [](platform::Task<T> task) -> platform::Task<void> { co_await std::move(task); }(std::move(task)));
    };
    add("deleteUser", user->deleteUser());
    add("enroll", user->multiFactor()->enroll(TOTPMultiFactorGenerator::assertionForEnrollment(secret, code),
                                              std::string("Second")));
    add("unlink", user->unlink("github.com"));
    add("link", user->link(GitHubAuthProvider::credential("gh-token-1")));
    add("sendEmailVerificationBeforeUpdating", user->sendEmailVerificationBeforeUpdating("next@example.com", none));
    add("sendEmailVerification", user->sendEmailVerification(none));
    add("updateEmail", user->updateEmail("tasks2@example.com"));
    add("updatePassword", user->updatePassword("secret-2"));
    add("commitChanges", change->commitChanges());
    add("reload", user->reload());
    // Before the e-mail and password change, after the withdrawal (a second factor would be asked for).
    add("reauthenticate", user->reauthenticate(EmailAuthProvider::credential("tasks@example.com", "secret-1")));
    add("unenroll", user->multiFactor()->unenroll(enrollment.enrollmentID));

    // Shared with the completion, which may outlive a failed wait.
    auto reloaded = std::make_shared<std::optional<platform::OptionalError>>();
    // Runs while every task above exists but none has been started. It must finish within five
    // seconds, so it cannot be waiting behind them.
    user->reload([reloaded](platform::OptionalError e) { *reloaded = std::move(e); });
    // runUntil returns false on timeout, and REQUIRE then stops the test before the optional is
    // dereferenced.
    REQUIRE(platform::MainLoop::runUntil([&] { return reloaded->has_value(); }, std::chrono::seconds(5)));
    CHECK_FALSE(**reloaded);

    // Reverse order: unenroll runs first, and deleteUser, the first task made, runs last.
    for (auto task = tasks.rbegin(); task != tasks.rend(); ++task) {
        CAPTURE(std::string(task->first));
        // A code of 0 means the task finished without an error.
        CHECK(errorCode([&] { f.run(std::move(task->second)); }) == 0);
    }
    // The final deleteUser removes the account at the service and leaves no current user.
    CHECK_FALSE(f.service.account(uid));
    CHECK(f.auth->currentUser() == nullptr);
}

TEST_CASE("clearing the display name and the photo deletes them at the service, so a reload keeps them cleared") {
    AuthFixture f;
    auto user = f.signInWithEzevar()->user();
    auto set = user->createProfileChangeRequest();
    set->setDisplayName(std::string("Name"));
    set->setPhotoURL(platform::URL::parse("https://example.com/me.png"));
    f.run(set->commitChanges());
    // Precondition: the name was stored before it is cleared.
    REQUIRE(f.service.account(user->uid())->displayName == std::optional<std::string>("Name"));

    // Leaves only the clearing commit among the recorded requests, so exactly one setAccountInfo
    // request is expected.
    f.service.clearRequests();
    auto clear = user->createProfileChangeRequest();
    // Setting a field to nullopt marks it for deletion instead of leaving it unchanged.
    clear->setDisplayName(std::nullopt);
    clear->setPhotoURL(std::nullopt);
    f.run(clear->commitChanges());
    const auto sent = f.service.requestsTo("setAccountInfo");
    REQUIRE(sent.size() == 1);
    // A JSON array comparison, so the order matters: PHOTO_URL comes before DISPLAY_NAME.
    CHECK(sent[0].json().value("deleteAttribute", nlohmann::json()) == nlohmann::json{"PHOTO_URL", "DISPLAY_NAME"});
    // Clearing must not also send empty values for the fields.
    CHECK_FALSE(sent[0].json().contains("displayName"));
    CHECK_FALSE(sent[0].json().contains("photoUrl"));
    // Checked in three places: at the service, in the in-memory user, and, further down, after a
    // reload and in the relaunched stored user.
    CHECK_FALSE(f.service.account(user->uid())->displayName);
    CHECK_FALSE(f.service.account(user->uid())->photoURL);
    CHECK_FALSE(user->displayName());
    CHECK_FALSE(user->photoURL());

    // The reload pulls the account from the service, so the fields stay cleared only because they
    // were deleted there.
    f.run(user->reload());
    CHECK_FALSE(user->displayName());
    CHECK_FALSE(user->photoURL());
    auto stored = f.relaunch()->currentUser();
    CHECK_FALSE(stored->displayName());
    CHECK_FALSE(stored->photoURL());
}

TEST_CASE("a user's e-mail and its verification follow the reply of the change") {
    SUBCASE("a new address is not verified") {
        AuthFixture f;
        const auto uid = f.service.createAccount("old@example.com", "secret1");
        // The old address starts out verified, so the check further down shows that the change
        // itself clears the flag.
        f.service.updateAccount(uid, [](auto& account) { account.emailVerified = true; });
        auto user = f.run(f.auth->signIn(std::string("old@example.com"), std::string("secret1")))->user();
        REQUIRE(user->isEmailVerified());
        f.run(user->updateEmail("new@example.com"));
        CHECK(user->email() == std::optional<std::string>("new@example.com"));
        CHECK_FALSE(user->isEmailVerified());
        // The cleared flag is also what was persisted.
        CHECK_FALSE(f.relaunch()->currentUser()->isEmailVerified());
    }
    SUBCASE("the address is the one the service stored, the text as typed only when the reply names none") {
        struct Case {
            const char* name;
            std::optional<std::string> reply;  // the change's reply in place of the service's own
            const char* email;
        };
        // The service keeps the address in lower case. When the injected reply names no address,
        // the text as typed is kept.
        const Case cases[] = {
            {"the service's reply", std::nullopt, "olga.three@example.com"},
            {"a reply without an address", R"({"localId":"x"})", "Olga.Three@Example.COM"},
        };
        for (const auto& c : cases) {
            CAPTURE(std::string(c.name));
            AuthFixture f;
            f.service.createAccount("olga@example.com", "secret1");
            auto user = f.run(f.auth->signIn(std::string("olga@example.com"), std::string("secret1")))->user();
            // Replaces the service's reply to the next setAccountInfo call with the given body and
            // status 200, once.
            if (c.reply) f.service.injectFault("setAccountInfo", Fault::ofBody(200, *c.reply).once());
            f.run(user->updateEmail("Olga.Three@Example.COM"));
            CHECK(user->email() == std::optional<std::string>(c.email));
            CHECK(f.relaunch()->currentUser()->email() == std::optional<std::string>(c.email));
            // Done only for the service's own reply: the e-mail claim of a newly fetched token
            // must match the stored address.
            if (!c.reply) {
                const auto claims = testing::IdentityService::jwtClaims(f.run(user->getIDToken(true)));
                CHECK(claims.value("email", "") == std::string(c.email));
            }
        }
    }
    SUBCASE("unlinking the password takes the address with it") {
        AuthFixture f;
        f.service.createAccount("pw@example.com", "secret1");
        auto user = f.run(f.auth->signIn(std::string("pw@example.com"), std::string("secret1")))->user();
        // Precondition: the account was created with a password, so there is a "password" provider
        // to unlink.
        REQUIRE(user->providerDataContains("password"));
        f.run(user->unlink("password"));
        // The address is gone at the service, in memory and in the stored user alike.
        CHECK_FALSE(f.service.account(user->uid())->email);
        CHECK_FALSE(user->email());
        CHECK_FALSE(user->hasEmailPasswordCredential());
        CHECK_FALSE(f.relaunch()->currentUser()->email());
    }
}

TEST_CASE("an account deleted at the service ends its session: the refresh is refused and the user signed out") {
    AuthFixture f;
    auto user = f.signInWithEzevar()->user();
    int signedOut = 0;
    // Counts only notifications whose current user is null. The signed-in state at the start does
    // not count.
    f.auth->addStateDidChangeListener([&](auto, auto current) {
        if (!current) ++signedOut;
    });
    // settle lets earlier notifications run before the account is deleted.
    f.settle();
    f.service.deleteAccount(user->uid());
    f.advance(std::chrono::seconds(3500));  // the token needs its refresh
    // The refresh is refused with invalidUserToken, which signs the user out and empties the
    // keychain.
    CHECK(errorCode([&] { f.run(user->getIDToken(false)); }) == rawValue(AuthErrorCode::invalidUserToken));
    CHECK(f.auth->currentUser() == nullptr);
    CHECK(f.keychain->allItems().empty());
    // Exactly one sign-out notification, waited for because it can arrive later on the main loop.
    REQUIRE(waitOnMain([&] { return signedOut == 1; }));
}
