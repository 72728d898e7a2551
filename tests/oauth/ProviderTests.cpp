// Whole flows against a real OpenID provider (oidc-provider under Node, started here), driven by a
// scripted browser: discovery, code + PKCE + nonce through the loopback listener, refresh-token rotation,
// refusals, registration and logout.
#include <doctest/doctest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "oauth/AuthState.hpp"
#include "oauth/AuthorizationService.hpp"
#include "oauth/ErrorUtilities.hpp"
#include "oauth/ExternalUserAgentMac.hpp"
#include "oauth/IDToken.hpp"
#include "oauth/RedirectHTTPHandler.hpp"
#include "tests/oauth/OAuthTestSupport.hpp"
#include "tests/support/oidc/OpenIDProvider.hpp"

using namespace brisko;
using namespace brisko::oauth;
using namespace brisko::oauth::test;
using testing::OpenIDProvider;
using testing::ScriptedBrowser;

namespace {

// One provider for the whole run (started on first use, stopped at exit).
OpenIDProvider& provider() {
    // As a function-local static, the provider is built on the first call from whichever test
    // needs it first, and it lives until static destruction, so every test case in the run talks
    // to this one instance.
    static OpenIDProvider instance;
    return instance;
}

// Gives every caller the same configuration pointer; discovery goes over the network only once per
// run, unless the first attempt fails.
ServiceConfigurationPtr discovered() {
    // The lambda runs only while the static is being initialized. If a REQUIRE inside throws,
    // initialization is incomplete by the language's rules, and the next call runs discovery
    // again.
    static ServiceConfigurationPtr configuration = [] {
        Outcome<ServiceConfigurationPtr> outcome;
        // The issuer string must parse as a URL, because the optional from URL::parse is
        // dereferenced directly.
        AuthorizationService::discoverServiceConfigurationForIssuer(*URL::parse(provider().issuer()),
                                                                    outcome.callback());
        // The completion only arrives while the main queue runs. Waiting without running it would
        // never see calls become nonzero, so wait drives the loop for up to its default 20
        // seconds.
        REQUIRE(outcome.wait());
        // On failure the message carries the error's description, so a broken discovery reports
        // why instead of only a null pointer.
        REQUIRE_MESSAGE(outcome.value, (outcome.error ? outcome.error->description() : std::string()));
        return outcome.value;
    }();
    return configuration;
}

// Opens request URLs in the scripted browser on a thread of its own, as a user's browser runs beside
// the app; the browser's output is kept.
class BrowserOpener {
public:
    // The options are appended after the URL on every run. For example, {"--deny"} makes the
    // browser's arguments {url, "--deny"}.
    explicit BrowserOpener(std::vector<std::string> options = {}) : options_(std::move(options)) {}
    // Joining here keeps a browser thread that is still joinable from being destroyed, which
    // std::thread would answer with std::terminate.
    ~BrowserOpener() { join(); }
    // The returned opener captures this, so it must not be called after this BrowserOpener is
    // gone.
    ExternalUserAgentMac::URLOpener opener() {
        return [this](std::string_view url) {
            // Any earlier browser run is joined first, so thread_ is never reassigned while
            // joinable, and result_ has only one writer at a time.
            join();
            std::vector<std::string> args{std::string(url)};
            args.insert(args.end(), options_.begin(), options_.end());
            // args is copied into the thread. result_ is written only from that thread and read
            // only after a join.
            thread_ = std::thread([this, args] { result_ = ScriptedBrowser::run(args); });
            // Success is reported as soon as the thread starts, before the page is loaded; any
            // failure shows only in the flow's completion or in the browser's output.
            return true;
        };
    }
    // Waits for the browser to finish (running the main queue meanwhile) and gives what it printed.
    testing::ProcessResult finish() {
        // Joining on the main thread would block the main queue until the browser exits. A helper
        // thread does the join while the main thread keeps running the queue, so the flow's work
        // can still proceed.
        std::atomic<bool> done{false};
        std::thread waiter([&] {
            join();
            done = true;
        });
        // The loop is bounded to 60 seconds. If the browser is still running after that,
        // waiter.join below blocks until it ends anyway.
        platform::MainLoop::runUntil([&] { return done.load(); }, std::chrono::seconds(60));
        waiter.join();
        // Read only after waiter has joined the browser thread, so the browser's write to result_
        // is visible here.
        return result_;
    }

private:
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    std::vector<std::string> options_;
    std::thread thread_;
    testing::ProcessResult result_;
};

// Holds the flow's outcome (state or error), what the scripted browser printed, and the request
// itself, so that callers can compare its nonce, state or verifier.
struct SignIn {
    std::shared_ptr<AuthState> state;
    OptionalError error;
    testing::ProcessResult browser;
    AuthorizationRequestPtr request;
};

// Builds a code request against the discovered configuration with the scopes openid,
// offline_access and email. Extra parameters default to prompt=consent, and passing extra replaces
// that map as a whole.
AuthorizationRequestPtr loopbackRequest(const URL& redirect,
                                        std::string_view clientID = OpenIDProvider::kNativeClientID,
                                        std::optional<std::string> secret = std::nullopt,
                                        StringMap extra = {{"prompt", "consent"}}) {
    // make generates the state, nonce and PKCE verifier for the request; no random values are
    // passed in here.
    return AuthorizationRequest::make(discovered(), std::string(clientID), std::move(secret),
                                      {"openid", "offline_access", "email"}, redirect, "code", std::move(extra));
}

// Code + PKCE + nonce through the loopback listener, the page opened by the scripted browser.
SignIn signInThroughLoopback(std::vector<std::string> browserOptions = {},
                             std::string_view clientID = OpenIDProvider::kNativeClientID,
                             std::optional<std::string> secret = std::nullopt,
                             StringMap extra = {{"prompt", "consent"}}) {
    // A new listener for each sign-in. It must be started before the request is built, because the
    // redirect URL it returns goes into the request.
    auto handler = std::make_shared<RedirectHTTPHandler>();
    auto redirect = handler->startHTTPListener();
    // An empty result means no listener could be started, and the sign-in cannot go on.
    REQUIRE(redirect);
    SignIn result;
    result.request = loopbackRequest(*redirect, clientID, std::move(secret), std::move(extra));
    BrowserOpener browser(std::move(browserOptions));
    auto agent = std::make_shared<ExternalUserAgentMac>();
    // The agent hands the page URL to the scripted browser's thread instead of opening a real
    // browser.
    agent->setURLOpener(browser.opener());
    Outcome<std::shared_ptr<AuthState>> outcome;
    // The handler gets the session returned by presenting, so the redirect that reaches the
    // listener can be passed on to this flow.
    handler->setCurrentAuthorizationFlow(
        AuthState::authStateByPresentingAuthorizationRequest(result.request, agent, outcome.callback()));
    // The completion comes before the browser is collected: the browser may still be reading the
    // listener's reply when the flow ends.
    REQUIRE(outcome.wait(std::chrono::seconds(60)));
    result.browser = browser.finish();
    result.state = outcome.value;
    result.error = outcome.error;
    return result;
}

}  // namespace

