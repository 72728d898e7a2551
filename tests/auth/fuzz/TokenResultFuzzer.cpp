// Fuzzes the identity client's decoding of its ID tokens (the token result a caller reads). An input
// starting with "{" holds the token's sections as lines (header JSON, claims JSON, signature); any
// other input is the token's text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "auth/AuthTokenResult.hpp"
#include "auth/backend/AuthErrorCode.hpp"
#include "platform/base/Clock.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko;
using brisko::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = fuzzing::asText(data, size);
    const std::string token = text.starts_with('{') ? fuzzing::tokenFromSections(text) : std::string(text);
    try {
        const auto result = auth::AuthTokenResult::tokenResult(token);
        (void)platform::timeIntervalSince1970(result.expirationDate);
        (void)platform::iso8601(result.issuedAtDate);
        (void)platform::Value(result.claims).description();
    } catch (const platform::ErrorException& e) {
        require(e.error().domain() == auth::AuthErrors::domain, "a token that does not decode is the identity error");
    }
    return 0;
}
