// Fuzzes what the OAuth client makes of its endpoints' replies: the input's first byte picks the reply
// (a code exchange, a refresh, a discovery document, a registration), its second the HTTP status, and
// the rest is the body. A reply gives the response or an error, never both or neither.
#include <cstddef>
#include <cstdint>
#include <span>

#include "oauth/AuthorizationRequest.hpp"
#include "oauth/internal/ReplyReading.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/Log.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko;
using namespace brisko::oauth;
using brisko::fuzzing::require;

namespace {

// The second input byte picks one of these six statuses by remainder: byte 7 gives 7 % 6 = 1,
// status 201, and byte 6 wraps back to 200. Success, client error, server error and a redirect all
// reach each reply reader.
constexpr int kStatuses[] = {200, 201, 400, 401, 500, 302};

// Callers must pass text that parses, since the parse result is dereferenced without a check;
// every call here passes a fixed literal.
URL url(const char* text) {
    return *URL::parse(text);
}

// A request's records as the client made them before the reply came.
struct Exchange {
    // All the requests below share this one configuration, so each reply is read against the
    // endpoints its request was made for.
    ServiceConfigurationPtr configuration = std::make_shared<const ServiceConfiguration>(
        url("https://ezevar.example/authorize"), url("https://ezevar.example/token"), url("https://ezevar.example"),
        url("https://ezevar.example/register"));
    AuthorizationRequestPtr authorization = AuthorizationRequest::make(
        configuration, "client.apps.ezevar.example", std::nullopt, std::string("openid email"),
        url("http://127.0.0.1:8080/callback"), "code", std::string("state"), std::string("nonce"),
        std::string("verifier"), std::nullopt, std::nullopt, {});
    // The response echoes the request's code and state, so a code-exchange reply is read against a
    // matching authorization pair.
    AuthorizationResponsePtr authorized =
        AuthorizationResponse::make(authorization, Dictionary{{"code", "code"}, {"state", "state"}});
    TokenRequestPtr codeExchange =
        TokenRequest::make(configuration, std::string(kGrantTypeAuthorizationCode), std::string("code"),
                           url("http://127.0.0.1:8080/callback"), "client.apps.ezevar.example", std::nullopt,
                           std::nullopt, std::nullopt, std::string("verifier"), {});
    TokenRequestPtr refresh = TokenRequest::make(configuration, std::string(kGrantTypeRefreshToken), std::nullopt,
                                                 std::nullopt, "client.apps.ezevar.example", std::nullopt, std::nullopt,
                                                 std::string("refresh"), std::nullopt, {});
    RegistrationRequestPtr registration =
        RegistrationRequest::make(configuration, {url("http://127.0.0.1:8080/callback")}, std::nullopt, std::nullopt,
                                  std::nullopt, std::nullopt, std::nullopt, {});
};

// The comparison passes only when exactly one side is set: a response without an error, or an
// error without a response. Building the error's description runs its text on fuzzed content; the
// text itself is discarded.
template <class Response> void requireOneOf(const std::pair<Response, OptionalError>& result) {
    require((result.first != nullptr) != result.second.has_value(), "a reply gives a response or an error");
    if (result.second) (void)result.second->description();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Function-local statics are built on the first input and kept for the whole run, so every
    // input sees the same manual clock and the same request records.
    static const platform::ScopedClock clock(std::make_shared<platform::ManualClock>());
    static const Exchange exchange;
    // A fresh capture for each input, ended when the function returns.
    const platform::LogCapture quiet;
    // Shorter inputs lack a status byte and are skipped; exactly two bytes give an empty body,
    // which is still present.
    if (size < 2) return 0;
    const int status = kStatuses[data[1] % std::size(kStatuses)];
    const auto http =
        std::make_shared<const platform::HTTPURLResponse>(url("https://ezevar.example/reply"), status, "HTTP/1.1",
                                                          platform::HTTPHeaders{{"Content-Type", "application/json"}});
    // The body is present for every input, so a reply without a body is never exercised here.
    const std::optional<Data> body = Data(data + 2, data + size);
    // The first byte picks the reply kind by remainder: byte 6 gives 6 % 4 = 2, a discovery
    // document.
    switch (data[0] % 4) {
    case 0: {
        const auto result = detail::tokenResult(exchange.codeExchange, exchange.authorized, body, http, std::nullopt);
        requireOneOf(result);
        // A successful code exchange must carry an access token, a stronger check than the other
        // reply kinds get.
        if (result.first) require(result.first->accessToken().has_value(), "a token response has its access token");
        break;
    }
    case 1:
        // A refresh reply is read without an authorization response, as a refresh has none.
        requireOneOf(detail::tokenResult(exchange.refresh, nullptr, body, http, std::nullopt));
        break;
    case 2:
        requireOneOf(detail::discoveryResult(url("https://ezevar.example/.well-known/openid-configuration"),
                                             {"https://ezevar.example"}, body, http, std::nullopt));
        break;
    case 3:
        // The registration reply is read against the request and the endpoint it was sent to.
        requireOneOf(detail::registrationResult(exchange.registration, url("https://ezevar.example/register"), body,
                                                http, std::nullopt));
        break;
    }
    // Returns 0 for every input; failures surface only through require.
    return 0;
}