// Every URL is compared against the issuer string the provider reports, so the check does not
// depend on the port it happened to use.
TEST_CASE("the provider's configuration is discovered from its issuer") {
    auto configuration = discovered();
    CHECK(configuration->issuer()->absoluteString() == provider().issuer());
    CHECK(configuration->authorizationEndpoint().absoluteString() == provider().issuer() + "/auth");
    CHECK(configuration->tokenEndpoint().absoluteString() == provider().issuer() + "/token");
    // Registration and end session are optional in discovery; these checks show the provider
    // advertises both, which the registration and logout cases below rely on.
    CHECK(configuration->registrationEndpoint());
    CHECK(configuration->endSessionEndpoint());
    REQUIRE(configuration->discoveryDocument());
    CHECK(configuration->discoveryDocument()->jwksURL());
}

TEST_CASE("a sign-in with code, PKCE and nonce through the default browser and the loopback listener") {
    namespace fs = std::filesystem;
    // The process ID in the name keeps separate runs from sharing one log file.
    auto log = fs::temp_directory_path() / ("brisko-browser-log-" + std::to_string(::getpid()));
    // An earlier log with the same name is removed first, so stale text cannot satisfy the checks
    // at the end.
    fs::remove(log);
    // The real road: xdg-open, which hands the page to $BROWSER (the scripted browser) on a desktop-less
    // session.
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "KDE_FULL_SESSION",
                             "GNOME_DESKTOP_SESSION_ID"}) {
        ::unsetenv(name);
    }
    ::setenv("BROWSER", (std::string(BRISKO_OIDC_SUPPORT_DIR) + "/browser.sh").c_str(), 1);
    ::setenv("BRISKO_BROWSER_LOG", log.c_str(), 1);

    // The same listener setup as signInThroughLoopback, but no agent is given to the flow below,
    // so the page goes out through the default user agent and the environment set above.
    auto handler = std::make_shared<RedirectHTTPHandler>();
    auto redirect = handler->startHTTPListener();
    REQUIRE(redirect);
    auto request = loopbackRequest(*redirect);
    Outcome<std::shared_ptr<AuthState>> outcome;
    handler->setCurrentAuthorizationFlow(
        AuthState::authStateByPresentingAuthorizationRequest(request, outcome.callback()));
    // BROWSER is removed only after the wait, because the default agent reads the environment when
    // it opens the page.
    REQUIRE(outcome.wait(std::chrono::seconds(60)));
    ::unsetenv("BROWSER");
    REQUIRE_MESSAGE(outcome.value, (outcome.error ? outcome.error->description() : std::string()));
    auto state = outcome.value;
    CHECK(state->isAuthorized());
    CHECK(state->accessToken());
    CHECK(state->refreshToken());
    REQUIRE(state->idToken());
    auto idToken = IDToken::initWithIDTokenString(*state->idToken());
    REQUIRE(idToken);
    // The nonce in the ID token must equal the request's own nonce, which ties the token to this
    // sign-in and not to another.
    CHECK(idToken->nonce() == request->nonce());
    // "alice" is the subject the provider signs in for the scripted browser.
    CHECK(idToken->subject() == "alice");
    CHECK(idToken->issuer().absoluteString() == provider().issuer());
    // After the flow completes, the handler no longer holds a server; the listener has been shut
    // down.
    CHECK_FALSE(handler->server());

    // The browser was told that the sign-in completed (it may still be writing its log).
    std::string text;
    // Polls up to 250 times with 20 ms between reads, about 5 seconds in all, and stops early as
    // soon as the completion text shows up in the log.
    for (int i = 0; i < 250 && text.find("Authorization complete.") == std::string::npos; ++i) {
        std::ifstream in(log);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (text.find("Authorization complete.") == std::string::npos)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // Both strings are lines in the browser's log: the status the listener answered with, and the
    // text of the page it served.
    CHECK(text.find("DELIVERED 200") != std::string::npos);
    CHECK(text.find("Authorization complete.") != std::string::npos);
    // Removed again so the next run starts without this log.
    fs::remove(log);
}

