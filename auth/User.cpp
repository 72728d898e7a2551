// The signed-in user: profile, archive, factory, token fetch, automatic sign-out and account operations.
#include "auth/User.hpp"

#include <algorithm>

#include "auth/ActionCodeSettingsValues.hpp"
#include "auth/Auth.hpp"
#include "auth/AuthLog.hpp"
#include "auth/AuthTasks.hpp"
#include "auth/UserProfileChangeRequest.hpp"
#include "auth/UserProfileUpdate.hpp"
#include "auth/backend/AuthBackend.hpp"
#include "auth/backend/AuthErrorUtils.hpp"
#include "auth/backend/SetAccountInfoRequest.hpp"
#include "auth/providers/ArchiveCoding.hpp"
#include "auth/providers/AuthProviderID.hpp"
#include "auth/providers/AuthWebUtils.hpp"
#include "auth/providers/EmailAuthCredential.hpp"
#include "auth/providers/GameCenterAuthCredential.hpp"
#include "auth/providers/MultiFactor.hpp"
#include "platform/base/Clock.hpp"

namespace brisko::auth {

namespace {
constexpr std::string_view kActualExpirationMessage = "Actual token expiration date: ";
constexpr std::string_view kNoTokenMessage = "Internal Auth Error: the token service gave no token.";

bool isDeadTokenCode(std::int64_t code) {
    return code == rawValue(AuthErrorCode::userDisabled) || code == rawValue(AuthErrorCode::userNotFound) ||
           code == rawValue(AuthErrorCode::invalidUserToken) || code == rawValue(AuthErrorCode::userTokenExpired);
}

// The text of a decoded token.
platform::Task<std::string> tokenText(platform::Task<AuthTokenResult> result) {
    co_return (co_await std::move(result)).token;
}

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
struct Reauthentication {
    std::shared_ptr<AuthDataResult> result;
    platform::OptionalError error;
};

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

// The task form's outcome: the result, or the refusal alone.
platform::Task<std::shared_ptr<AuthDataResult>> resultOrError(platform::Task<Reauthentication> reauthentication) {
    auto outcome = co_await std::move(reauthentication);
    throwIfError(outcome.error);
    co_return std::move(outcome.result);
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

User::User(std::shared_ptr<SecureTokenService> tokenService, std::shared_ptr<AuthBackend> backend)
    : backend_(std::move(backend)), multiFactor_(std::make_shared<MultiFactor>()),
      requestConfiguration_(AuthRequestConfiguration::make("", "")), tokenService_(std::move(tokenService)),
      userProfileUpdate_(std::make_shared<UserProfileUpdate>()) {
    profile_.metadata = std::make_shared<UserMetadata>(std::nullopt, std::nullopt);
}

User::~User() = default;

platform::Task<std::shared_ptr<User>> User::makeFromTokens(std::shared_ptr<Auth> auth,
                                                           std::optional<std::string> accessToken,
                                                           std::optional<platform::Date> expirationDate,
                                                           std::optional<std::string> refreshToken, bool anonymous) {
    if (!accessToken || !refreshToken) {
        throw platform::ErrorException(
            AuthErrorUtils::describedError(AuthErrorCode::invalidUserToken, kNilTokensMessage));
    }
    auto tokenService = SecureTokenService::make(auth->requestConfiguration(), std::move(*accessToken), expirationDate,
                                                 std::move(*refreshToken));
    auto user = std::make_shared<User>(tokenService, auth->backend());
    user->setAuth(auth);
    user->setTenantID(auth->tenantID());
    user->setRequestConfiguration(auth->requestConfiguration());

    const std::string token = co_await user->internalGetToken(false, user->backend());
    GetAccountInfoRequest request(token, user->requestConfiguration());
    auto response = co_await user->backend()->call(request);
    user->setIsAnonymous(anonymous);
    user->update(response);
    co_return user;
}

std::shared_ptr<Auth> User::auth() const {
    std::lock_guard lock(stateMutex_);
    return auth_.lock();
}

void User::setAuth(const std::shared_ptr<Auth>& auth) {
    if (!auth) platform::fatal(kSetNilAuthMessage);
    auto configuration = auth->requestConfiguration();
    std::shared_ptr<SecureTokenService> service;
    {
        std::lock_guard lock(stateMutex_);
        auth_ = auth;
        requestConfiguration_ = configuration;
        backend_ = auth->backend();
        service = tokenService_;
    }
    service->setRequestConfiguration(configuration);
}

std::string User::uid() const {
    return withProfile([](const Profile& p) { return p.uid; });
}
std::optional<std::string> User::displayName() const {
    return withProfile([](const Profile& p) { return p.displayName; });
}
void User::setDisplayName(std::optional<std::string> displayName) {
    withProfile([&](Profile& p) { p.displayName = std::move(displayName); });
}
std::optional<platform::URL> User::photoURL() const {
    return withProfile([](const Profile& p) { return p.photoURL; });
}
void User::setPhotoURL(std::optional<platform::URL> photoURL) {
    withProfile([&](Profile& p) { p.photoURL = std::move(photoURL); });
}
std::optional<std::string> User::email() const {
    return withProfile([](const Profile& p) { return p.email; });
}
std::optional<std::string> User::phoneNumber() const {
    return withProfile([](const Profile& p) { return p.phoneNumber; });
}
bool User::isAnonymous() const {
    return withProfile([](const Profile& p) { return p.isAnonymous; });
}
void User::setIsAnonymous(bool value) {
    withProfile([&](Profile& p) { p.isAnonymous = value; });
}
bool User::isEmailVerified() const {
    return withProfile([](const Profile& p) { return p.isEmailVerified; });
}
void User::setIsEmailVerified(bool value) {
    withProfile([&](Profile& p) { p.isEmailVerified = value; });
}
std::vector<std::shared_ptr<UserInfo>> User::providerData() const {
    return withProfile([](const Profile& p) {
        std::vector<std::shared_ptr<UserInfo>> out;
        for (const auto& [id, info] : p.providerData) out.push_back(info);
        return out;
    });
}
bool User::hasEmailPasswordCredential() const {
    return withProfile([](const Profile& p) { return p.hasEmailPasswordCredential; });
}
std::shared_ptr<UserMetadata> User::metadata() const {
    return withProfile([](const Profile& p) { return p.metadata; });
}
void User::setMetadata(std::shared_ptr<UserMetadata> metadata) {
    withProfile([&](Profile& p) { p.metadata = std::move(metadata); });
}
std::optional<std::string> User::tenantID() const {
    std::lock_guard lock(stateMutex_);
    return tenantID_;
}
void User::setTenantID(std::optional<std::string> tenantID) {
    std::lock_guard lock(stateMutex_);
    tenantID_ = std::move(tenantID);
}
std::shared_ptr<MultiFactor> User::multiFactor() const {
    std::lock_guard lock(stateMutex_);
    return multiFactor_;
}
void User::setMultiFactor(std::shared_ptr<MultiFactor> multiFactor) {
    std::lock_guard lock(stateMutex_);
    multiFactor_ = std::move(multiFactor);
}
std::optional<std::string> User::refreshToken() const {
    return tokenService()->refreshToken();
}
std::shared_ptr<SecureTokenService> User::tokenService() const {
    std::lock_guard lock(stateMutex_);
    return tokenService_;
}
void User::setTokenService(std::shared_ptr<SecureTokenService> tokenService) {
    std::lock_guard lock(stateMutex_);
    tokenService_ = std::move(tokenService);
}
std::shared_ptr<AuthBackend> User::backend() const {
    std::lock_guard lock(stateMutex_);
    return backend_;
}
std::shared_ptr<AuthRequestConfiguration> User::requestConfiguration() const {
    std::lock_guard lock(stateMutex_);
    return requestConfiguration_;
}
void User::setRequestConfiguration(std::shared_ptr<AuthRequestConfiguration> configuration) {
    std::lock_guard lock(stateMutex_);
    requestConfiguration_ = std::move(configuration);
}

void User::update(const GetAccountInfoResponse& response) {
    if (!response.users || response.users->empty()) {
        authLog(kLogLevelWarning, kLogCodeInvalidUserToken, kMissingUserInResponseMessage);
        return;
    }
    const auto& record = response.users->front();
    withProfile([&](Profile& p) {
        p.uid = record.localID.value_or("");
        p.email = record.email;
        p.isEmailVerified = record.emailVerified;
        p.displayName = record.displayName;
        p.photoURL = record.photoURL;
        p.phoneNumber = record.phoneNumber;
        p.hasEmailPasswordCredential = record.passwordHash && !record.passwordHash->empty();
        p.metadata = std::make_shared<UserMetadata>(record.lastLoginDate, record.creationDate);
        p.providerData.clear();
        for (const auto& provider :
             record.providerUserInfo.value_or(std::vector<GetAccountInfoResponse::ProviderUserInfo>{})) {
            // An entry without a provider ID has no key to be stored under.
            if (!provider.providerID) continue;
            p.providerData[*provider.providerID] = std::make_shared<UserInfoImpl>(
                UserInfoImpl::Fields{*provider.providerID, provider.federatedID.value_or(""), provider.displayName,
                                     provider.photoURL, provider.email, provider.phoneNumber});
        }
    });
    auto factors = record.mfaEnrollments ? std::make_shared<MultiFactor>(*record.mfaEnrollments) : multiFactor();
    factors->setUser(shared_from_this());
    setMultiFactor(std::move(factors));
}

void User::update(const SetAccountInfoResponse& response, const SetAccountInfoRequest& request) {
    const auto& removed = request.deleteProviders;
    const bool removedPassword = removed && std::ranges::find(*removed, kEmailProviderID) != removed->end();
    withProfile([&](Profile& p) {
        if (response.email || removedPassword) {
            p.email = response.email;
        } else if (request.email) {
            p.email = request.email;
        }
        if (response.emailVerified) p.isEmailVerified = *response.emailVerified;
    });
}

// --- Token fetch, automatic sign-out, save and announce ---

platform::Task<std::string> User::internalGetToken(bool forceRefresh, std::shared_ptr<AuthBackend> backend) {
    auto self = shared_from_this();
    const auto result = co_await signingOutOnDeadToken(self, tokenService()->fetchToken(forceRefresh, backend));
    if (result.second) {
        if (auto auth = this->auth()) throwIfError(auth->saveAndAnnounceIfCurrent(self, /*tokensOnly=*/true));
    }
    if (!result.first) {
        throw platform::ErrorException(AuthErrorUtils::describedError(AuthErrorCode::internalError, kNoTokenMessage));
    }
    co_return *result.first;
}

void User::internalGetToken(bool forceRefresh, std::shared_ptr<AuthBackend> backend, TokenCallback callback,
                            bool callCallbackOnMain) {
    // The task holds the user: the caller may let it go before the fetch ends.
    startTask(
        [](std::shared_ptr<User>, platform::Task<std::string> fetch, TokenCallback callback,
           bool onMain) -> platform::Task<void> {
            std::optional<std::string> token;
            platform::OptionalError error;
            try {
                token = co_await std::move(fetch);
            } catch (...) {
                error = currentError();
            }
            if (onMain) {
                completeOnMain(callback, std::move(token), std::move(error));
            } else if (callback) {
                callback(std::move(token), std::move(error));
            }
        }(shared_from_this(), internalGetToken(forceRefresh, std::move(backend)), std::move(callback),
                        callCallbackOnMain),
        "internalGetToken");
}

void User::signOutIfTokenIsInvalid(const platform::Error& error) {
    if (!isDeadTokenCode(error.code())) return;
    authLog(kLogLevelNotice, kLogCodeInvalidUserToken, kInvalidUserTokenSignOutMessage);
    auto auth = this->auth();
    if (!auth) return;
    auth->signOutUserWithUID(uid());
}

platform::OptionalError User::updateKeychain() {
    auto auth = this->auth();
    if (!auth) return std::nullopt;
    return auth->saveAndAnnounceIfCurrent(shared_from_this());
}

// --- ID tokens ---

platform::Task<AuthTokenResult> User::tokenResult(std::shared_ptr<User> self, bool forcingRefresh) {
    auto token = co_await self->internalGetToken(forcingRefresh, self->backend());
    auto result = AuthTokenResult::tokenResult(token);
    authLog(kLogLevelDebug, kLogCodeToken,
            std::string(kActualExpirationMessage) + describeDate(result.expirationDate) +
                ",current date: " + describeDate(platform::now()));
    co_return result;
}

platform::Task<AuthTokenResult> User::getIDTokenResult(bool forcingRefresh) {
    return awayFromCaller(tokenResult(shared_from_this(), forcingRefresh));
}

void User::getIDTokenResult(bool forcingRefresh, TokenResultCallback completion) {
    startOperation(getIDTokenResult(forcingRefresh), std::move(completion), "getIDTokenResult(forcingRefresh:)");
}

void User::getIDTokenResult(TokenResultCallback completion) {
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

void User::getIDToken(TokenCallback completion) {
    getIDTokenForcingRefresh(false, std::move(completion));
}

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

bool User::providerDataContains(std::string_view providerID) const {
    return withProfile([&](const Profile& p) { return p.providerData.contains(providerID); });
}

void User::removeProvider(std::string_view providerID) {
    withProfile([&](Profile& p) {
        if (auto it = p.providerData.find(providerID); it != p.providerData.end()) p.providerData.erase(it);
        if (providerID == kEmailProviderID) p.hasEmailPasswordCredential = false;
    });
}

// --- Archive ---

void User::encodeWithCoder(platform::KeyedArchiver& coder) const {
    // The provider profiles go in inside a dictionary, where the typed call cannot register their class.
    platform::archiveClassName<UserInfoImpl>();
    auto configuration = auth() ? requestConfiguration() : nullptr;
    withProfile([&](const Profile& p) {
        coder.encodeObject(platform::Value(p.uid), kUserIDCodingKey);
        coder.encodeBool(p.isAnonymous, kAnonymousCodingKey);
        coder.encodeBool(p.hasEmailPasswordCredential, kHasEmailPasswordCredentialCodingKey);
        platform::Dictionary providers;
        for (const auto& [id, info] : p.providerData) providers[id] = platform::Value::object(info);
        coder.encodeObject(platform::Value(std::move(providers)), kProviderDataKey);
        coding::encodeText(coder, p.email, kEmailCodingKey);
        coding::encodeText(coder, p.phoneNumber, kPhoneNumberCodingKey);
        coder.encodeBool(p.isEmailVerified, kEmailVerifiedCodingKey);
        encodeURL(coder, p.photoURL, kPhotoURLCodingKey);
        coding::encodeText(coder, p.displayName, kDisplayNameCodingKey);
        coder.encodeObject(p.metadata, kMetadataCodingKey);
    });
    coding::encodeText(coder, tenantID(), kTenantIDCodingKey);
    if (configuration) {
        coder.encodeObject(platform::Value(configuration->apiKey()), kAPIKeyCodingKey);
        coder.encodeObject(platform::Value(configuration->appID()), kZudiridiAppIDCodingKey);
    }
    coder.encodeObject(tokenService(), kTokenServiceCodingKey);
    coder.encodeObject(multiFactor(), kMultiFactorCodingKey);
}

std::shared_ptr<User> User::initWithCoder(platform::KeyedUnarchiver& coder) {
    auto uid = coder.decodeObjectOfClass<std::string>(kUserIDCodingKey);
    if (!uid) return nullptr;
    auto tokenService = coder.decodeObjectOfClass<SecureTokenService>(kTokenServiceCodingKey);
    if (!tokenService) return nullptr;

    Profile profile;
    profile.uid = std::move(*uid);
    profile.isAnonymous = coder.decodeBool(kAnonymousCodingKey);
    profile.hasEmailPasswordCredential = coder.decodeBool(kHasEmailPasswordCredentialCodingKey);
    profile.displayName = coding::decodeText(coder, kDisplayNameCodingKey);
    profile.photoURL = decodeURL(coder, kPhotoURLCodingKey);
    profile.email = coding::decodeText(coder, kEmailCodingKey);
    profile.phoneNumber = coding::decodeText(coder, kPhoneNumberCodingKey);
    profile.isEmailVerified = coder.decodeBool(kEmailVerifiedCodingKey);
    auto providers = coder.decodeObjectOfClasses(
        platform::archiveClasses<platform::Dictionary, std::string, UserInfoImpl>(), kProviderDataKey);
    if (auto* dictionary = providers.dictionary()) {
        for (const auto& [id, value] : *dictionary) {
            auto info = value.object<UserInfoImpl>();
            if (!info) {
                profile.providerData.clear();
                break;
            }
            profile.providerData[id] = std::move(info);
        }
    }
    profile.metadata = coder.decodeObjectOfClass<UserMetadata>(kMetadataCodingKey);
    if (!profile.metadata) profile.metadata = std::make_shared<UserMetadata>(std::nullopt, std::nullopt);
    auto tenantID = coding::decodeText(coder, kTenantIDCodingKey);
    auto multiFactor = coder.decodeObjectOfClass<MultiFactor>(kMultiFactorCodingKey);
    auto apiKey = coding::decodeText(coder, kAPIKeyCodingKey);
    auto appID = coding::decodeText(coder, kZudiridiAppIDCodingKey);

    auto user = std::make_shared<User>(tokenService, std::make_shared<AuthBackend>());
    user->profile_ = std::move(profile);
    user->tenantID_ = std::move(tenantID);
    user->requestConfiguration_ = AuthRequestConfiguration::make(apiKey.value_or(""), appID.value_or(""));
    if (multiFactor) user->multiFactor_ = std::move(multiFactor);
    user->multiFactor_->setUser(user);
    return user;
}

}  // namespace brisko::auth
