// The account operations of a user: e-mail and password changes, profile change requests, reload,
// re-authentication, links and unlinks, verification mails and deletion. Each task form is the
// operation, run in its place in the user's line; each completion form starts it and completes on the
// main queue.
#include "auth/ActionCodeSettingsValues.hpp"
#include "auth/Auth.hpp"
#include "auth/AuthTasks.hpp"
#include "auth/User.hpp"
#include "auth/UserProfileChangeRequest.hpp"
#include "auth/UserProfileUpdate.hpp"
#include "auth/backend/AuthBackend.hpp"
#include "auth/backend/AuthErrorUtils.hpp"
#include "auth/providers/AuthProviderID.hpp"
#include "auth/providers/AuthWebUtils.hpp"
#include "auth/providers/EmailAuthCredential.hpp"
#include "auth/providers/GameCenterAuthCredential.hpp"

namespace brisko::auth {

namespace {
constexpr std::string_view kMissingPasswordReason = "Missing Password";
constexpr std::string_view kClientGoneMessage = "The identity client of this user no longer exists.";
constexpr std::string_view kMissingOOBCodeMessage = "Internal Auth Error: Missing oobCode or requestConfiguration";
constexpr std::string_view kMissingTokensInReplyMessage =
    "Internal Auth Error: the reply carried no ID token or refresh token.";
constexpr std::string_view kGameCenterMissingFieldsMessage =
    "Internal Auth Error: Game Center credential missing publicKeyURL, signature, or salt";

platform::Error internalError(std::string_view description) {
    return AuthErrorUtils::describedError(AuthErrorCode::internalError, description);
}

platform::Error providerAlreadyLinkedError() {
    return AuthErrorUtils::makeError(AuthErrorCode::providerAlreadyLinked);
}

// The identity client of a user, or the error that it is gone (a user outlives its client in callers'
// hands; its account operations then report instead of stopping the process).
std::shared_ptr<Auth> requireAuth(const User& user) {
    auto auth = user.auth();
    if (!auth) throw platform::ErrorException(internalError(kClientGoneMessage));
    return auth;
}

// Installs the tokens a link reply carries and refreshes the profile; the result names the user alone.
template <class Response>
platform::Task<std::shared_ptr<AuthDataResult>> applyLinkReply(std::shared_ptr<User> user, Response response) {
    if (!response.idToken || !response.refreshToken) {
        throw platform::ErrorException(internalError(kMissingTokensInReplyMessage));
    }
    co_await user->userProfileUpdate()->updateTokenAndRefresh(user, *response.idToken, *response.refreshToken,
                                                              response.approximateExpirationDate);
    co_return std::make_shared<AuthDataResult>(user);
}

// Links an e-mail and password: a new account's sign-up sent with this user's token.
platform::Task<std::shared_ptr<AuthDataResult>> linkWithEmail(std::shared_ptr<User> user, std::string email,
                                                              std::string password) {
    // A failed token fetch ends the link: without an ID token the request would create another account
    // instead of linking this one.
    const auto token = co_await user->internalGetToken(false, user->backend());
    auto auth = requireAuth(*user);
    auto response = co_await callStep(user, SignUpNewUserRequest(std::move(email), std::move(password), std::nullopt,
                                                                 token, auth->requestConfiguration()));
    co_return co_await signingOutOnDeadToken(user, applyLinkReply(user, std::move(response)));
}

// Links an e-mail credential: its password, or its sign-in link's code sent with this user's token.
platform::Task<std::shared_ptr<AuthDataResult>>
linkWithEmailCredential(std::shared_ptr<User> user, std::shared_ptr<const EmailAuthCredential> credential) {
    if (user->hasEmailPasswordCredential()) throw platform::ErrorException(providerAlreadyLinkedError());
    if (const auto* password = credential->password()) {
        co_return co_await linkWithEmail(user, credential->email(), *password);
    }
    // A failed token fetch ends the link: without an ID token the request would sign into (or create)
    // another account instead of linking this one.
    const auto token = co_await user->internalGetToken(false, user->backend());
    const auto query = AuthWebUtils::parseURLQuery(credential->link() ? *credential->link() : std::string());
    auto code = query.find("oobCode");
    auto auth = user->auth();
    if (code == query.end() || !auth) throw platform::ErrorException(internalError(kMissingOOBCodeMessage));
    EmailLinkSignInRequest request(credential->email(), code->second, auth->requestConfiguration());
    request.idToken = token;
    auto response = co_await user->backend()->call(std::move(request));
    co_return co_await applyLinkReply(user, std::move(response));
}

// Links a Game Center identity: its signed player data sent with this user's token.
platform::Task<std::shared_ptr<AuthDataResult>>
linkWithGameCenterCredential(std::shared_ptr<User> user, std::shared_ptr<const GameCenterAuthCredential> credential) {
    const auto token = co_await user->internalGetToken(false, user->backend());
    auto auth = requireAuth(*user);
    if (!credential->publicKeyURL() || !credential->signature() || !credential->salt()) {
        throw platform::ErrorException(internalError(kGameCenterMissingFieldsMessage));
    }
    SignInWithGameCenterRequest request(*credential->publicKeyURL(), *credential->signature(), *credential->salt(),
                                        auth->requestConfiguration());
    request.playerID = credential->playerID();
    request.teamPlayerID = credential->teamPlayerID();
    request.gamePlayerID = credential->gamePlayerID();
    request.timestamp = credential->timestamp();
    request.displayName = credential->displayName();
    request.accessToken = token;
    auto response = co_await user->backend()->call(std::move(request));
    co_return co_await applyLinkReply(user, std::move(response));
}

// Links a credential of any kind, unless its provider is linked already.
platform::Task<std::shared_ptr<AuthDataResult>> linkCredential(std::shared_ptr<User> user,
                                                               std::shared_ptr<const AuthCredential> credential) {
    if (user->providerDataContains(credential->provider())) {
        throw platform::ErrorException(providerAlreadyLinkedError());
    }
    if (auto email = std::dynamic_pointer_cast<const EmailAuthCredential>(credential)) {
        co_return co_await linkWithEmailCredential(user, std::move(email));
    }
    if (auto gameCenter = std::dynamic_pointer_cast<const GameCenterAuthCredential>(credential)) {
        co_return co_await linkWithGameCenterCredential(user, std::move(gameCenter));
    }
    co_return co_await user->userProfileUpdate()->link(user, std::move(credential));
}

// A re-authentication's outcome: a refusal may come with the sign-in result that caused it.
using Reauthentication = ResultWithError<std::shared_ptr<AuthDataResult>>;

// Signs in again with the credential, which must be this user's own, and gives this user the fresh
// tokens; another account's tokens never reach this user object, also when that account is current.
platform::Task<Reauthentication> reauthenticateWithCredential(std::shared_ptr<User> user,
                                                              std::shared_ptr<const AuthCredential> credential) {
    const auto mismatch = AuthErrorUtils::makeError(AuthErrorCode::userMismatch);
    auto auth = user->auth();
    if (!auth) co_return Reauthentication{nullptr, mismatch};
    Reauthentication outcome;
    try {
        outcome.result = co_await auth->internalSignInAndRetrieveData(std::move(credential), true);
    } catch (...) {
        outcome.error = currentError();
    }
    if (outcome.error) {
        if (outcome.error->code() == rawValue(AuthErrorCode::userNotFound)) outcome.error = mismatch;
        co_return outcome;
    }
    auth = user->auth();
    const auto currentUID = auth ? auth->getUserID() : std::nullopt;
    const auto resultUID = outcome.result->user()->uid();
    if (!currentUID || *currentUID != resultUID || resultUID != user->uid()) {
        outcome.error = mismatch;
        co_return outcome;
    }
    try {
        co_await user->userProfileUpdate()->setTokenService(user, outcome.result->user()->tokenService());
    } catch (...) {
        outcome.error = currentError();
    }
    co_return outcome;
}

// The reload: the profile as the service has it, saved and announced.
platform::Task<void> refreshProfile(std::shared_ptr<User> user) {
    co_await user->userProfileUpdate()->getAccountInfoRefreshingCache(user);
}

// The deletion; the client then signs this account out when it is the current one. A refused deletion
// signs nobody out.
platform::Task<void> deleteAccount(std::shared_ptr<User> user) {
    const auto token = co_await user->internalGetToken(false, user->backend());
    auto auth = requireAuth(*user);
    co_await user->backend()->call(DeleteAccountRequest(user->uid(), token, auth->requestConfiguration()));
    auth->signOutUserWithUID(user->uid(), /*reportErrors=*/true);
}

// The mail that verifies the account's address; a reply that says the token is dead signs the user out.
platform::Task<void> sendVerification(std::shared_ptr<User> user, std::shared_ptr<const ActionCodeSettings> settings) {
    const auto token = co_await user->internalGetToken(false, user->backend());
    auto auth = requireAuth(*user);
    co_await callStep(user, GetOOBConfirmationCodeRequest::forEmailVerification(
                                token, actionCodeSettingsValues(settings), auth->requestConfiguration()));
}

// The mail that verifies a new address before the account takes it.
platform::Task<void> sendVerificationBeforeUpdating(std::shared_ptr<User> user, std::string email,
                                                    std::shared_ptr<const ActionCodeSettings> settings) {
    const auto token = co_await user->internalGetToken(false, user->backend());
    auto auth = requireAuth(*user);
    co_await user->backend()->call(GetOOBConfirmationCodeRequest::forVerifyBeforeUpdateEmail(
        token, std::move(email), actionCodeSettingsValues(settings), auth->requestConfiguration()));
}
}  // namespace

// --- E-mail and password ---

platform::Task<void> User::updateEmail(std::shared_ptr<User> self, std::optional<std::string> email,
                                       std::optional<std::string> password) {
    const bool hadEmailPasswordCredential = self->hasEmailPasswordCredential();
    co_await self->userProfileUpdate_->executeUserUpdateWithChanges(
        self, [email, password](const GetAccountInfoResponse::User&, SetAccountInfoRequest& request) {
            if (email) request.email = *email;
            if (password) request.password = *password;
        });
    if (hadEmailPasswordCredential || (!email && !self->email())) {
        throwIfError(self->updateKeychain());
        co_return;
    }
    // The account has an e-mail now and had no password: its providers changed at the service.
    const auto token = co_await self->internalGetToken(false, self->backend());
    // The client may be gone by now: report it rather than ending in silence.
    auto auth = requireAuth(*self);
    auto response = co_await callStep(self, GetAccountInfoRequest(token, auth->requestConfiguration()));
    self->withProfile([&](Profile& p) {
        for (const auto& record : response.users.value_or(std::vector<GetAccountInfoResponse::User>{})) {
            const auto& providers = record.providerUserInfo;
            if (providers && !providers->empty()) p.isAnonymous = false;
            if (!providers) continue;
            for (const auto& provider : *providers) {
                if (provider.providerID == kEmailProviderID) p.hasEmailPasswordCredential = true;
            }
        }
    });
    self->update(response);
    throwIfError(self->updateKeychain());
}

platform::Task<void> User::updateEmail(std::string email) {
    return userProfileUpdate_->inTurn(updateEmail(shared_from_this(), std::move(email), std::nullopt));
}

void User::updateEmail(std::string email, Callback completion) {
    startOperation(updateEmail(std::move(email)), std::move(completion), "updateEmail(to:)");
}

platform::Task<void> User::updatePassword(std::string password) {
    if (password.empty()) return failedTask(AuthErrorUtils::weakPasswordError(std::string(kMissingPasswordReason)));
    return userProfileUpdate_->inTurn(updateEmail(shared_from_this(), std::nullopt, std::move(password)));
}

void User::updatePassword(std::string password, Callback completion) {
    // An empty password is refused at once, on the caller's thread.
    if (password.empty()) {
        if (completion) completion(AuthErrorUtils::weakPasswordError(std::string(kMissingPasswordReason)));
        return;
    }
    startOperation(updatePassword(std::move(password)), std::move(completion), "updatePassword(to:)");
}

std::shared_ptr<UserProfileChangeRequest> User::createProfileChangeRequest() {
    auto self = shared_from_this();
    return Auth::authGlobalWorkQueue()->syncResult([self] { return UserProfileChangeRequest::make(self); });
}

// --- Reload and re-authentication ---

platform::Task<void> User::reload() {
    return userProfileUpdate_->inTurn(refreshProfile(shared_from_this()));
}

void User::reload(Callback completion) {
    startOperation(reload(), std::move(completion), "reload()");
}

platform::Task<std::shared_ptr<AuthDataResult>> User::reauthenticate(std::shared_ptr<const AuthCredential> credential) {
    return resultOrError(
        userProfileUpdate_->inTurn(reauthenticateWithCredential(shared_from_this(), std::move(credential))));
}

void User::reauthenticate(std::shared_ptr<const AuthCredential> credential, AuthDataResultCallback completion) {
    // A refusal reaches the completion together with the sign-in result that caused it.
    std::function<void(Reauthentication, platform::OptionalError)> deliver =
        [completion = std::move(completion)](Reauthentication outcome, platform::OptionalError error) {
            if (completion) completion(std::move(outcome.result), error ? std::move(error) : std::move(outcome.error));
        };
    startOperation(userProfileUpdate_->inTurn(reauthenticateWithCredential(shared_from_this(), std::move(credential))),
                   std::move(deliver), "reauthenticate(with:)");
}

// --- Links ---

platform::Task<std::shared_ptr<AuthDataResult>> User::link(std::shared_ptr<const AuthCredential> credential) {
    return userProfileUpdate_->inTurn(linkCredential(shared_from_this(), std::move(credential)));
}

void User::link(std::shared_ptr<const AuthCredential> credential, AuthDataResultCallback completion) {
    startOperation(link(std::move(credential)), std::move(completion), "link(with:)");
}

platform::Task<std::shared_ptr<User>> User::unlink(std::string provider) {
    return userProfileUpdate_->inTurn(userProfileUpdate_->unlink(shared_from_this(), std::move(provider)));
}

void User::unlink(std::string provider, UserCallback completion) {
    startOperation(unlink(std::move(provider)), std::move(completion), "unlink(fromProvider:)");
}

// --- Verification mails and deletion ---

platform::Task<void> User::sendEmailVerification(std::shared_ptr<const ActionCodeSettings> settings) {
    return userProfileUpdate_->inTurn(sendVerification(shared_from_this(), std::move(settings)));
}

void User::sendEmailVerification(std::shared_ptr<const ActionCodeSettings> settings, Callback completion) {
    startOperation(sendEmailVerification(std::move(settings)), std::move(completion), "sendEmailVerification(with:)");
}

void User::sendEmailVerification(Callback completion) {
    sendEmailVerification(nullptr, std::move(completion));
}

platform::Task<void> User::deleteUser() {
    return userProfileUpdate_->inTurn(deleteAccount(shared_from_this()));
}

void User::deleteUser(Callback completion) {
    startOperation(deleteUser(), std::move(completion), "delete()");
}

platform::Task<void> User::sendEmailVerificationBeforeUpdating(std::string email,
                                                               std::shared_ptr<const ActionCodeSettings> settings) {
    return userProfileUpdate_->inTurn(
        sendVerificationBeforeUpdating(shared_from_this(), std::move(email), std::move(settings)));
}

void User::sendEmailVerificationBeforeUpdating(std::string email, std::shared_ptr<const ActionCodeSettings> settings,
                                               Callback completion) {
    startOperation(sendEmailVerificationBeforeUpdating(std::move(email), std::move(settings)), std::move(completion),
                   "sendEmailVerification(beforeUpdatingEmail:actionCodeSettings:)");
}

void User::sendEmailVerificationBeforeUpdating(std::string email, Callback completion) {
    sendEmailVerificationBeforeUpdating(std::move(email), nullptr, std::move(completion));
}

}  // namespace brisko::auth