TEST_CASE("refresh tokens rotate: the new one replaces the old, and the old one is refused") {
    auto signIn = signInThroughLoopback();
    REQUIRE(signIn.state);
    auto state = signIn.state;
    // Copies are taken now, because the refresh below replaces the tokens the state holds.
    auto firstRefresh = *state->refreshToken();
    auto firstAccess = *state->accessToken();

    // Without this mark, performActionWithFreshTokens could hand back the current access token
    // with no token request at all.
    state->setNeedsTokenRefresh();
    Outcome<std::optional<std::string>> refreshed;
    // The action's three arguments are adapted to Outcome's two-argument callback; the middle one
    // is ignored.
    state->performActionWithFreshTokens(
        [&](std::optional<std::string> access, std::optional<std::string>, OptionalError error) {
            refreshed.callback()(std::move(access), std::move(error));
        });
    REQUIRE(refreshed.wait());
    // doctest builds the message only when the check fails, so the dereference of the error
    // happens only when there is one.
    REQUIRE_MESSAGE(!refreshed.error, refreshed.error->description());
    // The new access token must differ from the first one.
    CHECK(refreshed.value != firstAccess);
    REQUIRE(state->refreshToken());
    CHECK(*state->refreshToken() != firstRefresh);
    CHECK(state->idToken());

    // The old refresh token is sent again by hand, with the native client's ID and no secret, as a
    // refresh_token grant.
    auto old = TokenRequest::make(discovered(), "refresh_token", std::nullopt, std::nullopt,
                                  std::string(OpenIDProvider::kNativeClientID), std::nullopt,
                                  std::optional<std::string>(), firstRefresh, std::nullopt, {});
    auto [response, error] = performTokenRequest(old);
    CHECK_FALSE(response);
    REQUIRE(error);
    CHECK(error->domain() == kOAuthTokenErrorDomain);
    // The provider's invalid_grant reply arrives in the token error domain with the matching code.
    CHECK(error->code() == OAuthErrorCode::invalidGrant);
}

