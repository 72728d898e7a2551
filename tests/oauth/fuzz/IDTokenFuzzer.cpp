// Fuzzes ID tokens as the OAuth client reads and checks them. An input starting with "{" holds the
// token's sections as lines (header JSON, claims JSON, signature); any other input is the token's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "oauth/IDToken.hpp"
#include "oauth/ServiceConfiguration.hpp"
#include "oauth/internal/IDTokenValidation.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/Log.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko;
using brisko::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const platform::ScopedClock clock(std::make_shared<platform::ManualClock>());
    static const oauth::ServiceConfiguration configuration(*platform::URL::parse("https://ezevar.example/authorize"),
                                                           *platform::URL::parse("https://ezevar.example/token"),
                                                           platform::URL::parse("https://ezevar.example"));
    const platform::LogCapture quiet;
    const auto text = fuzzing::asText(data, size);
    const std::string token = text.starts_with('{') ? fuzzing::tokenFromSections(text) : std::string(text);
    const auto parsed = oauth::IDToken::initWithIDTokenString(token);
    const auto error =
        oauth::detail::validateIDToken(token, configuration, "client.apps.ezevar.example", std::string("nonce"));
    if (!error) {
        require(parsed != nullptr, "a token that passes the checks parses");
        require(parsed->issuer() == *configuration.issuer(), "a token that passes has the expected issuer");
        require(parsed->expiresAt() > platform::now(), "a token that passes has not expired");
        require(parsed->nonce() == "nonce", "a token that passes has the expected nonce");
    }
    return 0;
}
