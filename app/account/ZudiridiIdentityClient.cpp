// The identity client of the default app behind the app's identity interface.
#include "app/account/ZudiridiIdentityClient.hpp"

#include <arpa/inet.h>

#include <charconv>
#include <cstdlib>
#include <mutex>

#include "app/account/AuthError.hpp"
#include "auth/Auth.hpp"
#include "auth/backend/AuthRequestConfiguration.hpp"
#include "auth/providers/EzevarAuthProvider.hpp"
#include "core/App.hpp"
#include "platform/base/Log.hpp"
#include "platform/base/Text.hpp"
#include "platform/net/URL.hpp"

namespace brisko::app {

namespace {
constexpr const char* kEmulatorLog = "[Companion] identity service emulator: %@";
constexpr const char* kEmulatorRefusedLog =
    "[Companion] %@=\"%@\" is not a host:port address such as 127.0.0.1:9099: it is ignored and the identity "
    "service is used";

// Points a new identity client at a local identity service when the development setting names one.
void applyDevelopmentSettings(const std::shared_ptr<auth::Auth>& client) {
    static std::mutex mutex;
    static std::weak_ptr<auth::Auth> configured;
    std::lock_guard lock(mutex);
    if (configured.lock() == client) return;
    configured = client;
    const char* value = std::getenv(std::string(kIdentityEmulatorHostEnvironmentVariable).c_str());
    if (value && *value) applyIdentityEmulatorSetting(*client, value);
}

bool isHostName(std::string_view host) {
    return !host.empty() &&
           host.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") ==
               std::string_view::npos;
}

// The identity client exists only once the app core has a default app.
std::shared_ptr<auth::Auth> reachableAuth() {
    if (!core::App::isDefaultAppConfigured()) return nullptr;
    auto client = auth::Auth::auth();
    if (client) applyDevelopmentSettings(client);
    return client;
}

class ZudiridiUser : public IdentityUser {
public:
    explicit ZudiridiUser(std::shared_ptr<auth::User> user) : user_(std::move(user)) {}

    std::string uid() const override { return user_->uid(); }
    std::optional<std::string> email() const override { return user_->email(); }
    platform::Task<std::string> getIDToken(bool forcingRefresh) override {
        auto user = user_;
        if (!forcingRefresh) co_return co_await user->getIDToken(false);
        // A forced renewal goes through the token result, as the account service's refresh after a 401 does.
        auto result = co_await user->getIDTokenResult(true);
        if (result.token.empty()) throw platform::ErrorException(AuthError::noIdToken());
        co_return std::move(result.token);
    }

private:
    std::shared_ptr<auth::User> user_;
};
}  // namespace

std::optional<IdentityEmulatorAddress> parseIdentityEmulatorHost(std::string_view text) {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view digits = text.substr(colon + 1);
    std::int64_t port = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port < 1 || port > 65535)
        return std::nullopt;
    std::string urlHost(host);
    if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
        in6_addr v6{};
        if (inet_pton(AF_INET6, std::string(host).c_str(), &v6) != 1) return std::nullopt;
    } else if (!isHostName(host)) {
        return std::nullopt;
    }
    // The identity requests are built on this address: it must make a URL naming exactly this server.
    const auto url = platform::URL::parse("http://" + urlHost + ":" + std::string(digits) + "/");
    if (!url || url->effectivePort() != port) return std::nullopt;
    return IdentityEmulatorAddress{std::string(host), port};
}

void applyIdentityEmulatorSetting(auth::Auth& client, std::string_view text) {
    const auto address = parseIdentityEmulatorHost(text);
    if (!address) {
        platform::logLine(platform::format(kEmulatorRefusedLog, {std::string(kIdentityEmulatorHostEnvironmentVariable),
                                                                 platform::sanitizeUTF8(text)}));
        return;
    }
    // Set on the request configuration at once, before any request is built: the client's useEmulator
    // takes its turn on the work queue, behind the restore at launch and so behind a slow keychain.
    const bool v6 = address->host.find(':') != std::string::npos;
    client.requestConfiguration()->setEmulatorHostAndPort((v6 ? "[" + address->host + "]" : address->host) + ":" +
                                                          std::to_string(address->port));
    platform::logLine(platform::format(kEmulatorLog, {std::string(text)}));
}