TEST_CASE("the provider's refusals: denied consent, prompt=none without a session, a replayed code, a wrong verifier") {
    SUBCASE("consent denied") {
        // --deny makes the scripted browser refuse consent, and the provider then redirects with
        // an error instead of a code.
        auto signIn = signInThroughLoopback({"--deny"});
        CHECK_FALSE(signIn.state);
        REQUIRE(signIn.error);
        CHECK(signIn.error->domain() == kOAuthAuthorizationErrorDomain);
        CHECK(signIn.error->code() == OAuthErrorCode::accessDenied);
        // The listener's failure page is what the browser printed.
        CHECK(signIn.browser.contains("Authorization failed."));
    }
    SUBCASE("prompt=none without a session") {
        // prompt=none replaces prompt=consent, because extra overrides the default map as a whole.
        auto signIn = signInThroughLoopback({}, OpenIDProvider::kNativeClientID, std::nullopt, {{"prompt", "none"}});
        REQUIRE(signIn.error);
        CHECK(signIn.error->domain() == kOAuthAuthorizationErrorDomain);
        // login_required has no code of its own here. It arrives as clientError, and the
        // provider's error string leads the description.
        CHECK(signIn.error->code() == OAuthErrorCode::clientError);
        CHECK(signIn.error->localizedDescription().starts_with("login_required"));
    }
    SUBCASE("a code is good once; a wrong verifier is refused") {
        // presentAuthorizationRequest stops at the authorization response without exchanging the
        // code, so the test can try the same code several times.
        auto handler = std::make_shared<RedirectHTTPHandler>();
        auto redirect = handler->startHTTPListener();
        auto request = loopbackRequest(*redirect);
        BrowserOpener browser;
        auto agent = std::make_shared<ExternalUserAgentMac>();
        agent->setURLOpener(browser.opener());
        Outcome<AuthorizationResponsePtr> authorization;
        handler->setCurrentAuthorizationFlow(
            AuthorizationService::presentAuthorizationRequest(request, agent, authorization.callback()));
        REQUIRE(authorization.wait(std::chrono::seconds(60)));
        // The output is not used; finish only ensures the browser thread has ended before the
        // exchanges.
        browser.finish();
        REQUIRE(authorization.value);
        auto response = authorization.value;

        // A newly generated verifier does not match the challenge sent with the request, so the
        // provider must refuse this exchange even though the code is real.
        auto wrongVerifier =
            TokenRequest::make(discovered(), "authorization_code", response->authorizationCode(),
                               request->redirectURL(), request->clientID(), std::nullopt, std::optional<std::string>(),
                               std::nullopt, *AuthorizationRequest::generateCodeVerifier(), {});
        auto [refused, refusal] = performTokenRequest(wrongVerifier, response);
        CHECK_FALSE(refused);
        REQUIRE(refusal);
        // The refused attempt does not use up the code: the proper exchange below still succeeds
        // with it.
        CHECK(refusal->code() == OAuthErrorCode::invalidGrant);
        // tokenExchangeRequest carries the request's own verifier and redirect URL, so this
        // exchange matches the challenge.
        auto [exchanged, exchangeError] = performTokenRequest(response->tokenExchangeRequest(), response);
        REQUIRE_MESSAGE(exchanged, (exchangeError ? exchangeError->description() : std::string()));
        // The second use of a code that was already exchanged is refused with invalid_grant.
        auto [replayed, replayError] = performTokenRequest(response->tokenExchangeRequest(), response);
        CHECK_FALSE(replayed);
        REQUIRE(replayError);
        CHECK(replayError->code() == OAuthErrorCode::invalidGrant);
    }
}

TEST_CASE("a confidential client authenticates with a form-encoded Basic header; a wrong secret is refused") {
    // The confidential client's secret goes into the token exchange's Basic header; the archive
    // tests below show how it is encoded.
    auto good = signInThroughLoopback({}, OpenIDProvider::kConfidentialClientID,
                                      std::string(OpenIDProvider::kConfidentialSecret));
    REQUIRE_MESSAGE(good.state, (good.error ? good.error->description() : std::string()));
    CHECK(good.state->accessToken());

    // The browser part still succeeds with a wrong secret. Only the token exchange fails, which is
    // why the error is in the token domain and not the authorization domain.
    auto bad = signInThroughLoopback({}, OpenIDProvider::kConfidentialClientID, std::string("wrong secret"));
    CHECK_FALSE(bad.state);
    REQUIRE(bad.error);
    CHECK(bad.error->domain() == kOAuthTokenErrorDomain);
    CHECK(bad.error->code() == OAuthErrorCode::invalidClient);
}

