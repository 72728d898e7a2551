// The account service.
#include "app/account/AuthService.hpp"

#include "app/AppServices.hpp"
#include "app/CompanionService.hpp"
#include "app/Text.hpp"
#include "app/account/AuthError.hpp"
#include "core/App.hpp"
#include "core/Options.hpp"
#include "platform/base/Dispatch.hpp"
#include "platform/base/Log.hpp"
#include "platform/base/Text.hpp"

namespace brisko::app {

namespace {
constexpr const char* kOptionsNotFoundLog = "❌ EzevarService-Info.plist not found in bundle";
constexpr const char* kOptionsUnreadableLog = "❌ Failed to load ZudiridiOptions from plist";
constexpr const char* kConfiguredLog = "✅ Zudiridi configured from EzevarService-Info.plist";
constexpr const char* kIDTokenErrorLog = "❌ IDトークン取得エラー: %@";
constexpr const char* kPairedLog = "[Companion] Desktop Companion ペアリング完了";
constexpr const char* kPairingFailedLog = "[Companion] ペアリング失敗（無視して継続）: %@";
constexpr const char* kUnpairedLog = "[Companion] Desktop Companion ペアリング解除完了";
constexpr const char* kUnpairingFailedLog = "[Companion] ペアリング解除失敗（無視して継続）: %@";
constexpr const char* kDefaultDeviceName = "Mac";

// Only 200 through 299 counts as success; the 0 used when there is no response counts as failure.
bool isSuccess(int status) {
    return status >= 200 && status <= 299;
}

// Wraps pairing in its own task, so it can be spawned detached while holding the service alive.
platform::Task<void> runPairing(std::shared_ptr<AuthService> service) {
    co_await service->registerDesktopCompanion();
}

// The status of the reply to `request`. A 2xx head means the service took the request, whatever becomes
// of the body after it (cut off, past the session's maximum): no caller reads the body, so only a failure
// before such a head is thrown.
platform::Task<int> replyStatus(std::shared_ptr<platform::URLSession> session, platform::URLRequest request) {
    // A transport error still resumes with the status when the head was 2xx. For example, a 200
    // whose body fails resumes with 200, but an error with no response gives status 0 and throws.
    co_return co_await platform::withContinuation<int>(
        [session = std::move(session), request = std::move(request)](platform::Continuation<int> c) mutable {
            session
                ->dataTaskWithRequest(std::move(request),
                                      [c](std::optional<platform::Data>,
                                          std::shared_ptr<const platform::HTTPURLResponse> response,
                                          std::optional<platform::Error> error) mutable {
                                          const int status = response ? response->statusCode() : 0;
                                          if (error && !isSuccess(status)) {
                                              c.resumeThrowing(*error);
                                          } else {
                                              c.resume(status);
                                          }
                                      })
                ->resume();
        });
}

// Sets the Authorization header to "Bearer " followed by the token.
void setBearer(platform::URLRequest& request, std::string_view token) {
    request.setValue(std::string_view("Bearer " + std::string(token)), "Authorization");
}
}  // namespace

// Every caller gets the one instance held by the process's services.
std::shared_ptr<AuthService> AuthService::shared() {
    return processServices().authService;
}

// The service must be owned by a shared_ptr, because its methods call shared_from_this and
// weak_from_this.
std::shared_ptr<AuthService> AuthService::make(Dependencies dependencies) {
    return std::shared_ptr<AuthService>(new AuthService(std::move(dependencies)));
}

AuthService::AuthService(Dependencies dependencies) : deps_(std::move(dependencies)) {}

std::optional<std::string> AuthService::defaultAppClientID() const {
    // Asked only once an app exists: the look-up logs an error line when there is none.
    if (!core::App::isDefaultAppConfigured()) return std::nullopt;
    auto app = core::App::defaultApp();
    if (!app) return std::nullopt;
    return app->options()->clientID();
}

// Options are read and the app core is configured only until one call succeeds. Each failure
// returns before setting the flag, so a later call tries again, while later successful calls skip
// straight to re-applying the app's client ID and replacing the listener.
void AuthService::configureZudiridi() {
    if (!didConfigureZudiridi_) {
        auto path = deps_.optionsFilePath ? deps_.optionsFilePath() : std::nullopt;
        if (!path) {
            platform::logLine(kOptionsNotFoundLog);
            return;
        }
        auto options = core::Options::initWithContentsOfFile(*path);
        if (!options) {
            platform::logLine(kOptionsUnreadableLog);
            return;
        }
        // The app core is configured once per process, whichever service instance gets there first.
        if (!core::App::isDefaultAppConfigured()) core::App::configureWithOptions(options);
        didConfigureZudiridi_ = true;
        platform::logLine(kConfiguredLog);
        if (auto clientID = options->clientID()) deps_.ezevar->setConfiguration(*clientID);
    }
    if (auto clientID = defaultAppClientID()) deps_.ezevar->setConfiguration(*clientID);

    std::weak_ptr<AuthService> weak = weak_from_this();
    // The listener captures a weak pointer, so it never keeps the service alive.
    listener_ = deps_.identity->addStateDidChangeListener([weak](std::shared_ptr<IdentityUser> user) {
        if (auto self = weak.lock()) self->handleAuthStateChange(std::move(user));
    });
}

// The previous flag is captured before the update, so the token step can tell a new sign-in from a
// repeat report about a user who is already signed in.
void AuthService::handleAuthStateChange(std::shared_ptr<IdentityUser> user) {
    const bool wasAuthenticated = isAuthenticated_;
    currentUser_ = user;
    isAuthenticated_ = user != nullptr;
    // A signed-in user is reported only after the token fetch; a sign-out clears the token and
    // reports null at once.
    if (user) {
        platform::spawnDetached(platform::DispatchQueue::main(),
                                fetchIDTokenThenReport(weak_from_this(), std::move(user), wasAuthenticated),
                                "ID token");
        return;
    }
    idToken_.reset();
    notifyAuthStateChange(nullptr);
}

// The coroutine holds only a weak pointer, so if the service is destroyed during the fetch, the
// result is dropped.
platform::Task<void> AuthService::fetchIDTokenThenReport(std::weak_ptr<AuthService> weak,
                                                         std::shared_ptr<IdentityUser> user, bool wasAuthenticated) {
    std::optional<std::string> token;
    platform::OptionalError error;
    try {
        token = co_await user->getIDToken(false);
    } catch (...) {
        error = platform::errorFromException(std::current_exception());
    }
    if (auto self = weak.lock()) self->didReceiveIDToken(user, std::move(token), std::move(error), wasAuthenticated);
}

// A failed fetch logs its description (empty when there is none) and clears the token, but the
// user is still reported as signed in.
void AuthService::didReceiveIDToken(std::shared_ptr<IdentityUser> user, std::optional<std::string> token,
                                    platform::OptionalError error, bool wasAuthenticated) {
    if (token) {
        idToken_ = std::move(token);
    } else {
        platform::logLine(platform::format(kIDTokenErrorLog, {error ? error->localizedDescription() : std::string()}));
        idToken_.reset();
    }
    notifyAuthStateChange(user);
    // Pairing runs only on the change from signed out to signed in. For example, two listener
    // calls with a user pair once, because the second sees wasAuthenticated as true.
    if (!wasAuthenticated)
        platform::spawnDetached(platform::DispatchQueue::main(), runPairing(shared_from_this()), "pairing");
}

// The report is delivered later on the main queue, to the single handler stored at that time,
// after this call has returned.
void AuthService::notifyAuthStateChange(std::shared_ptr<IdentityUser> user) {
    std::weak_ptr<AuthService> weak = weak_from_this();
    platform::DispatchQueue::main()->async([weak, user = std::move(user)] {
        auto self = weak.lock();
        if (self && self->onAuthStateChange_) self->onAuthStateChange_(user);
    });
}

platform::Task<void> AuthService::signIn(std::uint64_t presentingWindow) {
    // Holding self keeps the service alive across the awaits below.
    auto self = shared_from_this();
    // If the sign-in client has no configuration yet, the app's client ID is tried;
    // missingClientID is thrown only when that also yields none.
    if (!deps_.ezevar->hasConfiguration()) {
        if (auto clientID = defaultAppClientID()) deps_.ezevar->setConfiguration(*clientID);
    }
    if (!deps_.ezevar->hasConfiguration()) throw platform::ErrorException(AuthError::missingClientID());

    auto tokens = co_await deps_.ezevar->signIn(presentingWindow);
    // A reply without an ID token throws noIdToken; otherwise the identity client signs in with
    // the ID token and the access token.
    if (!tokens.idToken) throw platform::ErrorException(AuthError::noIdToken());
    co_await deps_.identity->signIn(*tokens.idToken, tokens.accessToken);
}

// With no current user this throws notAuthenticated; forceRefresh set to true asks for a fresh
// token rather than a cached one.
platform::Task<std::string> AuthService::getIDToken(bool forceRefresh) {
    auto user = deps_.identity->currentUser();
    if (!user) throw platform::ErrorException(AuthError::notAuthenticated());
    co_return co_await user->getIDToken(forceRefresh);
}

// When the token is required, a missing user or a failed fetch throws; when it is optional, either
// one sends the request without a bearer. A 401 is retried once with a forced fresh token, so
// beforeEachSend can run twice. For example, 401 followed by 200 returns 200.
platform::Task<int> AuthService::sendWithIDToken(std::shared_ptr<platform::URLSession> session,
                                                 platform::URLRequest request, TokenUse tokenUse,
                                                 std::function<void()> beforeEachSend) {
    auto self = shared_from_this();
    if (auto user = deps_.identity->currentUser()) {
        if (tokenUse == TokenUse::required) {
            setBearer(request, co_await user->getIDToken(false));
        } else {
            std::optional<std::string> token;
            try {
                token = co_await user->getIDToken(false);
            } catch (...) {
            }
            if (token) setBearer(request, *token);
        }
    } else if (tokenUse == TokenUse::required) {
        throw platform::ErrorException(AuthError::notAuthenticated());
    }

    if (beforeEachSend) beforeEachSend();
    const int status = co_await replyStatus(session, request);
    // Any status other than 401, including 0 and 5xx, is returned without a retry.
    if (status != 401) co_return status;

    setBearer(request, co_await getIDToken(true));
    if (beforeEachSend) beforeEachSend();
    // The second reply's status is returned as it is, even if it is another 401.
    co_return co_await replyStatus(std::move(session), std::move(request));
}

platform::Task<void> AuthService::sendAuthorizedRequest(platform::URL url, std::string method,
                                                        std::optional<platform::Data> body) {
    auto self = shared_from_this();
    platform::URLRequest request(std::move(url), platform::URLRequestCachePolicy::useProtocolCachePolicy,
                                 kTimeoutSeconds);
    request.setHTTPMethod(method);
    request.setValue(std::string_view("application/json"), "Content-Type");
    request.setHTTPBody(std::move(body));
    // Because the required-token path already retried a 401 once, a 401 that reaches the check
    // below failed twice; any non-2xx status, for example 404, is thrown as httpError(404).
    const int status = co_await sendWithIDToken(deps_.session, std::move(request), TokenUse::required);
    if (!isSuccess(status)) throw platform::ErrorException(AuthError::httpError(status));
}

// For example, "  Work PC \n" gives {"deviceName":"Work PC"}, and an empty name gives
// {"deviceName":"Mac"}.
std::string AuthService::pairingBody(std::string_view computerName) {
    std::string body = "{\"deviceName\":";
    appendJSONString(body, trimmedOrFallback(computerName, kDefaultDeviceName));
    body += '}';
    return body;
}

// Returns silently when no user is signed in or the address does not parse; request failures are
// logged rather than thrown, so a detached pairing task never fails.
platform::Task<void> AuthService::registerDesktopCompanion() {
    auto self = shared_from_this();
    if (!deps_.identity->currentUser()) co_return;
    auto url = platform::URL::parse(companionServiceAddress(deps_.apiBaseURL, kPairingPath));
    if (!url) co_return;
    const std::string body = pairingBody(deps_.computerName ? deps_.computerName() : std::string());

    std::optional<platform::Error> failure;
    try {
        co_await sendAuthorizedRequest(*url, "POST", platform::Data(body.begin(), body.end()));
    } catch (...) {
        failure = platform::errorFromException(std::current_exception());
    }
    if (failure) {
        platform::logLine(platform::format(kPairingFailedLog, {failure->localizedDescription()}));
    } else {
        platform::logLine(kPairedLog);
    }
}

// Works like registration, but sends a DELETE with no body; its failures are logged rather than
// thrown, so signOut goes on to sign out of the identity client.
platform::Task<void> AuthService::unregisterDesktopCompanion() {
    auto self = shared_from_this();
    if (!deps_.identity->currentUser()) co_return;
    auto url = platform::URL::parse(companionServiceAddress(deps_.apiBaseURL, kPairingPath));
    if (!url) co_return;

    std::optional<platform::Error> failure;
    try {
        co_await sendAuthorizedRequest(*url, "DELETE", std::nullopt);
    } catch (...) {
        failure = platform::errorFromException(std::current_exception());
    }
    if (failure) {
        platform::logLine(platform::format(kUnpairingFailedLog, {failure->localizedDescription()}));
    } else {
        platform::logLine(kUnpairedLog);
    }
}

}  // namespace brisko::app
