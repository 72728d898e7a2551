// The account service: configures the app core and the Ezevar sign-in layer at launch, signs in (Ezevar,
// then Zudiridi), follows the signed-in user, pairs this machine with the companion service on each
// passage from signed out to signed in, unpairs it on request, hands out ID tokens and owns the road of
// every authorised call to the companion service (token, send, one retry after a 401). Main thread only.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/account/EzevarSignInClient.hpp"
#include "app/account/IdentityClient.hpp"
#include "platform/base/Async.hpp"
#include "platform/net/URLSession.hpp"

namespace brisko::app {

class AuthService : public std::enable_shared_from_this<AuthService> {
public:
    using StateChangeHandler = std::function<void(std::shared_ptr<IdentityUser>)>;

    static constexpr std::string_view kPairingPath = "/api/user/desktop-companion";
    static constexpr double kTimeoutSeconds = 60;

    struct Dependencies {
        std::shared_ptr<IdentityClient> identity;
        std::shared_ptr<EzevarSignInClient> ezevar;
        std::shared_ptr<platform::URLSession> session;
        std::string apiBaseURL;
        // The path of "EzevarService-Info.plist" among the app's resources, none when it is missing.
        std::function<std::optional<std::string>()> optionsFilePath;
        // The computer's name as the system gives it (may be empty).
        std::function<std::string()> computerName;
    };

    // How a send takes the signed-in user's ID token: required (no user, or a token error, fails the send)
    // or best effort (the request then goes without "Authorization").
    enum class TokenUse { required, bestEffort };

    // The account service of the process (see AppServices).
    static std::shared_ptr<AuthService> shared();
    static std::shared_ptr<AuthService> make(Dependencies dependencies);

    // Configures the app core from the options file (once per process), the Ezevar client ID, and the
    // identity-state listener.
    void configureZudiridi();
    // Ezevar's interactive sign-in over the window (native id), then the Zudiridi sign-in. The new user
    // arrives through the listener.
    platform::Task<void> signIn(std::uint64_t presentingWindow);
    platform::Task<std::string> getIDToken(bool forceRefresh);
    platform::Task<void> registerDesktopCompanion();
    platform::Task<void> unregisterDesktopCompanion();
    // The one road of an authorised call: the user's ID token as "Authorization", the send, and after a
    // 401 one forced refresh (its error passed on) and one resend of the same request. Returns the final
    // reply's status for the caller's own policy; throws the transport's or the token's error, or what
    // `beforeEachSend` throws (it runs right before each send, so a caller can still call it off). A 2xx
    // head counts whatever becomes of the body: no caller reads it.
    platform::Task<int> sendWithIDToken(std::shared_ptr<platform::URLSession> session, platform::URLRequest request,
                                        TokenUse tokenUse, std::function<void()> beforeEachSend = {});
    // A JSON request to the companion service through sendWithIDToken with a required token; a final
    // status outside 2xx throws AuthError's httpError.
    platform::Task<void> sendAuthorizedRequest(platform::URL url, std::string method,
                                               std::optional<platform::Data> body);

    const std::shared_ptr<IdentityUser>& currentUser() const { return currentUser_; }
    bool isAuthenticated() const { return isAuthenticated_; }
    const std::optional<std::string>& idToken() const { return idToken_; }
    bool didConfigureZudiridi() const { return didConfigureZudiridi_; }
    const std::string& apiBaseURL() const { return deps_.apiBaseURL; }
    const std::shared_ptr<IdentityClient>& identity() const { return deps_.identity; }
    const std::shared_ptr<EzevarSignInClient>& ezevar() const { return deps_.ezevar; }

    // The one subscriber to state changes (the view model); called asynchronously on the main queue.
    void setOnAuthStateChange(StateChangeHandler handler) { onAuthStateChange_ = std::move(handler); }

    // The pairing request's body: {"deviceName": the trimmed computer name, or "Mac" when empty}.
    static std::string pairingBody(std::string_view computerName);

private:
    explicit AuthService(Dependencies dependencies);
    void handleAuthStateChange(std::shared_ptr<IdentityUser> user);
    static platform::Task<void> fetchIDTokenThenReport(std::weak_ptr<AuthService> weak,
                                                       std::shared_ptr<IdentityUser> user, bool wasAuthenticated);
    void didReceiveIDToken(std::shared_ptr<IdentityUser> user, std::optional<std::string> token,
                           platform::OptionalError error, bool wasAuthenticated);
    void notifyAuthStateChange(std::shared_ptr<IdentityUser> user);
    std::optional<std::string> defaultAppClientID() const;

    Dependencies deps_;
    std::shared_ptr<IdentityUser> currentUser_;
    bool isAuthenticated_ = false;
    std::optional<std::string> idToken_;
    StateChangeHandler onAuthStateChange_;
    std::optional<IdentityClient::ListenerHandle> listener_;
    bool didConfigureZudiridi_ = false;
};

}  // namespace brisko::app