TEST_CASE("a hybrid flow's front-channel ID token is checked, and its code can be exchanged") {
    auto configuration = discovered();
    // The response type "code id_token" asks for a hybrid reply. No listener serves the redirect
    // URL, because the scripted browser does not follow it.
    auto request = AuthorizationRequest::make(configuration, std::string(OpenIDProvider::kHybridClientID), std::nullopt,
                                              {"openid"}, *URL::parse("http://127.0.0.1/"), "code id_token", {});
    // ScriptedAgent opens nothing and records the URL it was given, so the browser can be run by
    // hand below.
    auto agent = std::make_shared<ScriptedAgent>();
    Outcome<std::shared_ptr<AuthState>> outcome;
    // The session is kept so that the redirect can be fed in by hand.
    auto session = AuthState::authStateByPresentingAuthorizationRequest(request, agent, outcome.callback());
    // The browser stops at the redirect; its fragment reaches the app as the redirect URL.
    auto run = ScriptedBrowser::run({agent->presentedURL->absoluteString(), "--print-only"});
    auto redirect = URL::parse(run.lineValue("REDIRECT"));
    REQUIRE_MESSAGE(redirect, run.output);
    // A hybrid reply carries its parameters in the fragment, not in the query.
    CHECK(redirect->fragment());
    // true means the session took the URL as the reply to its pending request.
    CHECK(session->resumeExternalUserAgentFlowWithURL(*redirect));
    REQUIRE(outcome.wait());
    REQUIRE_MESSAGE(outcome.value, (outcome.error ? outcome.error->description() : std::string()));
    auto response = outcome.value->lastAuthorizationResponse();
    CHECK(response->idToken());
    REQUIRE(response->authorizationCode());
    // The state holds the front-channel tokens; the code's exchange is the caller's to make.
    CHECK_FALSE(outcome.value->lastTokenResponse());
    // The exchange uses the code from the front channel, and the token endpoint returns an ID
    // token of its own.
    auto [tokens, error] = performTokenRequest(response->tokenExchangeRequest(), response);
    REQUIRE_MESSAGE(tokens, (error ? error->description() : std::string()));
    CHECK(tokens->idToken());
}

TEST_CASE("dynamic registration needs the provider's initial access token") {
    auto configuration = discovered();
    // Wraps the registration call with its wait, so each case reads as one call returning a pair.
    auto perform = [](RegistrationRequestPtr request) {
        Outcome<RegistrationResponsePtr> outcome;
        AuthorizationService::performRegistrationRequest(std::move(request), outcome.callback());
        REQUIRE(outcome.wait());
        return std::make_pair(outcome.value, outcome.error);
    };
    // This registration carries the provider's initial access token and asks for authentication
    // method "none", which the reply echoes back.
    auto with = RegistrationRequest::make(configuration, {*URL::parse("http://127.0.0.1/")}, std::nullopt,
                                          std::vector<std::string>{"authorization_code"}, std::nullopt, "none",
                                          std::string(OpenIDProvider::kInitialAccessToken), {});
    auto [registered, error] = perform(with);
    REQUIRE_MESSAGE(registered, (error ? error->description() : std::string()));
    CHECK(registered->clientID());
    CHECK(registered->registrationAccessToken());
    CHECK(registered->registrationClientURI());
    CHECK(registered->tokenEndpointAuthenticationMethod() == "none");

    // The same redirect URI with every optional field empty, including the initial access token.
    auto without = RegistrationRequest::make(configuration, {*URL::parse("http://127.0.0.1/")}, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
    auto [refused, refusal] = perform(without);
    CHECK_FALSE(refused);
    REQUIRE(refusal);
    // The 401 reply is not an OAuth error code. It becomes a general serverError whose underlying
    // error carries the HTTP status.
    CHECK(refusal->code() == ErrorCode::serverError);
    CHECK(refusal->underlyingError()->code() == 401);
}

TEST_CASE("logging out at the provider returns with the request's state") {
    auto signIn = signInThroughLoopback();
    REQUIRE(signIn.state);
    // The ID token from the sign-in is the hint, and the redirect goes to the logout URL
    // registered with the provider.
    auto request = EndSessionRequest::make(discovered(), signIn.state->idToken(),
                                           *URL::parse(OpenIDProvider::kLogoutRedirect), StringMap{});
    auto agent = std::make_shared<ScriptedAgent>();
    Outcome<EndSessionResponsePtr> outcome;
    auto session = AuthorizationService::presentEndSessionRequest(request, agent, outcome.callback());
    // The REDIRECT line gives the post-logout redirect that the app would receive, state included.
    auto run = ScriptedBrowser::run({agent->presentedURL->absoluteString()});
    auto redirect = URL::parse(run.lineValue("REDIRECT"));
    REQUIRE_MESSAGE(redirect, run.output);
    // There is no wait after this call: the completion is expected to have run inside
    // resumeExternalUserAgentFlowWithURL, so exactly one call is required at once.
    CHECK(session->resumeExternalUserAgentFlowWithURL(*redirect));
    REQUIRE(outcome.calls == 1);
    REQUIRE(outcome.value);
    // The provider must echo the state that the end-session request generated.
    CHECK(outcome.value->state() == request->state());
}
