// Fuzzes the readers of single header values a server sends: "WWW-Authenticate" challenges,
// "Content-Length", "Content-Type" and "Content-Encoding".
#include <cstddef>
#include <cstdint>

#include "platform/base/Text.hpp"
#include "platform/net/ContentDecoder.hpp"
#include "platform/net/HTTPHeaders.hpp"
#include "platform/net/URLResponse.hpp"
#include "platform/net/WWWAuthenticate.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko::platform;
using brisko::fuzzing::require;

// Every reader gets the same raw text, since a server can put any bytes in any of these fields; a
// reader that gives something back must keep the rule stated after it, and the rest are only run
// so that a crash or sanitizer report surfaces.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto value = brisko::fuzzing::asText(data, size);
    // Each offer's scheme must be one non-empty token, with no space, tab, comma or equals sign,
    // already in ASCII lower case, so callers can compare schemes by plain equality.
    for (const auto& offer : detail::parseAuthenticate(value)) {
        require(!offer.scheme.empty() && offer.scheme.find_first_of(" \t,=") == std::string::npos &&
                    asciiLowercase(offer.scheme) == offer.scheme,
                "a challenge's scheme is one lower-case token");
    }
    // A length handed back is zero or more: text such as "-5" must be refused, not returned as a
    // negative length.
    if (auto length = parseContentLength(value)) require(*length >= 0, "a length is not negative");
    // Only the MIME type is held to a rule, lower case throughout; the charset is read and left
    // unchecked.
    const auto [type, charset] = parseContentType(value);
    if (type) require(asciiLowercase(*type) == *type, "a MIME type is lower case");
    (void)charset;
    (void)detail::ContentDecoder::forContentEncoding(value);
    (void)trimHTTPWhitespace(value);
    return 0;
}
