// The tokens of a user: the token fetch that saves and announces a changed token, the automatic
// sign-out on a dead token, the save-and-announce step and the ID-token operations.
#include "auth/Auth.hpp"
#include "auth/AuthLog.hpp"
#include "auth/AuthTasks.hpp"
#include "auth/User.hpp"
#include "auth/UserProfileUpdate.hpp"
#include "auth/backend/AuthErrorUtils.hpp"
#include "platform/base/Clock.hpp"

namespace brisko::auth {

namespace {
constexpr std::string_view kActualExpirationMessage = "Actual token expiration date: ";
constexpr std::string_view kNoTokenMessage = "Internal Auth Error: the token service gave no token.";

// These four codes mean the user's token can no longer work; any other code leaves the user signed
// in.
bool isDeadTokenCode(std::int64_t code) {
    return code == rawValue(AuthErrorCode::userDisabled) || code == rawValue(AuthErrorCode::userNotFound) ||
           code == rawValue(AuthErrorCode::invalidUserToken) || code == rawValue(AuthErrorCode::userTokenExpired);
}

// The text of a decoded token.
platform::Task<std::string> tokenText(platform::Task<AuthTokenResult> result) {
    co_return (co_await std::move(result)).token;
}
}  // namespace

// --- Token fetch, automatic sign-out, save and announce ---

platform::Task<std::string> User::internalGetToken(bool forceRefresh, std::shared_ptr<AuthBackend> backend) {
    // Passing shared ownership keeps the user alive for the whole coroutine.
    return fetchToken(shared_from_this(), forceRefresh, std::move(backend));
}

platform::Task<std::string> User::fetchToken(std::shared_ptr<User> self, bool forceRefresh,
                                             std::shared_ptr<AuthBackend> backend) {
    const auto result = co_await signingOutOnDeadToken(self, self->tokenService()->fetchToken(forceRefresh, backend));
    // When the fetch reports a new token, a user that still has an Auth is saved and announced
    // with tokensOnly set; a failed save throws.
    if (result.second) {
        if (auto auth = self->auth()) throwIfError(auth->saveAndAnnounceIfCurrent(self, /*tokensOnly=*/true));
    }
    // An empty token counts as an internal error, even after a successful fetch and save.
    if (!result.first) {
        throw platform::ErrorException(AuthErrorUtils::describedError(AuthErrorCode::internalError, kNoTokenMessage));
    }
    co_return *result.first;
}

void User::internalGetToken(bool forceRefresh, std::shared_ptr<AuthBackend> backend, TokenCallback callback,
                            bool callCallbackOnMain) {
    // callCallbackOnMain chooses where the callback runs: on the main queue, or where the task
    // completes.
    startTask(completing(internalGetToken(forceRefresh, std::move(backend)), std::move(callback),
                         callCallbackOnMain ? CompletionQueue::main : CompletionQueue::task),
              "internalGetToken");
}

void User::signOutIfTokenIsInvalid(const platform::Error& error) {
    // Other codes return at once; with a dead-token code but no Auth left, the notice is logged
    // and no one is signed out.
    if (!isDeadTokenCode(error.code())) return;
    authLog(kLogLevelNotice, kLogCodeInvalidUserToken, kInvalidUserTokenSignOutMessage);
    auto auth = this->auth();
    if (!auth) return;
    auth->signOutUserWithUID(uid());
}

platform::OptionalError User::updateKeychain() {
    auto auth = this->auth();
    // A user with no Auth is not saved, and this reports no error.
    if (!auth) return std::nullopt;
    return auth->saveAndAnnounceIfCurrent(shared_from_this());
}

// --- ID tokens ---

platform::Task<AuthTokenResult> User::tokenResult(std::shared_ptr<User> self, bool forcingRefresh) {
    auto token = co_await self->internalGetToken(forcingRefresh, self->backend());
    // The debug line shows the decoded expiry next to the current time.
    auto result = AuthTokenResult::tokenResult(token);
    authLog(kLogLevelDebug, kLogCodeToken,
            std::string(kActualExpirationMessage) + describeDate(result.expirationDate) +
                ",current date: " + describeDate(platform::now()));
    co_return result;
}

platform::Task<AuthTokenResult> User::getIDTokenResult(bool forcingRefresh) {
    // awayFromCaller runs the token work off the caller's context.
    return awayFromCaller(tokenResult(shared_from_this(), forcingRefresh));
}

void User::getIDTokenResult(bool forcingRefresh, TokenResultCallback completion) {
    startOperation(getIDTokenResult(forcingRefresh), std::move(completion), "getIDTokenResult(forcingRefresh:)");
}

void User::getIDTokenResult(TokenResultCallback completion) {
    // forcingRefresh is false, so a token the service still holds may be returned.
    getIDTokenResult(false, std::move(completion));
}

platform::Task<std::string> User::getIDToken(bool forcingRefresh) {
    return tokenText(getIDTokenResult(forcingRefresh));
}

platform::Task<std::string> User::getIDTokenForcingRefresh(bool forcingRefresh) {
    return getIDToken(forcingRefresh);
}

void User::getIDTokenForcingRefresh(bool forcingRefresh, TokenCallback completion) {
    startOperation(getIDToken(forcingRefresh), std::move(completion), "getIDToken(forcingRefresh:)");
}

// This defaults to no forced refresh and goes through the same path as getIDTokenForcingRefresh.
void User::getIDToken(TokenCallback completion) {
    getIDTokenForcingRefresh(false, std::move(completion));
}

}  // namespace brisko::auth
