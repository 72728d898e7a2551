// Asking the identity service for a TOTP secret.
#include "auth/providers/TOTPMultiFactorGenerator.hpp"

#include "auth/Auth.hpp"
#include "auth/AuthTasks.hpp"
#include "auth/User.hpp"
#include "auth/backend/AuthBackend.hpp"
#include "auth/backend/AuthErrorUtils.hpp"

namespace brisko::auth {

namespace {

// The refusal of a session that can't ask for a secret.
platform::Error invalidSessionError() {
    return AuthErrorUtils::describedError(AuthErrorCode::internalError, kInvalidIDTokenMessage);
}

// The identity client of the session's user; none for a session without a user (a resolver's) or whose
// client is gone, which can't ask for a secret.
std::shared_ptr<Auth> clientOf(const std::shared_ptr<MultiFactorSession>& session) {
    return session && session->currentUser() ? session->currentUser()->auth() : nullptr;
}

// Asks the service for a secret; a reply without one fails with 17999.
platform::Task<std::shared_ptr<TOTPSecret>> requestSecret(std::shared_ptr<Auth> auth,
                                                          StartMFAEnrollmentRequest request) {
    auto response = co_await auth->backend()->callStartMFAEnrollment(std::move(request));
    if (!response.totpSessionInfo) {
        throw platform::ErrorException(
            AuthErrorUtils::describedError(AuthErrorCode::internalError, kErrorGeneratingTOTPSecretMessage));
    }
    auto& info = *response.totpSessionInfo;
    co_return std::make_shared<TOTPSecret>(TOTPSecret::Fields{
        std::move(info.sharedSecretKey), std::move(info.hashingAlgorithm), info.verificationCodeLength, info.periodSec,
        info.finalizeEnrollmentTime, std::move(info.sessionInfo)});
}

}  // namespace

platform::Task<std::shared_ptr<TOTPSecret>>
TOTPMultiFactorGenerator::generateSecret(std::shared_ptr<MultiFactorSession> session) {
    auto auth = clientOf(session);
    if (!auth) return failedTask<std::shared_ptr<TOTPSecret>>(invalidSessionError());
    StartMFAEnrollmentRequest request(session->idToken(), AuthProtoStartMFATOTPEnrollmentRequestInfo{},
                                      auth->requestConfiguration());
    return awayFromCaller(requestSecret(std::move(auth), std::move(request)));
}

void TOTPMultiFactorGenerator::generateSecret(const std::shared_ptr<MultiFactorSession>& session,
                                              SecretCallback completion) {
    // A session that can't ask is refused at once, on the caller's thread.
    if (!clientOf(session)) {
        if (completion) completion(nullptr, invalidSessionError());
        return;
    }
    startTask(completing(generateSecret(session), std::move(completion), CompletionQueue::task),
              "generateSecret(with:)");
}

}  // namespace brisko::auth