std::shared_ptr<IdentityUser> ZudiridiIdentityClient::wrap(const std::shared_ptr<auth::User>& user) {
    if (!user) return nullptr;
    std::lock_guard lock(mutex_);
    if (user != wrappedUser_) {
        wrappedUser_ = user;
        wrapper_ = std::make_shared<ZudiridiUser>(user);
    }
    return wrapper_;
}

std::shared_ptr<IdentityUser> ZudiridiIdentityClient::noteReported(const std::shared_ptr<auth::User>& user) {
    auto wrapped = wrap(user);
    std::lock_guard lock(mutex_);
    reported_ = wrapped;
    return wrapped;
}

bool ZudiridiIdentityClient::isRestored(const std::shared_ptr<auth::Auth>& auth) {
    std::shared_ptr<std::atomic<bool>> done;
    {
        std::lock_guard lock(mutex_);
        if (restore_.auth.lock() == auth) return restore_.done->load();
        restore_ = Restore{auth, std::make_shared<std::atomic<bool>>(false)};
        done = restore_.done;
    }
    // A listener of our own, so that the user the restore reports is known even to a caller without one.
    std::weak_ptr<ZudiridiIdentityClient> weak = weak_from_this();
    auth->addStateDidChangeListener(
        [weak](const std::shared_ptr<auth::Auth>&, const std::shared_ptr<auth::User>& user) {
            if (auto self = weak.lock()) self->noteReported(user);
        });
    auth::Auth::authGlobalWorkQueue()->async([done] { done->store(true); });
    return false;
}

std::shared_ptr<auth::Auth> ZudiridiIdentityClient::reachable() {
    auto auth = reachableAuth();
    if (!auth) return nullptr;
    std::vector<StateListener> waiting;
    {
        std::lock_guard lock(mutex_);
        waiting.swap(waiting_);
    }
    for (auto& listener : waiting) attach(auth, std::move(listener));
    return auth;
}

IdentityClient::ListenerHandle ZudiridiIdentityClient::attach(const std::shared_ptr<auth::Auth>& auth,
                                                              StateListener listener) {
    isRestored(auth);
    std::weak_ptr<ZudiridiIdentityClient> weak = weak_from_this();
    return auth->addStateDidChangeListener(
        [weak, listener = std::move(listener)](const std::shared_ptr<auth::Auth>&,
                                               const std::shared_ptr<auth::User>& user) {
            auto self = weak.lock();
            if (self) listener(self->noteReported(user));
        });
}

std::shared_ptr<IdentityUser> ZudiridiIdentityClient::currentUser() {
    auto auth = reachable();
    if (!auth) return nullptr;
    // The identity client's own read waits for the restore, which may wait for a slow keychain.
    if (isRestored(auth)) return wrap(auth->currentUser());
    std::lock_guard lock(mutex_);
    return reported_;
}

IdentityClient::ListenerHandle ZudiridiIdentityClient::addStateDidChangeListener(StateListener listener) {
    if (auto auth = reachable()) return attach(auth, std::move(listener));
    // Nobody can be signed in before the identity client exists: the listener hears from it once it does.
    std::lock_guard lock(mutex_);
    waiting_.push_back(std::move(listener));
    return 0;
}

platform::Task<void> ZudiridiIdentityClient::signIn(std::string idToken, std::string accessToken) {
    auto auth = reachable();
    // Without the options file there is no identity client to sign in to.
    if (!auth) throw platform::ErrorException(AuthError::missingClientID());
    co_await auth->signIn(auth::EzevarAuthProvider::credential(std::move(idToken), std::move(accessToken)));
    co_return;
}

void ZudiridiIdentityClient::signOut() {
    if (auto auth = reachable()) auth->signOut();
}

}  // namespace brisko::app
