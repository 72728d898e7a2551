// The identity client of the default Zudiridi app, as the app uses it. Until the app core has a default
// app (no options file), nobody is signed in and sign-in fails with missingClientID, rather than
// reaching an identity client that does not exist. Listeners added before then wait here and are attached
// the first time the identity client is reached once it exists (the account service reaches it as it
// configures the app core), so they hear every user from the restore on. Reading the user never waits for
// the keychain: until the identity client has restored the stored user, it is the one the client's
// listeners last reported.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/account/IdentityClient.hpp"

namespace brisko::auth {
class Auth;
class User;
}  // namespace brisko::auth

namespace brisko::app {

// A development setting: "127.0.0.1:PORT" points the identity client at a local identity service.
inline constexpr std::string_view kIdentityEmulatorHostEnvironmentVariable = "BRISKO_IDENTITY_EMULATOR_HOST";

// Where the setting points: a host name, an IPv4 address or a bracketed IPv6 one ("[::1]:9099", whose
// host is "::1"), and a port from 1 to 65535. Nothing for any other text: an address the identity
// requests could not be built on.
struct IdentityEmulatorAddress {
    std::string host;
    std::int64_t port = 0;
};
std::optional<IdentityEmulatorAddress> parseIdentityEmulatorHost(std::string_view text);
// Points the identity client at the address the setting's text names; text that names none is logged,
// with the setting's name, and leaves the client as it was.
void applyIdentityEmulatorSetting(auth::Auth& client, std::string_view text);

class ZudiridiIdentityClient : public IdentityClient, public std::enable_shared_from_this<ZudiridiIdentityClient> {
public:
    std::shared_ptr<IdentityUser> currentUser() override;
    ListenerHandle addStateDidChangeListener(StateListener listener) override;
    platform::Task<void> signIn(std::string idToken, std::string accessToken) override;
    void signOut() override;

private:
    // Whether `auth` has run its start-up restore, as far as this client has seen.
    struct Restore {
        std::weak_ptr<auth::Auth> auth;
        std::shared_ptr<std::atomic<bool>> done;
    };

    // The identity client when it exists, with the listeners that waited for it attached first.
    std::shared_ptr<auth::Auth> reachable();
    ListenerHandle attach(const std::shared_ptr<auth::Auth>& auth, StateListener listener);
    // One wrapper per identity-client user, so the same user compares equal across reports.
    std::shared_ptr<IdentityUser> wrap(const std::shared_ptr<auth::User>& user);
    // Notes a user the identity client reported to a listener.
    std::shared_ptr<IdentityUser> noteReported(const std::shared_ptr<auth::User>& user);
    // Learns once per identity client when its restore has run: the restore is the first work of its
    // queue, so the next work there runs after it. Returns whether it has.
    bool isRestored(const std::shared_ptr<auth::Auth>& auth);

    std::mutex mutex_;
    std::shared_ptr<auth::User> wrappedUser_;
    std::shared_ptr<IdentityUser> wrapper_;
    std::shared_ptr<IdentityUser> reported_;
    Restore restore_;
    // Listeners added while there was no identity client.
    std::vector<StateListener> waiting_;
};

}  // namespace brisko::app
