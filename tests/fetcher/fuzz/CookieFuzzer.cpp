// Fuzzes the cookie store as a URL session uses it: the input's first line is the URL a response came
// from, each further line one of its "Set-Cookie" values. The store then names the cookies of requests
// to that URL and its neighbours: only cookies the response's host may set, in a "Cookie" value that is
// one line of text.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fetcher/HTTPCookie.hpp"
#include "fetcher/SessionCookieStorage.hpp"
#include "platform/net/URLResponse.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko;
using brisko::fuzzing::require;

namespace {

std::vector<std::string_view> lines(std::string_view text) {
    std::vector<std::string_view> out;
    while (true) {
        const auto end = text.find('\n');
        out.push_back(text.substr(0, end));
        if (end == std::string_view::npos) return out;
        text.remove_prefix(end + 1);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto input = lines(fuzzing::asText(data, size));
    const auto url = platform::URL::parse(input.front());
    if (!url || !url->host()) return 0;
    const std::string host = *url->host();

    platform::HTTPHeaders headers;
    for (std::size_t i = 1; i < input.size(); ++i) {
        headers.add("Set-Cookie", input[i]);
        (void)fetcher::HTTPCookie::parse(input[i], host, url->path());
    }
    fetcher::SessionCookieStorage storage;
    storage.storeCookiesFromResponse(platform::HTTPURLResponse(*url, 200, "HTTP/1.1", headers),
                                     platform::URLRequest(*url));
    for (const auto& cookie : storage.cookies()) {
        require(fetcher::domainMatches(host, cookie.domain), "a response sets cookies only for its own host's domains");
    }

    std::vector<std::string> neighbours = {url->absoluteString(), "https://" + host + "/", "http://" + host + "/a/b"};
    if (const auto dot = host.find('.'); dot != std::string::npos)
        neighbours.push_back("https://" + host.substr(dot + 1) + "/");
    for (const auto& text : neighbours) {
        const auto neighbour = platform::URL::parse(text);
        if (!neighbour) continue;
        if (auto header = storage.cookieHeaderForRequest(platform::URLRequest(*neighbour))) {
            require(header->find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                    "a Cookie value is one line of text");
        }
    }
    return 0;
}
