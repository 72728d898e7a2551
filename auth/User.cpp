// The signed-in user's record: the factory from a sign-in's tokens, the identity client it belongs to,
// the profile and its updates from the service's replies, and the archive kept in the keychain. Its
// tokens are in UserTokens.cpp, its account operations in UserOperations.cpp.
#include "auth/User.hpp"

#include <algorithm>

#include "auth/Auth.hpp"
#include "auth/AuthLog.hpp"
#include "auth/UserProfileUpdate.hpp"
#include "auth/backend/AuthBackend.hpp"
#include "auth/backend/AuthErrorUtils.hpp"
#include "auth/backend/SetAccountInfoRequest.hpp"
#include "auth/providers/ArchiveCoding.hpp"
#include "auth/providers/AuthProviderID.hpp"
#include "auth/providers/MultiFactor.hpp"

namespace brisko::auth {

// Starts with an empty placeholder configuration until setAuth or the archive supplies one, and
// with metadata that has no dates.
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
    // Both tokens are required; if either is missing, invalidUserToken is thrown before any user
    // or token service is made.
    if (!accessToken || !refreshToken) {
        throw platform::ErrorException(
            AuthErrorUtils::describedError(AuthErrorCode::invalidUserToken, kNilTokensMessage));
    }
    auto tokenService = SecureTokenService::make(auth->requestConfiguration(), std::move(*accessToken), expirationDate,
                                                 std::move(*refreshToken));
    auto user = std::make_shared<User>(tokenService, auth->backend());
    // Attaching the Auth first matters: setAuth hands the Auth's configuration to the token
    // service that the token fetch below uses.
    user->setAuth(auth);
    user->setTenantID(auth->tenantID());
    user->setRequestConfiguration(auth->requestConfiguration());

    // Fetches an access token and then the account record. isAnonymous is set before update
    // because update rewrites every other profile field but leaves that one alone.
    const std::string token = co_await user->internalGetToken(false, user->backend());
    GetAccountInfoRequest request(token, user->requestConfiguration());
    auto response = co_await user->backend()->call(request);
    user->setIsAnonymous(anonymous);
    user->update(response);
    co_return user;
}

// auth_ is held weakly, so this returns null once the Auth is gone.
std::shared_ptr<Auth> User::auth() const {
    std::lock_guard lock(stateMutex_);
    return auth_.lock();
}

// A null Auth is fatal. The token service is copied under the lock and configured after it is
// released, so its setter never runs while stateMutex_ is held.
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
// Returns the stored UserInfo pointers themselves, not copies of the profiles.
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

// An empty or absent user list only logs a warning and leaves the user unchanged. Otherwise only
// the first record is used.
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
        // An empty password hash counts as no password, the same as an absent one.
        p.hasEmailPasswordCredential = record.passwordHash && !record.passwordHash->empty();
        p.metadata = std::make_shared<UserMetadata>(record.lastLoginDate, record.creationDate);
        p.providerData.clear();
        for (const auto& provider :
             record.providerUserInfo.value_or(std::vector<GetAccountInfoResponse::ProviderUserInfo>{})) {
            // An entry without a provider ID has no key to be stored under.
            if (!provider.providerID) continue;
            // Two entries with the same provider ID leave only the later one.
            p.providerData[*provider.providerID] = std::make_shared<UserInfoImpl>(
                UserInfoImpl::Fields{*provider.providerID, provider.federatedID.value_or(""), provider.displayName,
                                     provider.photoURL, provider.email, provider.phoneNumber});
        }
    });
    // A reply with enrollments replaces the MultiFactor; otherwise the current one is kept. Either
    // way it is linked back to this user. shared_from_this requires the user to be owned by a
    // shared_ptr, as makeFromTokens and initWithCoder arrange.
    auto factors = record.mfaEnrollments ? std::make_shared<MultiFactor>(*record.mfaEnrollments) : multiFactor();
    factors->setUser(shared_from_this());
    setMultiFactor(std::move(factors));
}

void User::update(const SetAccountInfoResponse& response, const SetAccountInfoRequest& request) {
    const auto& removed = request.deleteProviders;
    // True only when the request deleted the email/password provider.
    const bool removedPassword = removed && std::ranges::find(*removed, kEmailProviderID) != removed->end();
    withProfile([&](Profile& p) {
        // The reply's email wins. If the password provider was removed and the reply carries no
        // email, the email is cleared. Only otherwise is the email the request sent used.
        // Verification changes only when the reply states it.
        if (response.email || removedPassword) {
            p.email = response.email;
        } else if (request.email) {
            p.email = request.email;
        }
        if (response.emailVerified) p.isEmailVerified = *response.emailVerified;
    });
}

bool User::providerDataContains(std::string_view providerID) const {
    return withProfile([&](const Profile& p) { return p.providerData.contains(providerID); });
}

// Removing the email provider also clears the password flag, even when that provider had no entry
// in providerData.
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
    // The API key and app ID are archived only while the user is still attached to a live Auth.
    auto configuration = auth() ? requestConfiguration() : nullptr;
    withProfile([&](const Profile& p) {
        coder.encodeObject(platform::Value(p.uid), kUserIDCodingKey);
        coder.encodeBool(p.isAnonymous, kAnonymousCodingKey);
        coder.encodeBool(p.hasEmailPasswordCredential, kHasEmailPasswordCredentialCodingKey);
        platform::Dictionary providers;
        // Each profile is wrapped as an object value keyed by its provider ID, matching the
        // dictionary that initWithCoder reads back.
        for (const auto& [id, info] : p.providerData) providers[id] = platform::Value::object(info);
        coder.encodeObject(platform::Value(std::move(providers)), kProviderDataKey);
        coding::encodeText(coder, p.email, kEmailCodingKey);
        coding::encodeText(coder, p.phoneNumber, kPhoneNumberCodingKey);
        coder.encodeBool(p.isEmailVerified, kEmailVerifiedCodingKey);
        encodeURL(coder, p.photoURL, kPhotoURLCodingKey);
        coding::encodeText(coder, p.displayName, kDisplayNameCodingKey);
        coder.encodeObject(p.metadata, kMetadataCodingKey);
    });
    // Tenant, token service and multi-factor state are read through their own locked accessors,
    // outside withProfile.
    coding::encodeText(coder, tenantID(), kTenantIDCodingKey);
    if (configuration) {
        coder.encodeObject(platform::Value(configuration->apiKey()), kAPIKeyCodingKey);
        coder.encodeObject(platform::Value(configuration->appID()), kZudiridiAppIDCodingKey);
    }
    coder.encodeObject(tokenService(), kTokenServiceCodingKey);
    coder.encodeObject(multiFactor(), kMultiFactorCodingKey);
}

// Returns null when the uid or the token service is missing; every other field falls back to a
// default.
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
            // One entry that is not a UserInfoImpl drops the whole provider map, not just that
            // entry.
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

    // The restored user gets a new backend and no Auth. Its configuration is built from the
    // archived key and app ID, with empty strings when absent, until setAuth replaces it.
    auto user = std::make_shared<User>(tokenService, std::make_shared<AuthBackend>());
    user->profile_ = std::move(profile);
    user->tenantID_ = std::move(tenantID);
    user->requestConfiguration_ = AuthRequestConfiguration::make(apiKey.value_or(""), appID.value_or(""));
    // Without an archived MultiFactor, the constructor's empty one is kept; either way it is
    // linked to the restored user.
    if (multiFactor) user->multiFactor_ = std::move(multiFactor);
    user->multiFactor_->setUser(user);
    return user;
}

}  // namespace brisko::auth
