// Token, discovery and registration exchanges, the ID-token checks and the flows' entry points.
#include "oauth/AuthorizationService.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <nlohmann/json.hpp>

#include "oauth/ErrorUtilities.hpp"
#include "oauth/ExternalUserAgentMac.hpp"
#include "oauth/IDToken.hpp"
#include "oauth/ScopeUtilities.hpp"
#include "oauth/internal/IDTokenValidation.hpp"
#include "oauth/internal/JSONDocument.hpp"
#include "oauth/internal/ReplyReading.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/Text.hpp"

namespace brisko::oauth {
namespace {

constexpr std::string_view kOpenIDScope = "openid";

// Hands a result to the caller on the main queue, always asynchronously.
template <class F> void onMain(F&& f) {
    platform::DispatchQueue::main()->async(std::forward<F>(f));
}

// A reply body as JSON: the parsed value (an object as a dictionary), or the parse error.
struct ParsedJSON {
    // Empty when parsing failed; when set, the dictionary() view of this value is what callers
    // move out of or test for an object.
    std::optional<Value> value;
    OptionalError error;
};
// A missing body is parsed as zero bytes, so it fails or succeeds exactly as an empty body would;
// a parse failure becomes an error in the platform's Cocoa error domain carrying the parser's
// message, and no exception leaves this function.
ParsedJSON parseJSON(const std::optional<Data>& data) {
    try {
        const Data empty;
        return {detail::parseJSONValue(data ? *data : empty), std::nullopt};
    } catch (const nlohmann::json::exception& e) {
        return {std::nullopt,
                Error(std::string(platform::kCocoaErrorDomain), 3840,
                      Dictionary{{std::string(platform::kLocalizedDescriptionKey), std::string(e.what())}})};
    }
}

// The JSON object of an error body, when the body is one with an "error" member.
std::optional<Dictionary> OAuthErrorBody(const std::optional<Data>& data) {
    // Anything that is not a JSON object with an "error" key gives nullopt: invalid JSON, an
    // array, or an object without that key. The caller then reports a plain HTTP failure instead.
    auto parsed = parseJSON(data);
    auto* body = parsed.value ? parsed.value->dictionary() : nullptr;
    if (!body || !body->contains("error")) return std::nullopt;
    // The dictionary is moved out of the local parse result, which is discarded right after.
    return std::move(*body);
}

// A null authorization response, or a request without a scope, counts as not asking for OpenID.
// The scope string is split by ScopeUtilities, and only an exact "openid" entry matches.
bool requestsOpenID(const AuthorizationResponsePtr& response) {
    if (!response || !response->request()->scope()) return false;
    auto scopes = ScopeUtilities::scopesArrayWithString(*response->request()->scope());
    return std::find(scopes.begin(), scopes.end(), kOpenIDScope) != scopes.end();
}

// Every ID-token check failure shares this one error code and differs only in its description.
Error idTokenCheckFailed(std::string description) {
    return ErrorUtilities::errorWithCode(ErrorCode::IDTokenFailedValidationError, std::nullopt, std::move(description));
}

Error tokenResponseInvalid() {
    return ErrorUtilities::errorWithCode(ErrorCode::tokenResponseConstructionError, std::nullopt,
                                         std::string("Token response invalid."));
}

// A host that names this machine: plain http to it never crosses a network.
bool isLoopbackHost(const std::optional<std::string>& host) {
    // A missing host is never loopback, so plain http without a host is rejected.
    if (!host) return false;
    if (platform::equalsIgnoringASCIICase(*host, "localhost")) return true;
    in_addr v4{};
    in6_addr v6{};
    if (::inet_pton(AF_INET, host->c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    return ::inet_pton(AF_INET6, host->c_str(), &v6) == 1 && IN6_IS_ADDR_LOOPBACK(&v6);
}

Error invalidDocument(std::string description) {
    return ErrorUtilities::errorWithCode(ErrorCode::invalidDiscoveryDocument, std::nullopt, std::move(description));
}

// What makes a well-formed document unfit to be trusted (OpenID Connect Discovery 1.0, section 4.3): an
// issuer other than the one asked for, whose ID tokens the configuration would then accept, or an
// endpoint the client would send codes, tokens or the user to that is not https (plain http only on
// this machine).
OptionalError trustworthinessError(const ServiceDiscovery& discovery, const std::vector<std::string>& expectedIssuers) {
    const Dictionary& document = discovery.discoveryDictionary();
    // With no expected issuers the issuer is not checked at all, which is what a discovery URL
    // outside the standard path produces.
    if (!expectedIssuers.empty()) {
        const auto* issuer = document.at("issuer").string();
        if (!issuer || std::find(expectedIssuers.begin(), expectedIssuers.end(), *issuer) == expectedIssuers.end()) {
            // Only the first expected issuer appears in the message, even when the list holds both
            // the slash and no-slash forms.
            return invalidDocument(
                platform::format("Issuer mismatch: the document is for %@, not for %@",
                                 {issuer ? *issuer : std::string("(null)"), expectedIssuers.front()}));
        }
    }
    // Every key ending in "_endpoint", plus "jwks_uri", is checked, including keys this client
    // never uses. The first insecure one stops the loop, and its key name is reported.
    for (const auto& [name, value] : document) {
        if (!name.ends_with("_endpoint") && name != "jwks_uri") continue;
        const auto* text = value.string();
        auto endpoint = text ? URL::parse(*text) : std::nullopt;
        // A value that is not a string, or that does not parse as a URL, is as insecure as an http
        // URL. For example, an https endpoint passes, http to localhost passes, and http to any
        // non-loopback host fails.
        bool secure =
            endpoint &&
            (platform::equalsIgnoringASCIICase(endpoint->scheme(), "https") ||
             (platform::equalsIgnoringASCIICase(endpoint->scheme(), "http") && isLoopbackHost(endpoint->host())));
        if (!secure) return invalidDocument(platform::format("Insecure URL: %@", {name}));
    }
    return std::nullopt;
}

}  // namespace

namespace detail {

std::pair<TokenResponsePtr, OptionalError> tokenResult(const TokenRequestPtr& request,
                                                       const AuthorizationResponsePtr& authorizationResponse,
                                                       const std::optional<Data>& data,
                                                       const std::shared_ptr<const platform::HTTPURLResponse>& http,
                                                       const OptionalError& transportError) {
    // This URL appears only in the error messages below.
    const std::string& url = request->tokenRequestURL().absoluteString();
    // Failures are tested from the transport outward. First comes the transport error or a missing
    // HTTP response, then the status code, then the JSON, then the OAuth error member, then the
    // access token, and finally the ID token. Each step returns the first failure it finds. A
    // missing response with no transport error is given a fixed URL-domain error as its cause.
    if (transportError || !http) {
        auto cause = transportError ? *transportError : Error(std::string(platform::kURLErrorDomain), -1011);
        return {nullptr,
                ErrorUtilities::errorWithCode(ErrorCode::networkError, cause,
                                              platform::format("Connection error making token request to '%@': %@.",
                                                               {url, cause.localizedDescription()}))};
    }
    // Only 200 is success here. A 4xx whose body is an OAuth error object becomes a token-domain
    // OAuth error that wraps the HTTP error. For example, 401 with an "error" body becomes an
    // OAuth error, while 500 with the same body becomes a serverError. Any redirect reply also
    // lands here, because the client's session does not follow it.
    if (http->statusCode() != 200) {
        Error httpError = ErrorUtilities::HTTPErrorWithHTTPResponse(*http, data ? &*data : nullptr);
        if (http->statusCode() >= 400 && http->statusCode() < 500) {
            if (auto body = OAuthErrorBody(data)) {
                return {nullptr, ErrorUtilities::OAuthErrorWithDomain(kOAuthTokenErrorDomain, body, httpError)};
            }
        }
        return {nullptr, ErrorUtilities::errorWithCode(
                             ErrorCode::serverError, httpError,
                             platform::format("Non-200 HTTP response (%d) making token request to '%@'.",
                                              {http->statusCode(), url}))};
    }
    auto parsed = parseJSON(data);
    if (parsed.error) {
        return {nullptr, ErrorUtilities::errorWithCode(ErrorCode::JSONDeserializationError, parsed.error,
                                                       platform::format("JSON error parsing token response: %@",
                                                                        {parsed.error->localizedDescription()}))};
    }
    // Valid JSON that is not an object, such as an array or a bare string, is an invalid token
    // response rather than a parse error.
    if (!parsed.value->dictionary()) return {nullptr, tokenResponseInvalid()};
    Dictionary parameters = std::move(*parsed.value->dictionary());
    // A reply that refuses the grant is that refusal whatever its status; one without an access token
    // (required, RFC 6749 section 5.1) is no token response at all.
    if (parameters.contains("error")) {
        // This is reached only with status 200, so no HTTP error is attached to it.
        return {nullptr, ErrorUtilities::OAuthErrorWithDomain(kOAuthTokenErrorDomain, parameters, std::nullopt)};
    }
    auto accessToken = parameters.find("access_token");
    // An access token of any non-string JSON type is treated as absent.
    if (accessToken == parameters.end() || !accessToken->second.string()) return {nullptr, tokenResponseInvalid()};
    auto response = TokenResponse::make(request, std::move(parameters));
    // Without an ID token nothing is validated. Only a code exchange whose authorization request
    // asked for "openid" fails. A refresh, or a call that passed no authorization response,
    // succeeds without one.
    if (!response->idToken()) {
        // An OpenID code exchange must bring the ID token that proves who signed in.
        if (request->grantType() == kGrantTypeAuthorizationCode && requestsOpenID(authorizationResponse)) {
            return {nullptr, idTokenCheckFailed("ID Token missing")};
        }
        return {response, std::nullopt};
    }
    std::optional<std::string> nonce;
    // The nonce is expected only for a code exchange with the original authorization response.
    // Refresh responses are checked without a nonce, since validateIDToken skips that check when
    // no nonce is given.
    if (request->grantType() == kGrantTypeAuthorizationCode && authorizationResponse) {
        nonce = authorizationResponse->request()->nonce();
    }
    if (auto error =
            detail::validateIDToken(*response->idToken(), *request->configuration(), request->clientID(), nonce)) {
        return {nullptr, std::move(error)};
    }
    return {response, std::nullopt};
}

std::pair<ServiceConfigurationPtr, OptionalError>
discoveryResult(const URL& discoveryURL, const std::vector<std::string>& expectedIssuers,
                const std::optional<Data>& data, const std::shared_ptr<const platform::HTTPURLResponse>& http,
                const OptionalError& transportError) {
    const std::string& url = discoveryURL.absoluteString();
    // Unlike the token and registration paths, a missing body is already a connection error here,
    // because the document cannot be built without one.
    if (transportError || !data || !http) {
        auto cause = transportError ? *transportError : Error(std::string(platform::kURLErrorDomain), -1011);
        return {nullptr,
                ErrorUtilities::errorWithCode(ErrorCode::networkError, cause,
                                              platform::format("Connection error fetching discovery document '%@': %@.",
                                                               {url, cause.localizedDescription()}))};
    }
    // Any status other than 200 is reported as networkError, not serverError, and there is no
    // OAuth error body lookup for discovery.
    if (http->statusCode() != 200) {
        Error httpError = ErrorUtilities::HTTPErrorWithHTTPResponse(*http, &*data);
        return {nullptr, ErrorUtilities::errorWithCode(
                             ErrorCode::networkError, httpError,
                             platform::format("Non-200 HTTP response (%d) fetching discovery document '%@'.",
                                              {http->statusCode(), url}))};
    }
    OptionalError documentError;
    // The document is first parsed, then checked for trustworthiness, and only then turned into a
    // configuration. A parse failure leaves documentError set by initWithJSONData, and a trust
    // failure replaces it.
    auto discovery = ServiceDiscovery::initWithJSONData(*data, &documentError);
    if (discovery) documentError = trustworthinessError(*discovery, expectedIssuers);
    ServiceConfigurationPtr configuration =
        discovery && !documentError ? ServiceConfiguration::initWithDiscoveryDocument(discovery) : nullptr;
    // When the configuration cannot be built and no earlier step set an error, a fixed
    // invalidDiscoveryDocument description is used. Every document failure ends up wrapped as
    // networkError.
    if (!configuration) {
        if (!documentError)
            documentError = ErrorUtilities::errorWithCode(ErrorCode::invalidDiscoveryDocument, std::nullopt,
                                                          "Invalid URL: authorization_endpoint");
        return {nullptr, ErrorUtilities::errorWithCode(ErrorCode::networkError, documentError,
                                                       platform::format("JSON error parsing document at '%@': %@",
                                                                        {url, documentError->localizedDescription()}))};
    }
    return {configuration, std::nullopt};
}

std::pair<RegistrationResponsePtr, OptionalError>
registrationResult(const RegistrationRequestPtr& request, const URL& endpoint, const std::optional<Data>& data,
                   const std::shared_ptr<const platform::HTTPURLResponse>& http, const OptionalError& transportError) {
    const std::string& url = endpoint.absoluteString();
    if (transportError || !http) {
        auto cause = transportError ? *transportError : Error(std::string(platform::kURLErrorDomain), -1011);
        return {nullptr, ErrorUtilities::errorWithCode(
                             ErrorCode::networkError, cause,
                             platform::format("Connection error making registration request to '%@': %@.",
                                              {url, cause.localizedDescription()}))};
    }
    int status = http->statusCode();
    // Both 200 and 201 count as success. Only a 400 with an OAuth error object becomes a
    // registration-domain OAuth error; every other status, including other 4xx codes, is a
    // serverError that wraps the HTTP error.
    if (status != 200 && status != 201) {
        Error httpError = ErrorUtilities::HTTPErrorWithHTTPResponse(*http, data ? &*data : nullptr);
        if (status == 400) {
            if (auto body = OAuthErrorBody(data)) {
                return {nullptr, ErrorUtilities::OAuthErrorWithDomain(kOAuthRegistrationErrorDomain, body, httpError)};
            }
        }
        return {nullptr, ErrorUtilities::errorWithCode(
                             ErrorCode::serverError, httpError,
                             platform::format("Non-200/201 HTTP response (%d) making registration request to '%@'.",
                                              {status, url}))};
    }
    auto parsed = parseJSON(data);
    if (parsed.error) {
        return {nullptr, ErrorUtilities::errorWithCode(ErrorCode::JSONDeserializationError, parsed.error,
                                                       platform::format("JSON error parsing registration response: %@",
                                                                        {parsed.error->localizedDescription()}))};
    }
    RegistrationResponsePtr response;
    // Valid JSON that is not an object, and an object that RegistrationResponse::make rejects,
    // both end in the same construction error.
    if (auto* parameters = parsed.value->dictionary()) response = RegistrationResponse::make(request, *parameters);
    if (!response) {
        return {nullptr, ErrorUtilities::errorWithCode(ErrorCode::registrationResponseConstructionError, std::nullopt,
                                                       std::string("Registration response invalid."))};
    }
    return {response, std::nullopt};
}

}  // namespace detail

namespace {

// The client's own session: a token or registration request is not sent on to wherever a redirect
// points, because its body (a code and verifier, a refresh token) and its credentials belong to the
// endpoint it was made for; the 3xx reply is handled as the endpoint's answer. Plain fetches (discovery)
// follow redirects.
class NoCredentialRedirects : public platform::URLSessionDelegate {
public:
    void willPerformHTTPRedirection(const std::shared_ptr<platform::URLSession>&,
                                    const std::shared_ptr<platform::URLSessionTask>& task,
                                    const std::shared_ptr<const platform::HTTPURLResponse>&,
                                    platform::URLRequest newRequest, RedirectCompletion completion) override {
        auto original = task->originalRequest();
        // The decision rests on the original request's method, so any POST stops at its first
        // redirect while GET fetches keep following. Passing nullopt makes the 3xx reply the
        // task's result, which the token and registration readers then report as a non-success
        // status.
        if (original && original->httpMethod() == "POST") {
            completion(std::nullopt);
            return;
        }
        completion(std::move(newRequest));
    }
    // Only redirects are decided here: metrics and upload progress would go nowhere.
    bool wantsMetrics(const std::shared_ptr<platform::URLSessionTask>&) override { return false; }
    bool wantsUploadProgress(const std::shared_ptr<platform::URLSessionTask>&) override { return false; }
};

// Fetches the document; its issuer must be one of those expected (when any are).
void discover(const URL& discoveryURL, std::vector<std::string> expectedIssuers,
              ServiceConfigurationCallback completion) {
    // The network reply is read on the session's queue, so discoveryResult runs there, and only
    // the configuration or the error is handed to the main queue. The completion and the issuer
    // list are moved into the task's closure, which owns them until the reply arrives.
    auto task = URLSessionProvider::session()->dataTaskWithRequest(
        platform::URLRequest(discoveryURL),
        [discoveryURL, expectedIssuers = std::move(expectedIssuers), completion = std::move(completion)](
            std::optional<Data> data, std::shared_ptr<const platform::HTTPURLResponse> http,
            OptionalError error) mutable {
            auto [configuration, failure] = detail::discoveryResult(discoveryURL, expectedIssuers, data, http, error);
            onMain([completion = std::move(completion), configuration = std::move(configuration),
                    failure = std::move(failure)] { completion(configuration, failure); });
        });
    task->resume();
}

// The mutex and the session are function-local statics, so they are created on first use. Every
// read and every replacement of the shared session goes through this one mutex.
std::mutex& sessionMutex() {
    static std::mutex m;
    return m;
}
std::shared_ptr<platform::URLSession>& storedSession() {
    static std::shared_ptr<platform::URLSession> session;
    return session;
}

}  // namespace

namespace detail {

OptionalError validateIDToken(std::string_view idToken, const ServiceConfiguration& configuration,
                              std::string_view clientID, const std::optional<std::string>& expectedNonce) {
    // A token that does not parse is a parsing error, separate from the validation failures below.
    auto token = IDToken::initWithIDTokenString(idToken);
    if (!token) {
        return ErrorUtilities::errorWithCode(ErrorCode::IDTokenParsingError, std::nullopt,
                                             std::string("ID Token parsing failed"));
    }
    // The issuer is compared only when the configuration names one. Otherwise any issuer passes.
    if (configuration.issuer() && token->issuer() != *configuration.issuer())
        return idTokenCheckFailed("Issuer mismatch");
    const auto& audience = token->audience();
    // A client ID missing from "aud" is still accepted when the "azp" claim is a string equal to
    // it. A non-string "azp" counts as a mismatch.
    if (std::find(audience.begin(), audience.end(), clientID) == audience.end()) {
        auto azp = token->claims().find("azp");
        if (azp == token->claims().end() || !azp->second.string() || *azp->second.string() != clientID) {
            return idTokenCheckFailed("Audience mismatch");
        }
    }
    const auto now = platform::now();
    // Valid only before its expiry: at "exp" itself it has expired.
    if (token->expiresAt() <= now) return idTokenCheckFailed("ID Token expired");
    // The check is symmetric around now: an "iat" 700 seconds in the past or in the future fails,
    // while one 600 seconds away still passes, since only more than kIDTokenIssuedAtLeeway is
    // rejected.
    auto distance = std::chrono::duration<double>(token->issuedAt() - now).count();
    if (std::fabs(distance) > kIDTokenIssuedAtLeeway) {
        return idTokenCheckFailed(platform::format(
            "Issued at time is more than %d seconds before or after the current time", {kIDTokenIssuedAtLeeway}));
    }
    // With an expected nonce, a token that has no nonce compares unequal and fails. With no
    // expected nonce, any token nonce is accepted.
    if (expectedNonce && token->nonce() != expectedNonce) return idTokenCheckFailed("Nonce mismatch");
    return std::nullopt;
}

}  // namespace detail

void AuthorizationService::discoverServiceConfigurationForIssuer(const URL& issuerURL,
                                                                 ServiceConfigurationCallback completion) {
    // If the path component cannot be appended, the failure is still delivered through onMain, so
    // the completion never runs before this call returns.
    auto discoveryURL = issuerURL.appendingPathComponent(kOpenIDConfigurationPath);
    if (!discoveryURL) {
        onMain([completion = std::move(completion), issuerURL] {
            completion(nullptr, ErrorUtilities::errorWithCode(
                                    ErrorCode::networkError, std::nullopt,
                                    platform::format("Connection error fetching discovery document '%@': %@.",
                                                     {issuerURL.absoluteString(), "bad URL"})));
        });
        return;
    }
    // The document must name exactly the issuer URL's own text, so a trailing "/" in one but not
    // the other is a mismatch here.
    discover(*discoveryURL, {issuerURL.absoluteString()}, std::move(completion));
}

void AuthorizationService::discoverServiceConfigurationForDiscoveryURL(const URL& discoveryURL,
                                                                       ServiceConfigurationCallback completion) {
    // At the standard place the document's issuer is what precedes it, with or without a final "/"; a
    // document elsewhere names no issuer to hold it to.
    std::vector<std::string> expectedIssuers;
    const std::string& text = discoveryURL.absoluteString();
    const std::string suffix = "/" + std::string(kOpenIDConfigurationPath);
    // For example, a discovery URL "P/.well-known/openid-configuration" yields the expected
    // issuers "P" and "P/". Any other URL leaves the list empty, and no issuer check is made.
    if (text.ends_with(suffix)) {
        std::string issuer = text.substr(0, text.size() - suffix.size());
        expectedIssuers = {issuer, issuer + "/"};
    }
    discover(discoveryURL, std::move(expectedIssuers), std::move(completion));
}

std::shared_ptr<AuthorizationSession>
AuthorizationService::presentAuthorizationRequest(AuthorizationRequestPtr request,
                                                  std::shared_ptr<ExternalUserAgent> externalUserAgent,
                                                  AuthorizationCallback callback) {
    // The session is returned only after presentation has started. The callback is owned by the
    // session from then on, so the caller must keep the session to resume or cancel the flow.
    auto session = AuthorizationSession::make(std::move(request));
    session->presentAuthorizationWithExternalUserAgent(std::move(externalUserAgent), std::move(callback));
    return session;
}

std::shared_ptr<AuthorizationSession>
AuthorizationService::presentAuthorizationRequest(AuthorizationRequestPtr request, PresentingWindow presentingWindow,
                                                  AuthorizationCallback callback) {
    // The remaining overloads differ only in how the ExternalUserAgentMac they pass on is
    // constructed: from the window, from the window and the ephemeral preference, or with no
    // arguments.
    return presentAuthorizationRequest(std::move(request), std::make_shared<ExternalUserAgentMac>(presentingWindow),
                                       std::move(callback));
}

std::shared_ptr<AuthorizationSession>
AuthorizationService::presentAuthorizationRequest(AuthorizationRequestPtr request, PresentingWindow presentingWindow,
                                                  bool prefersEphemeralSession, AuthorizationCallback callback) {
    return presentAuthorizationRequest(
        std::move(request), std::make_shared<ExternalUserAgentMac>(presentingWindow, prefersEphemeralSession),
        std::move(callback));
}

std::shared_ptr<AuthorizationSession>
AuthorizationService::presentAuthorizationRequest(AuthorizationRequestPtr request, AuthorizationCallback callback) {
    return presentAuthorizationRequest(std::move(request), std::make_shared<ExternalUserAgentMac>(),
                                       std::move(callback));
}

std::shared_ptr<EndSessionImplementation> AuthorizationService::presentEndSessionRequest(
    EndSessionRequestPtr request, std::shared_ptr<ExternalUserAgent> externalUserAgent, EndSessionCallback callback) {
    auto session = EndSessionImplementation::make(std::move(request));
    session->presentAuthorizationWithExternalUserAgent(std::move(externalUserAgent), std::move(callback));
    return session;
}

void AuthorizationService::performTokenRequest(TokenRequestPtr request, TokenCallback callback) {
    // With no authorization response there is neither a nonce check nor the missing-ID-token
    // failure for OpenID scopes, since requestsOpenID is false for null.
    performTokenRequest(std::move(request), nullptr, std::move(callback));
}

void AuthorizationService::performTokenRequest(TokenRequestPtr request,
                                               AuthorizationResponsePtr originalAuthorizationResponse,
                                               TokenCallback callback) {
    // The request and the original response are captured by shared pointer, so both stay alive
    // until tokenResult has read the reply on the network queue.
    auto task = URLSessionProvider::session()->dataTaskWithRequest(
        request->URLRequest(), [request, originalAuthorizationResponse, callback = std::move(callback)](
                                   std::optional<Data> data, std::shared_ptr<const platform::HTTPURLResponse> http,
                                   OptionalError error) mutable {
            auto [response, failure] = detail::tokenResult(request, originalAuthorizationResponse, data, http, error);
            onMain([callback = std::move(callback), response = std::move(response), failure = std::move(failure)] {
                callback(response, failure);
            });
        });
    task->resume();
}

void AuthorizationService::performRegistrationRequest(RegistrationRequestPtr request, RegistrationCallback completion) {
    auto urlRequest = request->URLRequest();
    // A request that cannot produce a URL request is reported on the main queue as a serialization
    // error, without any network call.
    if (!urlRequest) {
        onMain([completion = std::move(completion)] {
            completion(nullptr, ErrorUtilities::errorWithCode(
                                    ErrorCode::JSONSerializationError, std::nullopt,
                                    std::string("The registration request could not be serialized as JSON.")));
        });
        return;
    }
    // The endpoint is copied before the URL request is moved into the task, because
    // registrationResult needs it for its error messages.
    URL endpoint = *urlRequest->url();
    auto task = URLSessionProvider::session()->dataTaskWithRequest(
        std::move(*urlRequest), [request, endpoint, completion = std::move(completion)](
                                    std::optional<Data> data, std::shared_ptr<const platform::HTTPURLResponse> http,
                                    OptionalError error) mutable {
            auto [response, failure] = detail::registrationResult(request, endpoint, data, http, error);
            onMain([completion = std::move(completion), response = std::move(response), failure = std::move(failure)] {
                completion(response, failure);
            });
        });
    task->resume();
}

std::shared_ptr<platform::URLSession> URLSessionProvider::session() {
    // The session is created lazily under the mutex, so concurrent first calls build only one.
    // Callers get their own shared pointer, which keeps an older session alive for a task already
    // started even after setSession replaces it.
    std::lock_guard lock(sessionMutex());
    if (!storedSession()) {
        // Replies are parsed where their transfer ends, on the network thread (small JSON documents), and
        // only the result travels to the main queue.
        storedSession() = platform::URLSession::sessionWithConfiguration(
            platform::URLSessionConfiguration::defaultSessionConfiguration(), std::make_shared<NoCredentialRedirects>(),
            platform::URLSession::networkQueue());
    }
    return storedSession();
}

void URLSessionProvider::setSession(std::shared_ptr<platform::URLSession> session) {
    // This is the same lock that session() takes, so a replacement never races a read. Tasks
    // started earlier keep whichever session they were created on.
    if (!session) ErrorUtilities::assertionFailure("Parameter: |session| must be non-nil.");
    std::lock_guard lock(sessionMutex());
    storedSession() = std::move(session);
}

}  // namespace brisko::oauth
