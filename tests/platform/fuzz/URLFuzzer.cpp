// Fuzzes URL parsing: the input's first line is a URL, the rest a reference resolved against it. A URL
// parsed reads the same from its own text and from its components, and percent-decoding undoes encoding.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/net/URL.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko::platform;
using brisko::fuzzing::require;

namespace {

// Compares every component a caller can read, with user, password and path in percent-encoded
// form, so a round trip must keep the exact escapes and not only their decoded meaning.
void requireSameURL(const URL& a, const URL& b) {
    require(a.scheme() == b.scheme() && a.host() == b.host() && a.port() == b.port() &&
                a.percentEncodedUser() == b.percentEncodedUser() &&
                a.percentEncodedPassword() == b.percentEncodedPassword() &&
                a.percentEncodedPath() == b.percentEncodedPath() && a.query() == b.query() &&
                a.fragment() == b.fragment(),
            "a URL read again from its text has the same components");
}

// Everything a caller reads of a URL, and the copies it makes of one.
void use(const URL& url) {
    // A URL's absoluteString must itself parse, or a URL that was stored or logged as text could
    // not be read back.
    const auto again = URL::parse(url.absoluteString());
    require(again.has_value(), "a URL's own text parses");
    requireSameURL(url, *again);
    (void)url.description();
    (void)url.user();
    (void)url.password();
    (void)url.path();
    (void)url.effectivePort();
    (void)url.origin();
    (void)url.hostAndPort();
    (void)url.lastPathComponent();
    (void)url.queryValue("code");
    // Items read from the URL, set on fresh components, must read back equal and in the same
    // order.
    if (auto items = url.queryItems()) {
        URLComponents components;
        components.setQueryItems(items);
        require(components.queryItems() == items, "query items set are the items read back");
    }
    (void)url.withScheme("https");
    (void)url.withPercentEncodedQuery(std::nullopt);
    (void)url.withFragment("f");
    (void)url.appendingPathComponent("a b");
    // Components built from the URL need not give a URL back, but when they do it must be the same
    // URL.
    const URLComponents components(url);
    if (auto rebuilt = components.url()) requireSameURL(url, *rebuilt);
}

}  // namespace

// The input splits at the first newline; with none, the whole input is the URL and the reference
// is empty, which is still resolved against it.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = brisko::fuzzing::asText(data, size);
    const auto newline = text.find('\n');
    const auto first = text.substr(0, newline);
    const auto rest = newline == std::string_view::npos ? std::string_view() : text.substr(newline + 1);

    // Only text that decodes is checked: encoding the decoded bytes with the query set and
    // decoding again must give the same bytes.
    if (auto decoded = percentDecode(first)) {
        require(percentDecode(percentEncode(*decoded, CharacterSet::urlQueryAllowed())) == decoded,
                "decoding undoes encoding");
    }
    (void)formDecode(first);
    if (auto components = URLComponents::parse(first)) {
        (void)components->string();
        (void)components->host();
        (void)components->path();
        (void)components->queryItems();
    }
    // Only a URL that parses goes on to use() and serves as base; the resolved reference is held
    // to the same checks when it resolves.
    auto base = URL::parse(first);
    if (!base) return 0;
    use(*base);
    if (auto resolved = URL::parse(rest, *base)) use(*resolved);
    return 0;
}
