// The token, registration and discovery exchanges against a scripted fake provider: every ID-token
// check, the error mapping and replies a conformant server never sends.
#include <doctest/doctest.h>

#include <nlohmann/json.hpp>

#include "oauth/AuthorizationService.hpp"
#include "oauth/ErrorUtilities.hpp"
#include "oauth/internal/JSONDocument.hpp"
#include "platform/base/Clock.hpp"
#include "platform/storage/Crypto.hpp"
#include "tests/oauth/OAuthTestSupport.hpp"
#include "tests/support/oidc/FakeOpenIDProvider.hpp"

using namespace brisko;
using namespace brisko::oauth;
using namespace brisko::oauth::test;
using testing::FakeOpenIDProvider;

namespace {

// Each test case builds its own Fixture: a fake provider, a pinned clock, a configuration pointing
// at the fake, and a request with a response that belongs to it. Members are initialised in
// declaration order, so the fake exists before the configuration reads its endpoints, and the
// clock exists before the scoped clock takes it.
struct Fixture {
    FakeOpenIDProvider fake;
    // The clock is floored to whole seconds so that it equals the integer `now` the tests compute
    // from it. For example, a clock at now+0.7 s would make an iat of now-600 lie 600.7 s back and
    // fail, so the 600 and 601 second boundaries would no longer be exact.
    std::shared_ptr<platform::ManualClock> clock =
        std::make_shared<platform::ManualClock>(std::chrono::floor<std::chrono::seconds>(platform::now()));
    // The tests read times through platform::now() while this member is alive and rely on that
    // time being the manual clock. The member must therefore stay declared after clock.
    platform::ScopedClock scoped{clock};
    // The configuration takes the fake's authorization, token and registration endpoints and its
    // issuer, so discovery is never needed for the token and registration tests.
    ServiceConfigurationPtr configuration = std::make_shared<const ServiceConfiguration>(
        fake.authorizationEndpoint(), fake.tokenEndpoint(), *URL::parse(fake.issuer()), fake.registrationEndpoint());
    // The nonce and state this request generates drive everything that follows: claims() puts the
    // nonce into the ID token, and the response below echoes the state.
    AuthorizationRequestPtr request = AuthorizationRequest::make(configuration, "client", std::nullopt, {"openid"},
                                                                 *URL::parse("com.example.app:/cb"), "code", {});
    // The response carries code "c" and the request's own state, so the exchange request it builds
    // is tied to this request and its nonce.
    AuthorizationResponsePtr response =
        AuthorizationResponse::make(request, Dictionary{{"code", "c"}, {"state", *request->state()}});

    // This returns a claim set that the fake treats as valid for audience "client" and this
    // request's nonce. Each case mutates its own copy of it.
    Dictionary claims() const { return fake.validClaims("client", request->nonce()); }
    // This sends the code exchange that the response builds, so the full ID-token validation runs,
    // including the nonce check.
    std::pair<TokenResponsePtr, OptionalError> exchange() {
        return performTokenRequest(response->tokenExchangeRequest(), response);
    }
    // This sends a refresh_token grant for client "client" with refresh token "r". It is handed
    // the same response, yet the next test shows that a refresh does not hold the ID token to that
    // response's nonce.
    std::pair<TokenResponsePtr, OptionalError> refresh() {
        return performTokenRequest(TokenRequest::make(configuration, "refresh_token", std::nullopt, std::nullopt,
                                                      "client", std::nullopt, std::optional<std::string>(), "r",
                                                      std::nullopt, {}),
                                   response);
    }
};

}  // namespace

