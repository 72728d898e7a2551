// Completing a second-factor sign-in.
#include "auth/providers/MultiFactorResolver.hpp"

#include "auth/Auth.hpp"
#include "auth/AuthDataResult.hpp"
#include "auth/AuthTasks.hpp"
#include "auth/User.hpp"
#include "auth/backend/AuthBackend.hpp"
#include "auth/providers/PhoneMultiFactorAssertion.hpp"
#include "auth/providers/TOTPMultiFactorAssertion.hpp"

namespace brisko::auth {

namespace {

constexpr std::string_view kSource = " (ZudiridiRozu/MultiFactorResolver)";
constexpr std::string_view kMissingEnrollmentIDMessage = "Missing enrollmentID in totpAssertion";
constexpr std::string_view kMissingCredentialMessage = "Internal Error: Missing credential";
constexpr std::string_view kMissingVerificationCodeMessage = "Internal Error: Missing verificationCode";

[[noreturn]] void refuse(std::string_view message) {
    platform::fatal(std::string(message) + std::string(kSource));
}

// The proof for the finalize request, chosen by the assertion's class (its factor ID is not consulted).
MFASignInVerificationInfo verificationInfo(const MultiFactorAssertion& assertion) {
    if (const auto* totp = dynamic_cast<const TOTPMultiFactorAssertion*>(&assertion)) {
        const auto* enrollmentID = totp->enrollmentID();
        if (!enrollmentID) refuse(kMissingEnrollmentIDMessage);
        return AuthProtoFinalizeMFATOTPSignInRequestInfo{*enrollmentID, totp->oneTimePassword()};
    }
    const auto* phone = dynamic_cast<const PhoneMultiFactorAssertion*>(&assertion);
    if (!phone || !phone->authCredential()) refuse(kMissingCredentialMessage);
    const auto* verification = phone->authCredential()->verification();
    if (!verification) refuse(kMissingVerificationCodeMessage);
    return AuthProtoFinalizeMFAPhoneRequestInfo{verification->verificationID, verification->verificationCode};
}

// The finalize request of a sign-in, built at the call; the assertion is checked first, so a malformed
// one is refused before anything else is touched.
FinalizeMFASignInRequest finalizeRequest(const MultiFactorResolver& resolver, const MultiFactorAssertion& assertion) {
    auto proof = verificationInfo(assertion);
    return FinalizeMFASignInRequest(resolver.mfaPendingCredential(), std::move(proof),
                                    resolver.auth()->requestConfiguration());
}

// How a resolution ends once the service has signed the user in: the sign-in result, or the error of
// making its user current.
using Resolution = ResultWithError<std::shared_ptr<AuthDataResult>>;

// Finalizes the sign-in and signs in with the reply's fresh tokens (a failure of either ends the task),
// then makes the new user current.
platform::Task<Resolution> resolve(std::shared_ptr<Auth> auth, FinalizeMFASignInRequest request) {
    auto response = co_await auth->backend()->callFinalizeMFASignIn(std::move(request));
    auto user = co_await User::makeFromTokens(auth, response.idToken, std::nullopt, response.refreshToken, false);
    Resolution resolution{std::make_shared<AuthDataResult>(user, nullptr, nullptr), std::nullopt};
    try {
        auth->updateCurrentUser(std::move(user), false, true);
    } catch (...) {
        resolution = {nullptr, currentError()};
    }
    co_return resolution;
}

}  // namespace

MultiFactorResolver::MultiFactorResolver(std::optional<std::string> mfaPendingCredential,
                                         std::vector<std::shared_ptr<MultiFactorInfo>> hints,
                                         std::shared_ptr<Auth> auth)
    : session_(std::make_shared<MultiFactorSession>(std::nullopt, mfaPendingCredential, nullptr, nullptr)),
      hints_(std::move(hints)), auth_(std::move(auth)), mfaPendingCredential_(std::move(mfaPendingCredential)) {}

std::shared_ptr<MultiFactorResolver> MultiFactorResolver::make(std::optional<std::string> mfaPendingCredential,
                                                               const std::vector<AuthProtoMFAEnrollment>& enrollments,
                                                               std::shared_ptr<Auth> auth) {
    std::vector<std::shared_ptr<MultiFactorInfo>> hints;
    for (const auto& record : enrollments) {
        if (auto info = MultiFactorInfo::fromEnrollment(record)) hints.push_back(std::move(info));
    }
    return std::make_shared<MultiFactorResolver>(std::move(mfaPendingCredential), std::move(hints), std::move(auth));
}

platform::Task<std::shared_ptr<AuthDataResult>>
MultiFactorResolver::resolveSignIn(std::shared_ptr<const MultiFactorAssertion> assertion) {
    return resultOrError(awayFromCaller(resolve(auth_, finalizeRequest(*this, *assertion))));
}

void MultiFactorResolver::resolveSignIn(const std::shared_ptr<const MultiFactorAssertion>& assertion,
                                        Callback completion) {
    // The service's and the re-sign-in's errors reach the completion in the task; the outcome of making
    // the user current reaches it on the main queue, after the announcement of the new user.
    std::function<void(Resolution, platform::OptionalError)> deliver =
        [completion = std::move(completion)](Resolution resolution, platform::OptionalError error) {
            if (!completion) return;
            if (error) {
                completion(nullptr, std::move(error));
                return;
            }
            mainAsync([completion, resolution = std::move(resolution)]() mutable {
                completion(std::move(resolution.result), std::move(resolution.error));
            });
        };
    startTask(completing(resolve(auth_, finalizeRequest(*this, *assertion)), std::move(deliver), CompletionQueue::task),
              "resolveSignIn(with:)");
}

}  // namespace brisko::auth
