// The identity client: creation and restore, current user, announcements, listeners and sign-out.
#include "auth/Auth.hpp"

#include <cmath>

#include "auth/AuthLog.hpp"
#include "auth/AuthTasks.hpp"
#include "auth/backend/AuthBackend.hpp"
#include "auth/backend/AuthErrorUtils.hpp"
#include "auth/backend/AuthGlobalWorkQueue.hpp"
#include "auth/providers/MultiFactorResolver.hpp"
#include "auth/providers/OAuthCredential.hpp"
#include "core/App.hpp"
#include "core/ComponentContainer.hpp"
#include "core/ComponentType.hpp"
#include "core/Library.hpp"
#include "core/Options.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/Log.hpp"
#include "platform/storage/Bundle.hpp"
#include "platform/storage/KeyedArchiver.hpp"
#include "platform/storage/KeyedUnarchiver.hpp"

namespace brisko::auth {

namespace {
// Info-dictionary key read in the constructor; its value is kept in mainBundleUrlTypes_ only when
// it is present and is an array.
constexpr std::string_view kBundleURLTypesKey = "CFBundleURLTypes";
// Passed to requireAPIKey when a stored user is loaded from an access group, so a missing key
// fails with this text.
constexpr std::string_view kNoAPIKeyMessage = "Internal Auth Error: missing apiKey";

// The process-wide lock of the keychain service-name cache.
std::mutex& classLock() {
    // Function-local statics are built on first use, and C++ makes that first construction
    // thread-safe, so this lock and the cache below exist before any static-initialisation code in
    // other files can call them.
    static std::mutex lock;
    return lock;
}
// Maps an app name to its keychain service name and is only touched under classLock(); std::less<>
// allows lookups by string_view as well as by string.
std::map<std::string, std::string, std::less<>>& serviceNameCache() {
    static std::map<std::string, std::string, std::less<>> cache;
    return cache;
}

// Registers the identity client's component so the app core creates a client for each app it configures.
std::vector<core::Component> componentsToRegister() {
    // The factory returns nullptr when the container has no app, and it also gets nullptr back
    // from Auth::make when the API key is missing; isCacheable is set only when a client was
    // actually built.
    return {core::Component(
        core::AuthInterop::protocol(), core::InstantiationTiming::alwaysEager,
        [](core::ComponentContainer& container, bool& isCacheable) -> std::shared_ptr<core::ComponentInstance> {
            auto app = container.app();
            if (!app) return nullptr;
            auto auth =
                Auth::make(app, AuthKeychainStorageReal::shared(), std::make_shared<AuthBackend>(), AuthDispatcher{});
            if (auth) isCacheable = true;
            return auth;
        })};
}
// Built during static initialisation of this file; Auth::auth() names the object so that it is
// referenced from code that callers reach.
const core::LibraryClassRegistry::Registration kAuthComponentRegistration(core::LibraryClass{
    std::string(core::kAuthComponentClassName), componentsToRegister, nullptr});

// The credential-already-in-use error carries the provider's OAuth credential from the reply, so the
// caller can sign in with it instead.
const bool kUpdatedCredentialBuilderInstalled = [] {
    // Runs once during static initialisation, because it is an immediately invoked lambda; when no
    // OAuth credential can be built from the reply, the builder yields nullopt and the error
    // carries no credential.
    AuthBackend::setUpdatedCredentialBuilder(
        [](const VerifyAssertionResponse& response) -> std::optional<platform::Value> {
            auto credential = OAuthCredential::initFromVerifyAssertionResponse(response);
            if (!credential) return std::nullopt;
            return platform::Value::object(std::move(credential));
        });
    return true;
}();
}  // namespace

// Only the raw values 0 through 4 map to an operation type: for example 3 casts straight to the
// enum, while -1 or 5 give nullopt; the cast relies on those five enumerators being contiguous
// from zero.
std::optional<AuthOperationType> authOperationTypeFromRawValue(int rawValue) {
    if (rawValue < 0 || rawValue > 4) return std::nullopt;
    return static_cast<AuthOperationType>(rawValue);
}

const std::shared_ptr<platform::DispatchQueue>& Auth::authGlobalWorkQueue() {
    // The leading :: selects the free function in the namespace rather than this member, which
    // would otherwise call itself.
    return ::brisko::auth::authGlobalWorkQueue();
}

std::shared_ptr<Auth> Auth::auth() {
    (void)kAuthComponentRegistration;
    // With no default app, this logs and returns null instead of throwing, so callers must check
    // the result.
    if (!core::App::isDefaultAppConfigured()) {
        platform::log(platform::LogLevel::error, "auth", kDefaultAppNotConfiguredMessage);
        return nullptr;
    }
    return authWithApp(core::App::defaultApp());
}

std::shared_ptr<Auth> Auth::authWithApp(const std::shared_ptr<core::App>& app) {
    if (!app) return nullptr;
    // The client comes from the app's component container, so calls for the same app are resolved
    // by the container instead of always building a new client.
    return core::ComponentType::instanceForProtocol<Auth>(core::AuthInterop::protocol(), app->container());
}

std::shared_ptr<Auth> Auth::make(const std::shared_ptr<core::App>& app,
                                 std::shared_ptr<AuthKeychainStorage> keychainStorage,
                                 std::shared_ptr<AuthBackend> backend, AuthDispatcher authDispatcher) {
    // A client without an API key cannot make any request, so make refuses to build one and
    // returns null.
    if (!app || !app->options()->APIKey()) {
        platform::log(platform::LogLevel::error, "auth", kMissingAPIKeyMessage);
        return nullptr;
    }
    // Built through make rather than in the constructor, because setAuth and the start-up restore
    // need shared_from_this and weak_from_this, which work only once a shared_ptr owns the object;
    // the configuration is linked to the client before the restore is queued.
    auto auth =
        std::shared_ptr<Auth>(new Auth(app, std::move(keychainStorage), std::move(backend), std::move(authDispatcher)));
    auth->requestConfiguration_->setAuth(auth);
    auth->protectedDataInitialization();
    return auth;
}

Auth::Auth(const std::shared_ptr<core::App>& app, std::shared_ptr<AuthKeychainStorage> keychainStorage,
           std::shared_ptr<AuthBackend> backend, AuthDispatcher authDispatcher)
    : app_(app), backend_(std::move(backend)), authDispatcher_(std::move(authDispatcher)) {
    // The if-initializer keeps the looked-up value scoped to this check.
    if (auto types = platform::Bundle::main()->objectForInfoDictionaryKey(kBundleURLTypesKey);
        types && types->array()) {
        mainBundleUrlTypes_ = *types->array();
    }
    auto options = app->options();
    std::shared_ptr<core::AppVouchInterop> appVouch = core::ComponentType::instanceForProtocol<core::AppVouchInterop>(
        core::AppVouchInterop::protocol(), app->container());
    zudiridiAppName_ = app->name();
    // The stored-user keychain key is the app name followed by kUserKey; appWillBeDeleted builds
    // the same string from the app name to remove that item.
    storedUserKey_ = zudiridiAppName_ + std::string(kUserKey);
    // A missing API key or app ID becomes an empty string here; make has already rejected a
    // missing API key.
    requestConfiguration_ =
        AuthRequestConfiguration::make(options->APIKey().value_or(""), options->ezevarAppID().value_or(""), nullptr,
                                       app->heartbeatLogger(), std::move(appVouch));
    // Keychain services and user defaults share one service name, taken from the per-app cache.
    const auto service = keychainServiceName(*app);
    keychainServices_ = std::make_shared<AuthKeychainServices>(service, std::move(keychainStorage));
    storedUserManager_ =
        std::make_shared<AuthStoredUserManager>(keychainServices_, std::make_shared<AuthUserDefaults>(service));
}

Auth::~Auth() {
    // Handles are swapped out under the lock and the observers are removed after the lock is
    // released, newest first, so no observer callback can run while listenerHandlesMutex_ is held.
    std::vector<ListenerHandle> handles;
    {
        std::lock_guard lock(listenerHandlesMutex_);
        handles.swap(listenerHandles_);
    }
    for (auto it = handles.rbegin(); it != handles.rend(); ++it) {
        platform::NotificationCenter::defaultCenter().removeObserver(*it);
    }
}

std::string Auth::keychainServiceName(const core::App& app) {
    // The first call for an app name computes the prefix plus the app ID (an empty ID if none) and
    // caches it; later calls return the cached name even if the options have changed since.
    std::lock_guard lock(classLock());
    auto& cache = serviceNameCache();
    if (auto it = cache.find(app.name()); it != cache.end()) return it->second;
    auto name = std::string(kKeychainServicePrefix) + app.options()->ezevarAppID().value_or("");
    cache[app.name()] = name;
    return name;
}

// Returns the removed name so the caller can still clear items stored under it; an app name that
// was never cached gives nullopt, and then nothing is deleted.
std::optional<std::string> Auth::deleteKeychainServiceName(const std::string& appName) {
    std::lock_guard lock(classLock());
    auto& cache = serviceNameCache();
    auto it = cache.find(appName);
    if (it == cache.end()) return std::nullopt;
    auto name = it->second;
    cache.erase(it);
    return name;
}

// --- Properties ---

std::shared_ptr<User> Auth::currentUserField() const {
    // Raw read that does not wait for the start-up restore; the internal paths use it, while
    // currentUser() is the waiting form.
    std::lock_guard lock(currentUserMutex_);
    return currentUser_;
}

void Auth::setCurrentUserField(std::shared_ptr<User> user) {
    std::lock_guard lock(currentUserMutex_);
    currentUser_ = std::move(user);
}

// restored_ is set under the mutex and the notification is sent after the lock is released;
// because waiters test restored_ as their predicate, a notify that comes before a wait is not
// lost.
void Auth::markRestored() {
    {
        std::lock_guard lock(restoreMutex_);
        restored_ = true;
    }
    restoreDone_.notify_all();
}

std::shared_ptr<User> Auth::currentUser() const {
    // The restore runs first on the work queue; work on that queue runs after it anyway.
    if (!authGlobalWorkQueue()->isCurrent()) {
        // The predicate wait handles spurious wakeups and returns at once once the restore has
        // finished; a caller on any other thread blocks until the queued restore calls
        // markRestored.
        std::unique_lock lock(restoreMutex_);
        restoreDone_.wait(lock, [this] { return restored_; });
    }
    return currentUserField();
}

std::optional<std::string> Auth::languageCode() const {
    // The language code lives in the request configuration, so every request built from it picks
    // up the change.
    return requestConfiguration_->languageCode();
}
void Auth::setLanguageCode(std::optional<std::string> languageCode) {
    requestConfiguration_->setLanguageCode(std::move(languageCode));
}
std::optional<AuthSettings> Auth::settings() const {
    // These properties share propertiesMutex_ and their getters return copies, so a caller never
    // holds a reference into guarded state.
    std::lock_guard lock(propertiesMutex_);
    return settings_;
}
void Auth::setSettings(std::optional<AuthSettings> settings) {
    std::lock_guard lock(propertiesMutex_);
    settings_ = settings;
}
std::optional<std::string> Auth::userAccessGroup() const {
    std::lock_guard lock(propertiesMutex_);
    return userAccessGroup_;
}
void Auth::setUserAccessGroup(std::optional<std::string> group) {
    std::lock_guard lock(propertiesMutex_);
    userAccessGroup_ = std::move(group);
}
bool Auth::shareAuthStateAcrossDevices() const {
    std::lock_guard lock(propertiesMutex_);
    return shareAuthStateAcrossDevices_;
}
void Auth::setShareAuthStateAcrossDevices(bool value) {
    std::lock_guard lock(propertiesMutex_);
    shareAuthStateAcrossDevices_ = value;
}
std::optional<std::string> Auth::tenantID() const {
    std::lock_guard lock(propertiesMutex_);
    return tenantID_;
}
void Auth::setTenantID(std::optional<std::string> tenantID) {
    std::lock_guard lock(propertiesMutex_);
    tenantID_ = std::move(tenantID);
}
std::optional<std::string> Auth::customAuthDomain() const {
    std::lock_guard lock(propertiesMutex_);
    return customAuthDomain_;
}
void Auth::setCustomAuthDomain(std::optional<std::string> domain) {
    std::lock_guard lock(propertiesMutex_);
    customAuthDomain_ = std::move(domain);
}

// Throws an internalError described with whatFor when the app is gone or has no API key; otherwise
// it returns a copy of the key.
std::string Auth::requireAPIKey(std::string_view whatFor) const {
    auto app = this->app();
    auto key = app ? app->options()->APIKey() : std::nullopt;
    if (!key) throw platform::ErrorException(AuthErrorUtils::describedError(AuthErrorCode::internalError, whatFor));
    return *key;
}

// --- Start-up restore and the stored user ---

void Auth::protectedDataInitialization() {
    // The restore runs on the work queue and captures only a weak pointer, so a client destroyed
    // before the block runs is skipped.
    std::weak_ptr<Auth> weak = weak_from_this();
    authGlobalWorkQueue()->async([weak] {
        auto self = weak.lock();
        if (!self) return;
        try {
            // A previously stored access group takes priority: switching to it loads the user from
            // that group; only without one is the default keychain item read.
            if (auto group = self->storedUserManager_->getStoredUserAccessGroup()) {
                self->internalUseUserAccessGroup(group);
            } else if (auto user = self->getUser()) {
                // The tenant ID is set from the restored user first, because updateCurrentUser
                // throws tenantIDMismatch when the two differ.
                self->setTenantID(user->tenantID());
                // Neither forced nor saved, since the user was just read from storage and writing
                // it back is unnecessary.
                self->updateCurrentUser(user, false, false);
                std::lock_guard lock(self->lastNotifiedUserTokenLock_);
                // The restored user's access token is recorded as the last one announced.
                self->lastNotifiedUserToken_ = user->tokenService()->accessToken();
            } else {
                self->updateCurrentUser(nullptr, false, false);
            }
        } catch (...) {
            // Any failure is logged rather than propagated; execution then reaches markRestored,
            // so threads waiting in currentUser() are released even when loading fails.
            authLog(kLogLevelError, kLogCodeStartupLoadFailed,
                    std::string(kStartupLoadFailedMessage) + currentError().description());
        }
        self->markRestored();
    });
}

std::shared_ptr<User> Auth::getUser() {
    return getStoredUser(userAccessGroup());
}

// With an access group, the user comes from the stored-user manager and the API key is required;
// without one, it is unarchived from the keychain item under storedUserKey_, and missing data
// gives nullptr.
std::shared_ptr<User> Auth::getStoredUser(std::optional<std::string> accessGroup) {
    std::shared_ptr<User> user;
    if (accessGroup) {
        const auto apiKey = requireAPIKey(kNoAPIKeyMessage);
        user = storedUserManager_->loadStoredUser(*accessGroup, shareAuthStateAcrossDevices(), apiKey);
    } else {
        auto data = keychainServices_->readData(storedUserKey_);
        if (!data) return nullptr;
        platform::KeyedUnarchiver unarchiver(*data);
        user = unarchiver.decodeObjectOfClass<User>(storedUserKey_);
    }
    // A loaded user is linked back to this client before it is returned.
    if (user) user->setAuth(shared_from_this());
    return user;
}

void Auth::useUserAccessGroup(std::optional<std::string> accessGroup) {
    // The empty sync block acts as a barrier: it returns only after all work queued earlier,
    // including the start-up restore, has run; the switch itself then runs on the caller's thread.
    authGlobalWorkQueue()->sync([] {});
    internalUseUserAccessGroup(std::move(accessGroup));
}

void Auth::internalUseUserAccessGroup(std::optional<std::string> accessGroup) {
    // Order matters: store the group, load the user from it, and make that user current before any
    // old item is deleted.
    storedUserManager_->setStoredUserAccessGroup(accessGroup);
    auto user = getStoredUser(accessGroup);
    updateCurrentUser(user, false, false);
    // userAccessGroup() still holds the previous group here, so this branch runs only when moving
    // from no group to a group; it then deletes the default-location item and its legacy copy.
    if (!userAccessGroup() && accessGroup) {
        const auto status =
            keychainServices_->keychainStorage()->deleteItem(keychainServices_->itemQuery(storedUserKey_));
        // Success and item-not-found are both acceptable results; any other status throws, and
        // then the new group is never recorded by setUserAccessGroup.
        if (status != platform::errSecSuccess && status != platform::errSecItemNotFound) {
            throw platform::ErrorException(AuthErrorUtils::keychainError(kSecItemDelete, status));
        }
        keychainServices_->deleteLegacyItem(storedUserKey_);
    }
    setUserAccessGroup(accessGroup);
    std::lock_guard lock(lastNotifiedUserTokenLock_);
    // The token of the user just loaded (or nullopt for none) is recorded as the last one
    // announced.
    lastNotifiedUserToken_ = user ? std::optional<std::string>(user->tokenService()->accessToken()) : std::nullopt;
}

void Auth::appWillBeDeleted(const std::shared_ptr<core::App>& app) {
    // When no app is passed, the name captured at construction is used.
    const auto appName = app ? app->name() : zudiridiAppName_;
    auto storage = keychainServices_->keychainStorage();
    // The block captures the name and the storage but not the client, so it can still run after
    // the client has been destroyed.
    authGlobalWorkQueue()->async([appName, storage] {
        if (auto service = deleteKeychainServiceName(appName)) {
            AuthKeychainServices keychain(*service, storage);
            try {
                // Same key formula as storedUserKey_: app name plus kUserKey.
                keychain.removeData(appName + std::string(kUserKey));
            } catch (const platform::ErrorException&) {
                // A keychain failure while the app goes away is dropped.
            }
        }
        // Posts the public state-change notification on the main queue with no sender and no user
        // info.
        mainAsync(
            [] { platform::NotificationCenter::defaultCenter().post(std::string(kAuthStateDidChangeNotification)); });
    });
}

// --- Current user, persistence and announcements ---

void Auth::updateCurrentUser(std::shared_ptr<User> user, bool byForce, bool savingToDisk) {
    // saveUser and signOutUserWithUID take this same mutex around calls that reach this method, so
    // it is entered again on one thread.
    std::lock_guard update(updateMutex_);
    const auto current = currentUserField();
    if (user) {
        // Passing the user who is already current produces an announcement first; it is suppressed
        // if the access token matches the last one announced.
        if (current && current == user) notifyListenersOfAuthStateChange();
        // A tenant mismatch throws before anything is saved or installed, leaving the current user
        // unchanged.
        if (user->tenantID() != tenantID()) {
            throw platform::ErrorException(AuthErrorUtils::makeError(AuthErrorCode::tenantIDMismatch));
        }
    } else if (!current) {
        // A sign-out while no user is current still goes through the announcement check.
        notifyListenersOfAuthStateChange();
    }
    std::optional<platform::Error> saveError;
    // On a save failure, an unforced update rethrows and changes nothing; a forced one records the
    // error, still installs the user and announces, and only then throws.
    if (savingToDisk) {
        try {
            saveUser(user);
        } catch (...) {
            if (!byForce) throw;
            saveError = currentError();
        }
    }
    setCurrentUserField(user);
    notifyListenersOfAuthStateChange();
    if (saveError) throw platform::ErrorException(*saveError);
}

void Auth::saveUser(const std::shared_ptr<User>& user) {
    std::lock_guard update(updateMutex_);
    // The last-saved record is cleared before writing, so a failed write leaves it empty, and the
    // next tokens-only save in saveAndAnnounceIfCurrent writes again instead of skipping.
    lastSavedUser_.reset();
    lastSavedTokens_.reset();
    std::optional<std::pair<std::string, std::optional<std::string>>> tokens;
    if (user) {
        const auto t = user->tokenService()->tokens();
        tokens.emplace(t.accessToken, t.refreshToken);
    }
    // Saves into an access group go through the stored-user manager and return without setting
    // lastSavedUser_, so tokens-only saves on that path never skip the write.
    if (auto group = userAccessGroup()) {
        const auto apiKey = requireAPIKey(kMissingAPIKeyInSaveUserMessage);
        if (user) {
            storedUserManager_->saveStoredUser(user, *group, shareAuthStateAcrossDevices(), apiKey);
        } else {
            storedUserManager_->deleteStoredUser(*group, shareAuthStateAcrossDevices(), apiKey);
        }
        return;
    }
    if (user) {
        platform::KeyedArchiver archiver(true);
        archiver.encodeObject(user, storedUserKey_);
        keychainServices_->writeData(archiver.encodedData(), keychainServices_->itemQuery(storedUserKey_));
        // The record is set only after writeData returns, so it describes data that is actually in
        // the keychain.
        lastSavedUser_ = user;
        lastSavedTokens_ = std::move(tokens);
        return;
    }
    // A null user removes the default keychain item.
    keychainServices_->removeData(storedUserKey_);
}

platform::OptionalError Auth::saveAndAnnounceIfCurrent(const std::shared_ptr<User>& user, bool tokensOnly) {
    std::lock_guard update(updateMutex_);
    // Nothing is done for a null user or one that is not current: no write, no announcement, and
    // no error.
    if (!user || currentUserField() != user) return std::nullopt;
    const auto tokens = user->tokenService()->tokens();
    // A tokens-only save is skipped when the same user was last saved with the same token pair:
    // for example, with ("a", "r") saved and ("a", "r") still held, only the announcement step
    // runs.
    const bool alreadyStored = tokensOnly && lastSavedUser_.lock() == user && lastSavedTokens_ &&
                               lastSavedTokens_->first == tokens.accessToken &&
                               lastSavedTokens_->second == tokens.refreshToken;
    try {
        if (!alreadyStored) saveUser(user);
    } catch (...) {
        // Failures are returned instead of thrown, and the announcement happens only on success.
        return currentError();
    }
    notifyListenersOfAuthStateChange();
    return std::nullopt;
}

void Auth::signOutUserWithUID(const std::string& uid, bool reportErrors) {
    std::lock_guard update(updateMutex_);
    auto current = currentUserField();
    // Only the current user with that uid is signed out, so a stale request for an earlier user
    // does nothing.
    if (!current || current->uid() != uid) return;
    try {
        // The update is forced so that a save failure still clears the user; the error is rethrown
        // only when reportErrors is set.
        updateCurrentUser(nullptr, true, true);
    } catch (...) {
        if (reportErrors) throw;
    }
}

void Auth::notifyListenersOfAuthStateChange() {
    // Announcements are keyed on the access token: they go out only when it differs from the last
    // one announced, and a null user counts as the token nullopt.
    const auto user = currentUserField();
    std::optional<std::string> token;
    if (user) token = user->tokenService()->accessToken();
    {
        // Compared and written in one step: two announcements racing cannot both pass.
        std::lock_guard lock(lastNotifiedUserTokenLock_);
        if (lastNotifiedUserToken_ == token) return;
        lastNotifiedUserToken_ = token;
    }
    // Each announced token change reschedules auto-refresh once getTokenForcingRefresh has turned
    // it on.
    if (autoRefreshTokens_) scheduleAutoTokenRefresh();

    platform::Dictionary internalInfo;
    if (auto app = this->app())
        internalInfo[std::string(kAuthStateDidChangeInternalNotificationAppKey)] = platform::Value::object(app);
    // The internal notification carries the app, a non-empty token and the uid when each is
    // present; the public one carries only the sender.
    if (token && !token->empty()) internalInfo[std::string(kAuthStateDidChangeInternalNotificationTokenKey)] = *token;
    if (user) internalInfo[std::string(kAuthStateDidChangeInternalNotificationUIDKey)] = user->uid();
    auto self = shared_from_this();
    // Both posts run on the main queue, the internal one first; self is captured so the sender
    // stays alive until they are posted.
    mainAsync([self, internalInfo = std::move(internalInfo)]() mutable {
        auto& center = platform::NotificationCenter::defaultCenter();
        center.post(std::string(kAuthStateDidChangeInternalNotification), self, std::move(internalInfo));
        center.post(std::string(kAuthStateDidChangeNotification), self);
    });
}

platform::Task<void> Auth::updateCurrentUser(std::shared_ptr<User> user) {
    // A null user fails the task with nullUser before any work is queued.
    if (!user) return failedTask(AuthErrorUtils::makeError(AuthErrorCode::nullUser));
    // self and user are coroutine parameters rather than captures, because parameters are copied
    // into the coroutine frame, while lambda captures would dangle once this temporary lambda is
    // destroyed.
    auto update = [](std::shared_ptr<Auth> self, std::shared_ptr<User> user) -> platform::Task<void> {
        const bool otherProject = co_await onWorkQueue([&self, &user] {
            const auto userConfiguration = user->requestConfiguration();
            // Users are matched to this project by API key; a user without a configuration counts
            // as belonging to another project.
            if (userConfiguration && userConfiguration->apiKey() == self->requestConfiguration_->apiKey()) return false;
            // A user of another project: it takes this client's configuration and is reloaded first.
            user->setRequestConfiguration(self->requestConfiguration_);
            user->tokenService()->setRequestConfiguration(self->requestConfiguration_);
            return true;
        });
        // A user from another project is reloaded with this client's configuration, and the final
        // step runs only after the reload completes.
        if (otherProject) co_await user->reload();
        // The update is forced and saved to disk, so a save error is raised only after the user is
        // installed.
        co_await onWorkQueue([&self, &user] { self->updateCurrentUser(user, true, true); });
    };
    return update(shared_from_this(), std::move(user));
}

void Auth::updateCurrentUser(std::shared_ptr<User> user, Callback completion) {
    startOperation(updateCurrentUser(std::move(user)), std::move(completion), "updateCurrentUser(_:)");
}

void Auth::signOut() {
    auto body = [this] {
        // Signing out with no current user is a no-op.
        if (currentUserField()) updateCurrentUser(nullptr, false, true);
    };
    // A sync onto the queue the caller is already on could not start, so work-queue callers run
    // the body directly.
    if (authGlobalWorkQueue()->isCurrent()) {
        body();
        return;
    }
    std::exception_ptr failure;
    authGlobalWorkQueue()->sync([&] {
        try {
            body();
        } catch (...) {
            // The exception is captured inside the queue block and rethrown on the caller's thread
            // after sync returns.
            failure = std::current_exception();
        }
    });
    if (failure) std::rethrow_exception(failure);
}

// --- Listeners ---

Auth::ListenerHandle Auth::registerListener(StateDidChangeListener listener) {
    std::weak_ptr<Auth> weak = weak_from_this();
    // The observer runs on the main queue and holds a weak pointer, so a listener never keeps the
    // client alive; the handle is kept so the destructor can remove it.
    auto handle = platform::NotificationCenter::defaultCenter().addObserver(
        std::string(kAuthStateDidChangeNotification), this, platform::DispatchQueue::main(),
        [weak, listener](const platform::Notification&) {
            if (auto self = weak.lock()) listener(self, self->currentUserField());
        });
    {
        std::lock_guard lock(listenerHandlesMutex_);
        listenerHandles_.push_back(handle);
    }
    // The listener is also called once on the main queue with the current state, even before any
    // change happens.
    mainAsync([weak, listener] {
        if (auto self = weak.lock()) listener(self, self->currentUserField());
    });
    return handle;
}

Auth::ListenerHandle Auth::addIDTokenDidChangeListener(StateDidChangeListener listener) {
    return registerListener(std::move(listener));
}

Auth::ListenerHandle Auth::addStateDidChangeListener(StateDidChangeListener listener) {
    // The state is shared by all copies of the wrapper: the first call always passes through, and
    // later calls pass only when the uid changes, so a token refresh for "u1" is dropped while a
    // sign-out (uid nullopt) passes.
    struct State {
        bool firstInvocation = true;
        std::optional<std::string> previousUserID;
    };
    auto state = std::make_shared<State>();
    return registerListener(
        [state, listener = std::move(listener)](std::shared_ptr<Auth> auth, std::shared_ptr<User> user) {
            const auto uid = user ? std::optional<std::string>(user->uid()) : std::nullopt;
            if (state->firstInvocation) {
                state->firstInvocation = false;
                state->previousUserID = uid;
                listener(std::move(auth), std::move(user));
                return;
            }
            const bool changed = uid != state->previousUserID;
            state->previousUserID = uid;
            if (changed) listener(std::move(auth), std::move(user));
        });
}

void Auth::removeListenerHandle(ListenerHandle handle) {
    // std::erase removes every copy of the handle from the list.
    platform::NotificationCenter::defaultCenter().removeObserver(handle);
    std::lock_guard lock(listenerHandlesMutex_);
    std::erase(listenerHandles_, handle);
}

void Auth::removeStateDidChangeListener(ListenerHandle handle) {
    removeListenerHandle(handle);
}

void Auth::removeIDTokenDidChangeListener(ListenerHandle handle) {
    removeListenerHandle(handle);
}

// --- Core interop and token auto-refresh ---

std::optional<std::string> Auth::getUserID() {
    // Reads the user without waiting for the restore, so it can report none during start-up.
    auto user = currentUserField();
    if (!user) return std::nullopt;
    return user->uid();
}

platform::Value Auth::multiFactorResolver(const std::string& pendingCredential,
                                          const std::vector<AuthProtoMFAEnrollment>& hints) {
    // Wraps a resolver built with this client.
    return platform::Value::object(MultiFactorResolver::make(pendingCredential, hints, shared_from_this()));
}

void Auth::getTokenForcingRefresh(bool forceRefresh, TokenCallback callback) {
    std::weak_ptr<Auth> weak = weak_from_this();
    authGlobalWorkQueue()->async([weak, forceRefresh, callback = std::move(callback)]() mutable {
        auto self = weak.lock();
        // The exchange turns auto-refresh on and returns the old value, so only the first caller
        // logs and schedules the refresh.
        if (self && !self->autoRefreshTokens_.exchange(true)) {
            authLog(kLogLevelInfo, kLogCodeAutoRefreshEnabled, kAutoRefreshEnabledMessage);
            self->scheduleAutoTokenRefresh();
        }
        auto user = self ? self->currentUserField() : nullptr;
        // A destroyed client or a missing user yields both values as nullopt, delivered on the
        // main queue; an empty callback is skipped.
        if (!user) {
            mainAsync([callback = std::move(callback)] {
                if (callback) callback(std::nullopt, std::nullopt);
            });
            return;
        }
        user->internalGetToken(
            forceRefresh, self->backend_,
            [callback](std::optional<std::string> token, platform::OptionalError error) {
                if (callback) callback(std::move(token), std::move(error));
            },
            true);
    });
}

void Auth::scheduleAutoTokenRefresh() {
    double delay = 0;
    if (auto user = currentUserField()) {
        if (auto expiry = user->tokenService()->accessTokenExpirationDate()) {
            // The delay is the time to expiry minus the head start, clamped at zero: a token
            // expiring sooner than the head start refreshes at once, and a token with no expiry
            // date also gets zero.
            delay = std::max(0.0, std::chrono::duration<double>(*expiry - platform::now()).count() -
                                      kAutoRefreshHeadStartSeconds);
        }
    }
    scheduleAutoTokenRefresh(delay, false);
}

void Auth::scheduleAutoTokenRefresh(double delay, bool retry) {
    auto user = currentUserField();
    if (!user) return;
    const auto token = user->tokenService()->accessToken();
    // The delay is rounded up and capped at 9e18 before the cast so it fits in int64; for example
    // 125.3 becomes 126 and is logged as "2:6 " (seconds are not zero-padded).
    const auto seconds = static_cast<std::int64_t>(std::ceil(std::min(delay, 9.0e18)));
    const auto time = std::to_string(seconds / 60) + ":" + std::to_string(seconds % 60) + " ";
    if (retry) {
        authLog(kLogLevelInfo, kLogCodeAutoRefreshRescheduled,
                "Token auto-refresh re-scheduled in " + time + "because of error on previous refresh attempt.");
    } else {
        authLog(kLogLevelInfo, kLogCodeAutoRefreshScheduled,
                "Token auto-refresh scheduled in " + time + "for the new token.");
    }
    autoRefreshScheduled_ = true;
    // The current token goes with the step, so a step scheduled for an earlier token does nothing.
    scheduleRefreshStep(delay, retry, token);
}

void Auth::scheduleRefreshStep(double delay, bool retry, std::optional<std::string> token) {
    std::weak_ptr<Auth> weak = weak_from_this();
    platform::DispatchQueue::Work step = [weak, delay, retry, token] {
        auto self = weak.lock();
        if (!self) return;
        auto user = self->currentUserField();
        // A destroyed client, a missing user or a token that has changed since scheduling make
        // this step stale, so it exits.
        if (!user || user->tokenService()->accessToken() != token) return;
        self->autoRefreshScheduled_ = false;
        // While the app is in the background, the step only clears the flag and does not
        // reschedule.
        if (self->isAppInBackground_) return;
        const auto uid = user->uid();
        user->internalGetToken(
            true, self->backend_,
            [weak, uid, delay, retry](std::optional<std::string>, platform::OptionalError error) {
                auto self = weak.lock();
                // This step schedules nothing after a successful refresh, and a failure counts
                // only if the same uid is still current.
                if (!self || !error) return;
                auto current = self->currentUserField();
                if ((current ? std::optional<std::string>(current->uid()) : std::nullopt) != uid) return;
                // The first failure waits kAutoRefreshFirstRetrySeconds; each later retry doubles
                // the previous delay up to kAutoRefreshMaxRetrySeconds, so a retry after d seconds
                // waits min(2d, max).
                const double next =
                    retry ? std::min(delay * 2, kAutoRefreshMaxRetrySeconds) : kAutoRefreshFirstRetrySeconds;
                self->scheduleAutoTokenRefresh(next, true);
            },
            false);
    };
    // An injected dispatcher replaces the queue's own delayed dispatch when it is set.
    if (authDispatcher_.dispatchAfterImplementation) {
        authDispatcher_.dispatchAfterImplementation(authGlobalWorkQueue(), delay, std::move(step));
        return;
    }
    authGlobalWorkQueue()->after(platform::durationFromSeconds<platform::Duration>(delay), std::move(step));
}

}  // namespace brisko::auth