// The checks are table-driven: each case edits one thing in a valid claim set and states whether
// the exchange must succeed, fail to parse, or fail validation with an exact description.
TEST_CASE("the ID token of a code exchange must pass issuer, audience, expiry, issued-at and nonce checks") {
    Fixture f;
    struct Case {
        std::string name;
        std::function<void(Dictionary&)> change;
        // A value of nullopt means the exchange must succeed and yield the fake's access and
        // refresh tokens.
        std::optional<std::string> failure;  // the -15 description, or -14 for "parse"
    };
    // The cast truncates to whole seconds. Because the manual clock was floored, this value equals
    // the clock exactly, which the exp == now and iat ±600/±601 cases depend on.
    const std::int64_t now = static_cast<std::int64_t>(platform::timeIntervalSince1970(platform::now()));
    const std::vector<Case> cases{
        {"valid", [](Dictionary&) {}, std::nullopt},
        {"audience list with azp",
         [](Dictionary& d) {
             // The client is not among the audiences, but azp names it, so the token is accepted.
             d["aud"] = Value::Array{"a", "b"};
             d["azp"] = "client";
         },
         std::nullopt},
        {"audience list with the client",
         [](Dictionary& d) {
             // With the client among several audiences and no azp, the token is accepted.
             d["aud"] = Value::Array{"a", "client"};
         },
         std::nullopt},
        {"issued 600 s ago", [now](Dictionary& d) { d["iat"] = now - 600; }, std::nullopt},
        {"issued 600 s ahead", [now](Dictionary& d) { d["iat"] = now + 600; }, std::nullopt},
        {"other issuer", [](Dictionary& d) { d["iss"] = "https://evil.test"; }, "Issuer mismatch"},
        {"other audience",
         [](Dictionary& d) {
             // The client is neither an audience nor named by azp, so the token is refused.
             d["aud"] = Value::Array{"a", "b"};
         },
         "Audience mismatch"},
        {"other azp",
         [](Dictionary& d) {
             // A single string audience that is not the client, paired with an azp that is not the
             // client either, is refused.
             d["aud"] = "a";
             d["azp"] = "b";
         },
         "Audience mismatch"},
        {"expired a second ago", [now](Dictionary& d) { d["exp"] = now - 1; }, "ID Token expired"},
        {"expiring now", [now](Dictionary& d) { d["exp"] = now; }, "ID Token expired"},
        {"issued 601 s ago", [now](Dictionary& d) { d["iat"] = now - 601; },
         "Issued at time is more than 600 seconds before or after the current time"},
        {"issued 601 s ahead", [now](Dictionary& d) { d["iat"] = now + 601; },
         "Issued at time is more than 600 seconds before or after the current time"},
        // Dates beyond what a date holds are read at its ends, never wrapped around.
        {"expiring after 2262", [](Dictionary& d) { d["exp"] = std::int64_t{10'000'000'000}; }, std::nullopt},
        {"expiring after 2262, as a real", [](Dictionary& d) { d["exp"] = 1e300; }, std::nullopt},
        {"expired before 1970", [](Dictionary& d) { d["exp"] = std::int64_t{-10'000'000'000}; }, "ID Token expired"},
        {"issued after 2262", [](Dictionary& d) { d["iat"] = std::int64_t{10'000'000'000}; },
         "Issued at time is more than 600 seconds before or after the current time"},
        {"issued before 1970", [](Dictionary& d) { d["iat"] = std::int64_t{-10'000'000'000}; },
         "Issued at time is more than 600 seconds before or after the current time"},
        {"other nonce", [](Dictionary& d) { d["nonce"] = "replayed"; }, "Nonce mismatch"},
        {"no nonce", [](Dictionary& d) { d.erase("nonce"); }, "Nonce mismatch"},
        {"no subject", [](Dictionary& d) { d.erase("sub"); }, "parse"},
        {"audience of the wrong type", [](Dictionary& d) { d["aud"] = 5; }, "parse"},
        {"expiry as text", [now](Dictionary& d) { d["exp"] = std::to_string(now + 100); }, "parse"},
    };
    // Every case starts from a fresh valid claim set, so edits never leak from one case into the
    // next.
    for (const auto& c : cases) {
        // CAPTURE makes a failed check report which case was running.
        CAPTURE(c.name);
        Dictionary claims = f.claims();
        c.change(claims);
        // The fake's next token reply carries an ID token built from the edited claims. The
        // success branch then expects "access-1" and "refresh-1" from the same reply.
        f.fake.replyToToken(200, FakeOpenIDProvider::tokenReply(FakeOpenIDProvider::idToken(claims)));
        auto [response, error] = f.exchange();
        // There are three outcomes: success with tokens, a parsing error with a fixed text, or a
        // validation error whose description is the case's own string.
        if (!c.failure) {
            CHECK_FALSE(error);
            REQUIRE(response);
            CHECK(response->accessToken() == "access-1");
            CHECK(response->refreshToken() == "refresh-1");
        } else if (*c.failure == "parse") {
            REQUIRE(error);
            CHECK(error->code() == ErrorCode::IDTokenParsingError);
            CHECK(error->localizedDescription() == "ID Token parsing failed");
        } else {
            REQUIRE(error);
            // Validation failures must stay in the general domain, not an OAuth domain.
            CHECK(error->domain() == kGeneralErrorDomain);
            CHECK(error->code() == ErrorCode::IDTokenFailedValidationError);
            CHECK(error->localizedDescription() == *c.failure);
        }
    }
}

// Refreshes are held to fewer rules than a code exchange: the nonce is not compared, and the ID
// token may be absent.
TEST_CASE("refreshes skip the nonce check; malformed and missing ID tokens are errors") {
    Fixture f;
    Dictionary claims = f.claims();
    // In a code exchange this nonce would give "Nonce mismatch", as the table above shows; in a
    // refresh it must pass.
    claims["nonce"] = "from-an-earlier-sign-in";
    f.fake.replyToToken(200, FakeOpenIDProvider::tokenReply(FakeOpenIDProvider::idToken(claims)));
    // The call checks only the error half of the pair.
    CHECK_FALSE(f.refresh().second);

    // None of these strings is a readable ID token. Each must yield a parsing error and no
    // response, whatever its number of dot-separated segments.
    for (std::string malformed : {"abc", "!!!.###", "e30.e30", "bm90IGpzb24.bm90IGpzb24"}) {
        CAPTURE(malformed);
        f.fake.replyToToken(200, FakeOpenIDProvider::tokenReply(malformed));
        auto [response, error] = f.exchange();
        CHECK_FALSE(response);
        CHECK(error->code() == ErrorCode::IDTokenParsingError);
    }
    // An OpenID code exchange without an ID token cannot prove who signed in; a refresh may omit it.
    f.fake.replyToToken(200, FakeOpenIDProvider::tokenReply(std::nullopt));
    // A missing ID token in a code exchange is a validation failure, not a parsing failure.
    auto [none, noneError] = f.exchange();
    CHECK_FALSE(none);
    CHECK(noneError->code() == ErrorCode::IDTokenFailedValidationError);
    // The same reply without an ID token is accepted for a refresh.
    auto [refreshed, refreshError] = f.refresh();
    CHECK_FALSE(refreshError);
    CHECK(refreshed);
}

// The table fixes how status, content type and body together choose the error domain and code. An
// OAuth error code appears only for the 400 and 401 replies whose "error" field is a string.
TEST_CASE("token endpoint failures map to OAuth, HTTP, JSON and network errors") {
    Fixture f;
    struct Case {
        int status;
        std::string body;
        std::string contentType;
        std::string domain;
        std::int64_t code;
    };
    // The third case sends a well-formed OAuth error body with status 500 and still expects a
    // server error, not invalidClient. The fourth expects a network error when the error fields
    // are not strings.
    for (const auto& c : std::vector<Case>{
             {401, R"({"error":"invalid_client","error_description":"bad"})", "application/json",
              std::string(kOAuthTokenErrorDomain), OAuthErrorCode::invalidClient},
             {400, R"({"error":"invalid_grant"})", "application/json", std::string(kOAuthTokenErrorDomain),
              OAuthErrorCode::invalidGrant},
             {500, R"({"error":"invalid_client"})", "application/json", std::string(kGeneralErrorDomain),
              ErrorCode::serverError},
             {400, R"({"error":42,"error_description":7})", "application/json", std::string(kGeneralErrorDomain),
              ErrorCode::networkError},
             {400, "<html>no</html>", "text/html", std::string(kGeneralErrorDomain), ErrorCode::serverError},
             {200, "<html>not json</html>", "text/html", std::string(kGeneralErrorDomain),
              ErrorCode::JSONDeserializationError},
             {200, "[1,2,3]", "application/json", std::string(kGeneralErrorDomain),
              ErrorCode::tokenResponseConstructionError},
             {200, "\"text\"", "application/json", std::string(kGeneralErrorDomain),
              ErrorCode::tokenResponseConstructionError},
         }) {
        CAPTURE(c.status);
        CAPTURE(c.body);
        // The third argument sets the reply's content type, so HTML bodies are served as
        // text/html.
        f.fake.replyToToken(c.status, c.body, c.contentType);
        // All of these cases go through a refresh, so no ID-token check plays a part in the
        // outcome.
        auto [response, error] = f.refresh();
        CHECK_FALSE(response);
        REQUIRE(error);
        CHECK(error->domain() == c.domain);
        CHECK(error->code() == c.code);
    }
    // This case checks the cause of the server error: an HTTP-domain error whose code is the
    // status and whose description is the raw body.
    f.fake.replyToToken(503, "<html>down</html>", "text/html");
    auto [r, error] = f.refresh();
    auto http = error->underlyingError();
    REQUIRE(http);
    CHECK(http->domain() == kHTTPErrorDomain);
    CHECK(http->code() == 503);
    CHECK(http->localizedDescription() == "<html>down</html>");

    // Once the server is stopped the next request cannot connect. That must surface as a network
    // error whose text names the token request.
    f.fake.server().stop();
    auto [gone, transport] = f.refresh();
    CHECK_FALSE(gone);
    CHECK(transport->code() == ErrorCode::networkError);
    CHECK(transport->localizedDescription().starts_with("Connection error making token request to '"));
}

// A 200 status alone does not make a reply a success: an "error" member turns it into an OAuth
// refusal, and a missing or non-string access token makes it invalid.
TEST_CASE("a 200 token reply that refuses the grant is that refusal; one without an access token is invalid") {
    Fixture f;
    const std::string idToken = FakeOpenIDProvider::idToken(f.claims());
    struct Case {
        std::string body;
        std::string domain;
        std::int64_t code;
        std::string description;
    };
    // When error_description is present, the description joins error and error_description with ":
    // ". For example, "invalid_grant" with "revoked" becomes "invalid_grant: revoked"; without a
    // description, the code stands alone.
    for (const auto& c : std::vector<Case>{
             {R"({"error":"invalid_grant","error_description":"revoked"})", std::string(kOAuthTokenErrorDomain),
              OAuthErrorCode::invalidGrant, "invalid_grant: revoked"},
             // Even beside tokens, an "error" refuses the grant.
             {R"({"error":"invalid_request","access_token":"a","id_token":")" + idToken + R"("})",
              std::string(kOAuthTokenErrorDomain), OAuthErrorCode::invalidRequest, "invalid_request"},
             {"{}", std::string(kGeneralErrorDomain), ErrorCode::tokenResponseConstructionError,
              "Token response invalid."},
             {R"({"access_token":7,"token_type":"Bearer"})", std::string(kGeneralErrorDomain),
              ErrorCode::tokenResponseConstructionError, "Token response invalid."},
             {R"({"token_type":"Bearer","refresh_token":"r","id_token":")" + idToken + R"("})",
              std::string(kGeneralErrorDomain), ErrorCode::tokenResponseConstructionError, "Token response invalid."},
         }) {
        // The capture is cut to 60 characters because some bodies embed a whole ID token.
        CAPTURE(c.body.substr(0, 60));
        f.fake.replyToToken(200, c.body);
        // Both a code exchange and a refresh are sent after the single reply is set, and both must
        // fail with the same domain, code and text. The ID-token rules that differ between the two
        // never come into play.
        for (const auto& [response, error] : {f.exchange(), f.refresh()}) {
            CHECK_FALSE(response);
            REQUIRE(error);
            CHECK(error->domain() == c.domain);
            CHECK(error->code() == c.code);
            CHECK(error->localizedDescription() == c.description);
        }
    }
}

// This guards against forwarding secrets: a token endpoint answering with a redirect must not make
// the client re-send the code, the verifier or the refresh token to the target.
TEST_CASE("a token endpoint that redirects does not get the code, verifier or refresh token sent elsewhere") {
    Fixture f;
    testing::HttpTestServer elsewhere;
    // The target answers any method on /steal with a usable token reply, so only the request
    // counter at the end reveals a followed redirect.
    elsewhere.on("*", "/steal", testing::HttpTestServer::json(200, FakeOpenIDProvider::tokenReply(std::nullopt)));
    for (int status : {301, 302, 307, 308}) {
        CAPTURE(status);
        // Each pass replaces the /token route with a redirect of the current status to the other
        // server.
        f.fake.server().on("POST", "/token", testing::HttpTestServer::redirect(status, elsewhere.baseURL() + "/steal"));
        auto [response, error] = f.exchange();
        CHECK_FALSE(response);
        REQUIRE(error);
        // A redirect is reported as a server error whose underlying error code is the redirect
        // status.
        CHECK(error->code() == ErrorCode::serverError);
        REQUIRE(error->underlyingError());
        CHECK(error->underlyingError()->code() == status);
    }
    // This single count covers all four statuses: none of them reached the other server.
    CHECK(elsewhere.requestCount() == 0);
}

// Only a 400 registration reply is read as an OAuth registration error. A 401 with an OAuth body
// is a server error, and a request that cannot be serialised fails before any reply.
TEST_CASE("registration replies: created, invalid, OAuth errors only for 400, and unserialisable requests") {
    Fixture f;
    // The last string argument is the initial access token, which must arrive as a Bearer
    // Authorization header.
    auto request = RegistrationRequest::make(f.configuration, {*URL::parse("com.example.app:/cb")}, std::nullopt,
                                             std::nullopt, std::nullopt, std::nullopt, "iat", {});
    // The helper blocks until the callback has fired, so each pair it returns is final.
    auto perform = [&](RegistrationRequestPtr r) {
        Outcome<RegistrationResponsePtr> outcome;
        AuthorizationService::performRegistrationRequest(std::move(r), outcome.callback());
        REQUIRE(outcome.wait());
        return std::make_pair(outcome.value, outcome.error);
    };
    // A 201 reply with client_id, secret and a zero expiry must yield a registration response.
    f.fake.replyToRegistration(201, R"({"client_id":"new","client_secret":"s","client_secret_expires_at":0})");
    auto [created, noError] = perform(request);
    REQUIRE(created);
    CHECK(created->clientID() == "new");
    CHECK(f.fake.server().requestsTo("/register").back().header("Authorization") == "Bearer iat");

    struct Case {
        int status;
        std::string body;
        std::string domain;
        std::int64_t code;
    };
    // The first two cases are missing client_id and a JSON array, both construction errors. The
    // third is truncated JSON, a deserialisation error.
    for (const auto& c : std::vector<Case>{
             {201, R"({"client_secret":"s","client_secret_expires_at":0})", std::string(kGeneralErrorDomain),
              ErrorCode::registrationResponseConstructionError},
             {200, "[]", std::string(kGeneralErrorDomain), ErrorCode::registrationResponseConstructionError},
             {200, "{", std::string(kGeneralErrorDomain), ErrorCode::JSONDeserializationError},
             {400, R"({"error":"invalid_redirect_uri"})", std::string(kOAuthRegistrationErrorDomain),
              OAuthErrorCode::clientError},
             {401, R"({"error":"invalid_token"})", std::string(kGeneralErrorDomain), ErrorCode::serverError},
         }) {
        CAPTURE(c.body);
        f.fake.replyToRegistration(c.status, c.body);
        auto [response, error] = perform(request);
        CHECK_FALSE(response);
        REQUIRE(error);
        CHECK(error->domain() == c.domain);
        CHECK(error->code() == c.code);
    }
    // This configuration has no registration endpoint, so the request cannot be turned into an
    // HTTP request and fails as JSONSerializationError.
    auto noEndpoint = RegistrationRequest::make(
        std::make_shared<const ServiceConfiguration>(f.fake.authorizationEndpoint(), f.fake.tokenEndpoint()),
        {*URL::parse("app:/cb")}, std::nullopt, std::nullopt, std::nullopt, std::nullopt, std::nullopt, {});
    auto [none, error] = perform(noEndpoint);
    CHECK(error->code() == ErrorCode::JSONSerializationError);
}

// Whatever goes wrong, the caller of discovery sees the same outer error: a missing route, broken
// JSON, a non-object, or an object lacking required fields.
TEST_CASE("discovery failures all arrive as network errors with their cause") {
    Fixture f;
    auto discover = [&](std::string_view path) {
        Outcome<ServiceConfigurationPtr> outcome;
        AuthorizationService::discoverServiceConfigurationForDiscoveryURL(f.fake.server().url(path),
                                                                          outcome.callback());
        REQUIRE(outcome.wait());
        return std::make_pair(outcome.value, outcome.error);
    };
    // The path /missing gets no route at all; the other three routes each serve one kind of bad
    // document.
    f.fake.server().on("GET", "/bad", testing::HttpTestServer::json(200, "{"));
    f.fake.server().on("GET", "/array", testing::HttpTestServer::json(200, "[]"));
    f.fake.server().on("GET", "/partial", testing::HttpTestServer::json(200, R"({"issuer":"https://i"})"));
    for (std::string path : {"/missing", "/bad", "/array", "/partial"}) {
        CAPTURE(path);
        auto [configuration, error] = discover(path);
        CHECK_FALSE(configuration);
        REQUIRE(error);
        CHECK(error->code() == ErrorCode::networkError);
    }
    // Under the outer network error, the non-object document is reported as an invalid discovery
    // document.
    CHECK(discover("/array").second->underlyingError()->code() == ErrorCode::invalidDiscoveryDocument);
    // For the partial document, the description names the first required field it lacks.
    CHECK(discover("/partial").second->localizedDescription().find("Missing field: authorization_endpoint") !=
          std::string::npos);
}

// A discovery document must belong to the issuer that was asked for, and every endpoint it names
// must be https or plain http to loopback.
TEST_CASE("a discovery document for another issuer, or with endpoints that are not https, is refused") {
    Fixture f;
    const std::string issuer = f.fake.issuer();
    // The builder makes a complete valid document for any issuer, with every endpoint placed under
    // the given base.
    auto document = [&](std::string documentIssuer, std::string endpointBase) {
        nlohmann::json d{{"issuer", documentIssuer},
                         {"authorization_endpoint", endpointBase + "/auth"},
                         {"token_endpoint", endpointBase + "/token"},
                         {"userinfo_endpoint", endpointBase + "/me"},
                         {"jwks_uri", endpointBase + "/jwks"},
                         {"response_types_supported", {"code"}},
                         {"subject_types_supported", {"public"}},
                         {"id_token_signing_alg_values_supported", {"RS256"}}};
        return d;
    };
    // Without a path, discovery starts from the issuer, which fetches the standard well-known
    // path. With a path, that exact URL is fetched. Each call replaces the route it serves.
    auto discover = [&](const nlohmann::json& d, std::optional<std::string> path = std::nullopt) {
        f.fake.server().on("GET", path.value_or("/.well-known/openid-configuration"),
                           testing::HttpTestServer::json(200, d.dump()));
        Outcome<ServiceConfigurationPtr> outcome;
        if (path) {
            AuthorizationService::discoverServiceConfigurationForDiscoveryURL(f.fake.server().url(*path),
                                                                              outcome.callback());
        } else {
            AuthorizationService::discoverServiceConfigurationForIssuer(*URL::parse(issuer), outcome.callback());
        }
        REQUIRE(outcome.wait());
        return std::make_pair(outcome.value, outcome.error);
    };
    // Plain http is fine to this machine, as a test provider runs; https anywhere.
    for (std::string base : {issuer, std::string("http://localhost:1"), std::string("http://[::1]:1"),
                             std::string("https://idp.example")}) {
        CAPTURE(base);
        auto [configuration, error] = discover(document(issuer, base));
        CHECK_FALSE(error);
        REQUIRE(configuration);
        // The configuration keeps the issuer as asked and takes the endpoints verbatim from the
        // document.
        CHECK(configuration->issuer()->absoluteString() == issuer);
        CHECK(configuration->tokenEndpoint().absoluteString() == base + "/token");
    }

    struct Case {
        std::string name;
        nlohmann::json document;
        std::string reason;
    };
    // The helper returns a valid document for the real issuer with one member replaced.
    auto with = [&](std::string member, std::string value) {
        auto d = document(issuer, issuer);
        d[member] = value;
        return d;
    };
    // The cases refuse, in turn, a foreign issuer, an issuer differing only by a final slash, a
    // non-web scheme, http to a remote host, http to a host name that merely starts with a
    // loopback address, ftp, keys fetched over http, and an unparsable optional endpoint.
    for (const auto& c : std::vector<Case>{
             {"another issuer", document("https://evil.test", "https://evil.test"),
              "Issuer mismatch: the document is for https://evil.test, not for " + issuer},
             {"the issuer with a final slash", document(issuer + "/", issuer),
              "Issuer mismatch: the document is for " + issuer + "/, not for " + issuer},
             {"a script as authorization endpoint", with("authorization_endpoint", "javascript:alert(1)"),
              "Insecure URL: authorization_endpoint"},
             {"plain http to another host", with("token_endpoint", "http://idp.example/token"),
              "Insecure URL: token_endpoint"},
             {"plain http to a name that only starts like loopback",
              with("token_endpoint", "http://127.0.0.1.evil.test/t"), "Insecure URL: token_endpoint"},
             {"another scheme", with("userinfo_endpoint", "ftp://idp.example/me"), "Insecure URL: userinfo_endpoint"},
             {"keys fetched in the clear", with("jwks_uri", "http://idp.example/jwks"), "Insecure URL: jwks_uri"},
             {"an endpoint that is no URL", with("end_session_endpoint", "not a url"),
              "Insecure URL: end_session_endpoint"},
         }) {
        CAPTURE(c.name);
        auto [configuration, error] = discover(c.document);
        CHECK_FALSE(configuration);
        REQUIRE(error);
        // As with other discovery failures, the outer error is a network error, and the exact
        // reason lives in the underlying error.
        CHECK(error->code() == ErrorCode::networkError);
        REQUIRE(error->underlyingError());
        CHECK(error->underlyingError()->code() == ErrorCode::invalidDiscoveryDocument);
        CHECK(error->underlyingError()->localizedDescription() == c.reason);
    }

    // A discovery URL at the standard place holds the document to the issuer before it, with or without a
    // final slash; one elsewhere names no issuer.
    CHECK(discover(document(issuer, issuer), "/.well-known/openid-configuration").first);
    // A final slash on the issuer is accepted here, though the issuer case above refuses it. At
    // the standard path the expected issuer is read from the URL before it, with or without a
    // slash.
    CHECK(discover(document(issuer + "/", issuer), "/.well-known/openid-configuration").first);
    CHECK_FALSE(discover(document("https://evil.test", issuer), "/.well-known/openid-configuration").first);
    // At a custom path any issuer is accepted, yet the endpoint rules still apply, as the next
    // line checks.
    CHECK(discover(document("https://other.test", issuer), "/custom-discovery").first);
    CHECK_FALSE(discover(with("token_endpoint", "http://idp.example/token"), "/custom-discovery").first);
}

// Deeply nested replies must end as ordinary JSON errors on every path: token, ID-token claims,
// registration and discovery.
TEST_CASE("replies nested deeper than any OAuth document are JSON errors, not a stack overflow") {
    Fixture f;
    // Each level of a document becomes one level of recursion when its values are read: a small hostile
    // reply of nothing but brackets must not take the process down.
    auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
    // 200000 opening and 200000 closing brackets, far past any depth a real reply uses.
    const std::string deep = nested(200000);
    // The valid claims are serialised and their closing brace is dropped, so a "deep" member can
    // be appended and the object closed again.
    const std::string claims = Value(f.claims()).toJSON().dump();
    const std::string deepClaims = claims.substr(0, claims.size() - 1) + R"(,"deep":)" + deep + "}";
    // The ID token has an unsigned header, the deep claims as its payload and a fixed third
    // segment, so only the depth of its payload can stop it.
    const std::string deepIDToken = platform::crypto::base64URLEncode(std::string(R"({"alg":"none"})")) + "." +
                                    platform::crypto::base64URLEncode(deepClaims) + ".c2lnbmF0dXJl";

    struct Case {
        int status;
        std::string body;
        std::int64_t code;
    };
    // Deep nesting gives a deserialisation error on a 200 reply, a server error on a 400 reply,
    // and a parsing error inside an ID token.
    for (const auto& c : std::vector<Case>{
             {200, R"({"access_token":"a","extra":)" + deep + "}", ErrorCode::JSONDeserializationError},
             // The error body cannot be read, so the reply is the server's failure, not an OAuth error.
             {400, R"({"error":"invalid_grant","extra":)" + deep + "}", ErrorCode::serverError},
             {200, FakeOpenIDProvider::tokenReply(deepIDToken), ErrorCode::IDTokenParsingError},
         }) {
        CAPTURE(c.status);
        CAPTURE(c.body.substr(0, 40));
        f.fake.replyToToken(c.status, c.body);
        auto [response, error] = f.exchange();
        CHECK_FALSE(response);
        REQUIRE(error);
        // All three errors are in the general domain; none is an OAuth error.
        CHECK(error->domain() == kGeneralErrorDomain);
        CHECK(error->code() == c.code);
    }

    // The deep member comes after a valid client_id, so only its depth can make the registration
    // fail.
    f.fake.replyToRegistration(201, R"({"client_id":"new","extra":)" + deep + "}");
    Outcome<RegistrationResponsePtr> registration;
    AuthorizationService::performRegistrationRequest(
        RegistrationRequest::make(f.configuration, {*URL::parse("com.example.app:/cb")}, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, {}),
        registration.callback());
    REQUIRE(registration.wait());
    REQUIRE(registration.error);
    CHECK(registration.error->code() == ErrorCode::JSONDeserializationError);

    // The deep value sits in the issuer member, so the document fails before any issuer or
    // endpoint check runs.
    f.fake.server().on("GET", "/deep", testing::HttpTestServer::json(200, R"({"issuer":)" + deep + "}"));
    Outcome<ServiceConfigurationPtr> discovery;
    AuthorizationService::discoverServiceConfigurationForDiscoveryURL(f.fake.server().url("/deep"),
                                                                      discovery.callback());
    REQUIRE(discovery.wait());
    REQUIRE(discovery.error);
    // The deserialisation error surfaces as the cause beneath discovery's outer error.
    CHECK(discovery.error->underlyingError()->code() == ErrorCode::JSONDeserializationError);

    // Real documents nest a few levels; up to the bound (the reply's object and its member) they are read.
    f.fake.replyToToken(200, R"({"access_token":"a","extra":)" + nested(detail::kMaxJSONDepth - 1) + "}");
    auto [kept, keptError] = f.refresh();
    CHECK_FALSE(keptError);
    REQUIRE(kept);
    CHECK(kept->additionalParameters().contains("extra"));
    // One more bracket pair passes the bound, and the same reply becomes a deserialisation error.
    f.fake.replyToToken(200, R"({"access_token":"a","extra":)" + nested(detail::kMaxJSONDepth) + "}");
    CHECK(f.refresh().second->code() == ErrorCode::JSONDeserializationError);
}
