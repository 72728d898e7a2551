// A user's second factors: sessions, enrolment, withdrawal and the archive.
#include "auth/providers/MultiFactor.hpp"

#include "auth/Auth.hpp"
#include "auth/AuthTasks.hpp"
#include "auth/SecureTokenService.hpp"
#include "auth/User.hpp"
#include "auth/UserProfileUpdate.hpp"
#include "auth/backend/AuthBackend.hpp"
#include "auth/backend/AuthErrorUtils.hpp"
#include "auth/backend/AuthProtoMFAEnrollment.hpp"
#include "auth/providers/PhoneMultiFactorAssertion.hpp"
#include "auth/providers/TOTPMultiFactorAssertion.hpp"

namespace brisko::auth {

namespace {

constexpr std::string_view kSource = " (ZudiridiRozu/MultiFactor)";
constexpr std::string_view kMissingTOTPAssertionMessage =
    "Auth Internal Error: Failed to find TOTPMultiFactorAssertion";
constexpr std::string_view kMissingSecretMessage = "Missing secret in totpAssertion";
constexpr std::string_view kMissingCredentialMessage = "Internal Error: Missing credential";
constexpr std::string_view kMissingVerificationCodeMessage = "Internal Error: Missing verificationCode";
constexpr std::string_view kUnsupportedFactorMessage = "Internal Error: Unsupported assertion with factor ID: ";

// A call that can't be made as asked (the caller's programming error): stops with the message.
[[noreturn]] void refuse(std::string_view message) {
    platform::fatal(std::string(message) + std::string(kSource));
}

// The owning user has been released, or its identity client has: the operation can't act for it.
platform::Error userGoneError(std::string_view message) {
    return AuthErrorUtils::makeError(
        AuthErrorCode::nullUser,
        platform::Dictionary{{std::string(platform::kLocalizedFailureReasonErrorKey), platform::Value(message)}});
}

// The finalize request of an enrolment, built on the caller's thread; refuses a malformed assertion.
FinalizeMFAEnrollmentRequest enrollmentRequest(const MultiFactorAssertion& assertion,
                                               std::optional<std::string> displayName, const User& user) {
    auto idToken = user.tokenService()->accessToken();
    if (assertion.factorID() == kTOTPMultiFactorID) {
        const auto* totp = dynamic_cast<const TOTPMultiFactorAssertion*>(&assertion);
        if (!totp) refuse(kMissingTOTPAssertionMessage);
        const auto* secret = totp->secret();
        if (!secret) refuse(kMissingSecretMessage);
        return FinalizeMFAEnrollmentRequest(
            std::move(idToken), std::move(displayName),
            AuthProtoFinalizeMFATOTPEnrollmentRequestInfo{secret->sessionInfo(), totp->oneTimePassword()},
            user.requestConfiguration());
    }
    const auto* phone = dynamic_cast<const PhoneMultiFactorAssertion*>(&assertion);
    if (!phone || !phone->authCredential()) refuse(kMissingCredentialMessage);
    const auto* verification = phone->authCredential()->verification();
    if (!verification) refuse(kMissingVerificationCodeMessage);
    return FinalizeMFAEnrollmentRequest(
        std::move(idToken), std::move(displayName),
        AuthProtoFinalizeMFAPhoneRequestInfo{verification->verificationID, verification->verificationCode},
        user.requestConfiguration());
}

// A session for the owning user; 17067 when it is gone (never a session for whoever else is signed in).
std::shared_ptr<MultiFactorSession> sessionFor(std::shared_ptr<User> owner) {
    if (!owner) throw platform::ErrorException(userGoneError(kMultiFactorUserGoneEnrollingMessage));
    return MultiFactorSession::session(std::move(owner));
}

// The session as a task, for the owner taken at the call.
platform::Task<std::shared_ptr<MultiFactorSession>> sessionTask(std::shared_ptr<User> owner) {
    co_return sessionFor(std::move(owner));
}

// Signs in with the reply's fresh tokens and makes the new user current (saved and announced).
template <class Response> platform::Task<void> signInAgain(std::shared_ptr<Auth> auth, const Response& response) {
    auto user = co_await User::makeFromTokens(auth, response.idToken, std::nullopt, response.refreshToken, false);
    auth->updateCurrentUser(std::move(user), false, true);
}

}  // namespace

MultiFactor::MultiFactor(const std::vector<AuthProtoMFAEnrollment>& enrollments) {
    for (const auto& record : enrollments) {
        if (auto info = MultiFactorInfo::fromEnrollment(record)) enrolledFactors_.push_back(std::move(info));
    }
}

MultiFactor::Factors MultiFactor::enrolledFactors() const {
    std::lock_guard lock(mutex_);
    return enrolledFactors_;
}

void MultiFactor::setEnrolledFactors(Factors factors) {
    std::lock_guard lock(mutex_);
    enrolledFactors_ = std::move(factors);
}

std::shared_ptr<User> MultiFactor::user() const {
    std::lock_guard lock(mutex_);
    return user_.lock();
}

void MultiFactor::setUser(const std::shared_ptr<User>& user) {
    std::lock_guard lock(mutex_);
    user_ = user;
}

// Making a session waits for nothing: the completion runs before this returns, on the caller's thread.
void MultiFactor::getSessionWithCompletion(const SessionCallback& completion) {
    std::shared_ptr<MultiFactorSession> session;
    platform::OptionalError error;
    try {
        session = sessionFor(user());
    } catch (...) {
        error = currentError();
    }
    if (completion) completion(std::move(session), std::move(error));
}

platform::Task<std::shared_ptr<MultiFactorSession>> MultiFactor::session() {
    return sessionTask(user());
}

platform::Task<void> MultiFactor::enroll(std::shared_ptr<const MultiFactorAssertion> assertion,
                                         std::optional<std::string> displayName) {
    const auto& factorID = assertion->factorID();
    if (factorID != kTOTPMultiFactorID && factorID != kPhoneMultiFactorID) {
        return failedTask(AuthErrorUtils::describedError(AuthErrorCode::internalError,
                                                         std::string(kUnsupportedFactorMessage) + factorID + "."));
    }
    auto owner = user();
    auto auth = owner ? owner->auth() : nullptr;
    if (!auth) return failedTask(userGoneError(kMultiFactorUserGoneEnrollingMessage));
    // Built at the call, so an assertion that can't be sent stops the caller before anything is sent.
    auto request = enrollmentRequest(*assertion, std::move(displayName), *owner);
    // An enrolment changes the account at the service: it runs in its place in the owner's line and sends
    // the token the owner holds when its turn comes. The owner is held weakly throughout.
    auto finalize = [](std::weak_ptr<User> weakOwner, std::shared_ptr<Auth> auth,
                       FinalizeMFAEnrollmentRequest request) -> platform::Task<void> {
        if (auto owner = weakOwner.lock()) request.idToken = owner->tokenService()->accessToken();
        auto response = co_await auth->backend()->callFinalizeMFAEnrollment(std::move(request));
        co_await signInAgain(auth, response);
    };
    return owner->userProfileUpdate()->inTurn(finalize(owner, std::move(auth), std::move(request)));
}

void MultiFactor::enroll(const std::shared_ptr<const MultiFactorAssertion>& assertion,
                         std::optional<std::string> displayName, Callback completion) {
    startOperation(enroll(assertion, std::move(displayName)), std::move(completion), "enroll(with:displayName:)");
}

platform::Task<void> MultiFactor::unenroll(std::string factorUID) {
    auto owner = user();
    auto auth = owner ? owner->auth() : nullptr;
    if (!auth) return failedTask(userGoneError(kMultiFactorUserGoneUnenrollingMessage));
    // A withdrawal changes the account at the service: it runs in its place in the owner's line and sends
    // the token the owner holds when its turn comes. The owner is held weakly throughout.
    auto withdraw = [](std::weak_ptr<User> weakOwner, std::shared_ptr<Auth> auth,
                       std::string factorUID) -> platform::Task<void> {
        auto owner = weakOwner.lock();
        if (!owner) throw platform::ErrorException(userGoneError(kMultiFactorUserGoneUnenrollingMessage));
        WithdrawMFARequest request(owner->tokenService()->accessToken(), std::move(factorUID),
                                   owner->requestConfiguration());
        owner.reset();
        auto response = co_await auth->backend()->callWithdrawMFA(std::move(request));
        platform::OptionalError error;
        try {
            co_await signInAgain(auth, response);
        } catch (...) {
            error = currentError();
        }
        if (!error) co_return;
        // The factor is gone but the old tokens may no longer be accepted: sign out rather than keep a
        // user that can't be refreshed.
        try {
            auth->signOut();
        } catch (...) {
        }
        throw platform::ErrorException(*error);
    };
    return owner->userProfileUpdate()->inTurn(withdraw(owner, std::move(auth), std::move(factorUID)));
}

void MultiFactor::unenroll(std::string factorUID, Callback completion) {
    startOperation(unenroll(std::move(factorUID)), std::move(completion), "unenroll(withFactorUID:)");
}

platform::Task<void> MultiFactor::unenroll(const std::shared_ptr<const MultiFactorInfo>& factorInfo) {
    return unenroll(factorInfo->UID());
}

void MultiFactor::unenroll(const std::shared_ptr<const MultiFactorInfo>& factorInfo, Callback completion) {
    unenroll(factorInfo->UID(), std::move(completion));
}

void MultiFactor::encodeWithCoder(platform::KeyedArchiver& coder) const {
    platform::Array list;
    for (const auto& info : enrolledFactors()) list.push_back(MultiFactorInfo::archivedValue(info));
    coder.encodeObject(platform::Value(std::move(list)), kEnrolledFactorsCodingKey);
}

std::shared_ptr<MultiFactor> MultiFactor::initWithCoder(platform::KeyedUnarchiver& coder) {
    auto multiFactor = std::make_shared<MultiFactor>();
    // Anything but a list is left alone rather than failing the archive it sits in (a user's).
    if (coder.classNameForKey(kEnrolledFactorsCodingKey) != platform::kArchiveClassArray) return multiFactor;
    const auto list = coder.decodeObjectOfClasses(MultiFactorInfo::archiveClassesOfList(), kEnrolledFactorsCodingKey);
    if (const auto* array = list.array()) {
        Factors factors;
        for (const auto& element : *array) {
            auto info = MultiFactorInfo::fromArchivedValue(element);
            if (!info) return multiFactor;  // not a list of infos: an empty list
            factors.push_back(std::move(info));
        }
        multiFactor->enrolledFactors_ = std::move(factors);
    }
    return multiFactor;
}

}  // namespace brisko::auth
