// Serialised account changes of one user.
#include "auth/UserProfileUpdate.hpp"

#include <map>
#include <mutex>

#include "auth/AuthDataResult.hpp"
#include "auth/AuthTasks.hpp"
#include "auth/User.hpp"
#include "auth/backend/AuthBackend.hpp"
#include "auth/backend/AuthErrorUtils.hpp"
#include "auth/backend/SetAccountInfoRequest.hpp"
#include "auth/backend/VerifyAssertionRequest.hpp"
#include "auth/providers/AuthCredential.hpp"
#include "auth/providers/AuthProviderID.hpp"
#include "auth/providers/OAuthCredential.hpp"

namespace brisko::auth {

namespace {
constexpr std::string_view kMissingLinkTokensMessage =
    "Internal Auth Error: the link reply carried no ID token, refresh token or provider.";
constexpr std::string_view kMissingAccountMessage = "Internal Auth Error: the account-info reply carried no user.";

// Wraps a description in the internalError code; it is used for replies that lack fields the code
// goes on to need.
platform::Error internalError(std::string_view description) {
    return AuthErrorUtils::describedError(AuthErrorCode::internalError, description);
}

// The user's token; a dead token signs the user out, a changed one is saved and announced.
platform::Task<std::string> tokenStep(std::shared_ptr<User> user) {
    // Passing false lets the token service hand back a token it still holds instead of forcing a
    // refresh.
    co_return co_await user->internalGetToken(false, user->backend());
}

}  // namespace

// Returns false, changing nothing, unless the reply holds both tokens; a missing expiry date is
// passed on as it is.
platform::Task<bool> UserProfileUpdate::installReplyTokens(UserProfileUpdate* self, std::shared_ptr<User> user,
                                                           SetAccountInfoResponse response) {
    if (!response.idToken || !response.refreshToken) co_return false;
    auto service = SecureTokenService::make(user->requestConfiguration(), *response.idToken,
                                            response.approximateExpirationDate, *response.refreshToken);
    // setTokenService fetches a token from the new service before installing it, so a failed fetch
    // leaves the old service in place; a dead-token failure also signs the user out.
    co_await signingOutOnDeadToken(user, self->setTokenService(user, std::move(service)));
    co_return true;
}

// The places in line by number, the lowest holding the turn; a place waiting for its turn keeps the
// continuation that resumes it.
struct UserProfileUpdate::Turn::Line {
    std::mutex mutex;
    // The counter that numbers places; it only grows, so no number is handed out twice.
    std::uint64_t next = 0;
    // An ordered map, so begin() is always the lowest live number, which holds the turn; the slot
    // stays empty until its owner waits in begin.
    std::map<std::uint64_t, std::optional<platform::Continuation<void>>> places;
};

// Numbers are taken under the lock, so places follow the order of the take calls; on a fresh line,
// three takes give 0, 1 and 2, and 0 holds the turn.
std::shared_ptr<UserProfileUpdate::Turn> UserProfileUpdate::Turn::take(const std::shared_ptr<Line>& line) {
    std::lock_guard lock(line->mutex);
    const auto number = line->next++;
    line->places.emplace(number, std::nullopt);
    return std::shared_ptr<Turn>(new Turn(line, number));
}

platform::Task<void> UserProfileUpdate::Turn::begin() {
    auto line = line_;
    const auto number = number_;
    // The check and the store both run under the line's lock, as the destructor's handoff does, so
    // a holder that leaves between them cannot miss the stored continuation.
    co_await platform::withContinuation<void>([line, number](platform::Continuation<void> c) {
        std::unique_lock lock(line->mutex);
        if (line->places.begin()->first == number) {
            // The lock is released before resuming, so code run by the resumed coroutine can lock
            // the line again.
            lock.unlock();
            c.resume();
            return;
        }
        line->places.at(number).emplace(std::move(c));
    });
}

UserProfileUpdate::Turn::~Turn() {
    std::optional<platform::Continuation<void>> next;
    {
        std::lock_guard lock(line_->mutex);
        // held is read before the erase, so only the holder passes the turn on; a place given up
        // while it waits just leaves the line. Example: 0 running, 1 waiting, 2 not begun; when 0
        // goes, 1 is resumed after the unlock. If the next place has not begun yet, its slot is
        // empty and it later finds itself lowest in begin.
        const bool held = line_->places.begin()->first == number_;
        line_->places.erase(number_);
        if (held && !line_->places.empty()) next.swap(line_->places.begin()->second);
    }
    if (next) next->resume();
}

// Each object owns one actor and one line; the line is shared, so tasks made by inTurn keep it
// after this object goes.
UserProfileUpdate::UserProfileUpdate()
    : actor_(std::string(kUserProfileUpdateQueueLabel)), line_(std::make_shared<Turn::Line>()) {}

platform::Task<std::shared_ptr<AuthDataResult>>
UserProfileUpdate::link(std::shared_ptr<User> user, std::shared_ptr<const AuthCredential> credential) {
    // The inner lambda has no captures and takes its arguments by value, so they are copied into
    // the coroutine frame; captures would live in the temporary closure, which is destroyed at the
    // end of the statement.
    co_return co_await actor_.isolated([this, user, credential] {
        return [](UserProfileUpdate* self, std::shared_ptr<User> user,
                  std::shared_ptr<const AuthCredential> credential) -> platform::Task<std::shared_ptr<AuthDataResult>> {
            // The token is fetched first because the link request carries it as its access token.
            const auto token = co_await tokenStep(user);
            VerifyAssertionRequest request(credential->provider(), user->requestConfiguration());
            credential->prepare(request);
            request.accessToken = token;
            auto response = co_await callStep(user, std::move(request));
            // All three fields are used below: both tokens for the new token service, and the
            // provider ID for AdditionalUserInfo.
            if (!response.idToken || !response.refreshToken || !response.providerID) {
                throw platform::ErrorException(internalError(kMissingLinkTokensMessage));
            }
            // The new tokens are installed and the account is then reloaded, so the returned user
            // already holds the linked provider's data.
            co_await signingOutOnDeadToken(user,
                                           self->updateTokenAndRefresh(user, *response.idToken, *response.refreshToken,
                                                                       response.approximateExpirationDate));
            auto info = std::make_shared<AdditionalUserInfo>(*response.providerID, response.profile, response.username,
                                                             response.isNewUser);
            co_return std::make_shared<AuthDataResult>(user, std::move(info),
                                                       OAuthCredential::initFromVerifyAssertionResponse(response));
        }(this, user, credential);
    });
}

platform::Task<std::shared_ptr<User>> UserProfileUpdate::unlink(std::shared_ptr<User> user, std::string provider) {
    co_return co_await actor_.isolated([this, user, provider] {
        return [](UserProfileUpdate* self, std::shared_ptr<User> user,
                  std::string provider) -> platform::Task<std::shared_ptr<User>> {
            const auto token = co_await tokenStep(user);
            SetAccountInfoRequest request(token, user->requestConfiguration());
            // The check uses the local provider data, so a provider the user lacks throws
            // noSuchProvider without a call to the service.
            if (!user->providerDataContains(provider)) {
                throw platform::ErrorException(AuthErrorUtils::makeError(AuthErrorCode::noSuchProvider));
            }
            request.deleteProviders = std::vector<std::string>{provider};
            auto response = co_await callStep(user, request);
            // The provider is removed locally only after the service accepted the request.
            user->removeProvider(provider);
            user->update(response, request);
            // When the reply carries tokens, setTokenService has already saved the user; otherwise
            // the user is saved here.
            if (!co_await installReplyTokens(self, user, response)) throwIfError(user->updateKeychain());
            co_return user;
        }(this, user, provider);
    });
}

platform::Task<void> UserProfileUpdate::executeUserUpdateWithChanges(std::shared_ptr<User> user,
                                                                     ChangeBlock changeBlock) {
    co_await actor_.isolated([this, user, changeBlock] {
        return
            [](UserProfileUpdate* self, std::shared_ptr<User> user, ChangeBlock changeBlock) -> platform::Task<void> {
                // The current account record is fetched and cached in the user, so the change
                // block can base its edits on it.
                const auto record = co_await self->getAccountInfoRefreshingCache(user);
                const auto token = co_await tokenStep(user);
                SetAccountInfoRequest request(token, user->requestConfiguration());
                changeBlock(record, request);
                auto response = co_await callStep(user, request);
                user->update(response, request);
                // When the reply has no tokens, nothing is saved here; callers such as the profile
                // change commit save the user themselves.
                co_await installReplyTokens(self, user, response);
            }(this, user, changeBlock);
    });
}

platform::Task<void> UserProfileUpdate::updateTokenAndRefresh(std::shared_ptr<User> user, std::string idToken,
                                                              std::string refreshToken,
                                                              std::optional<platform::Date> expirationDate) {
    // The new service is installed first so tokenStep reads from it; the account is then reloaded
    // with that token.
    user->setTokenService(SecureTokenService::make(user->requestConfiguration(), std::move(idToken), expirationDate,
                                                   std::move(refreshToken)));
    const auto token = co_await tokenStep(user);
    auto response = co_await callStep(user, GetAccountInfoRequest(token, user->requestConfiguration()));
    // This is reached only after a successful reload.
    user->setIsAnonymous(false);
    user->update(response);
    throwIfError(user->updateKeychain());
}

platform::Task<void> UserProfileUpdate::setTokenService(std::shared_ptr<User> user,
                                                        std::shared_ptr<SecureTokenService> tokenService) {
    co_await tokenService->fetchToken(false, user->backend());
    user->setTokenService(std::move(tokenService));
    throwIfError(user->updateKeychain());
}

platform::Task<GetAccountInfoResponse::User>
UserProfileUpdate::getAccountInfoRefreshingCache(std::shared_ptr<User> user) {
    const auto token = co_await tokenStep(user);
    auto response = co_await callStep(user, GetAccountInfoRequest(token, user->requestConfiguration()));
    user->update(response);
    // A save error with a dead-token code also signs the user out before it is thrown.
    if (auto error = user->updateKeychain()) {
        user->signOutIfTokenIsInvalid(*error);
        throw platform::ErrorException(*error);
    }
    // The reply is applied and saved before its user list is checked; an empty list throws, and
    // otherwise the first entry is returned.
    if (!response.users || response.users->empty())
        throw platform::ErrorException(internalError(kMissingAccountMessage));
    co_return response.users->front();
}

}  // namespace brisko::auth
