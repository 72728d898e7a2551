// The in-memory cookie store, Set-Cookie parsing and the RFC 6265 matching rules.
#include <doctest/doctest.h>

#include "fetcher/HTTPCookie.hpp"
#include "fetcher/HTTPDate.hpp"
#include "fetcher/SessionCookieStorage.hpp"
#include "platform/base/Clock.hpp"
#include "platform/net/URLResponse.hpp"

using namespace brisko;
using namespace brisko::fetcher;

namespace {
// Tests for SessionCookieStorage and HTTPCookie: matching stored cookies to a URL by domain, path
// and secure flag; parsing Set-Cookie text against the responding host; the checks applied when
// cookies arrive with a response URL rather than directly from the caller; HTTP date parsing and
// its clamping; and the per-domain and whole-jar limits with eviction of expired cookies first,
// then the least recently used. The helpers build a cookie with value "v", list cookie names in
// stored order, and parse URL literals. Tests that depend on time install a ManualClock through
// ScopedClock, so expiry and recency change only on explicit advances.
HTTPCookie cookie(std::string name, std::string domain, std::string path = "/", bool secure = false) {
    HTTPCookie c;
    c.name = std::move(name);
    c.value = "v";
    c.domain = std::move(domain);
    c.path = std::move(path);
    c.secure = secure;
    return c;
}

std::vector<std::string> names(const std::optional<std::vector<HTTPCookie>>& cookies) {
    std::vector<std::string> out;
    // An absent result and an empty one both give an empty list, so tests that must tell them
    // apart check the optional directly.
    if (cookies) {
        for (const auto& c : *cookies) out.push_back(c.name);
    }
    return out;
}

platform::URL url(const char* text) {
    // Only valid URL literals are passed here; the parsed value is taken without a check.
    return *platform::URL::parse(text);
}
}  // namespace

// A leading dot makes a cookie domain-wide; without it, as in "hostonly" and "sub", the cookie
// matches only that exact host.
TEST_CASE("cookie lookups follow RFC 6265 domain, path and secure matching") {
    SessionCookieStorage store;
    store.setCookies({cookie("domainwide", ".example.com"), cookie("hostonly", "example.com"),
                      cookie("sub", "www.example.com"), cookie("pathed", ".example.com", "/a"),
                      cookie("secure", ".example.com", "/", true)});

    struct Case {
        const char* url;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"https://example.com/", {"domainwide", "hostonly", "secure"}},
        {"https://www.example.com/", {"domainwide", "sub", "secure"}},
        {"http://deep.www.example.com/", {"domainwide"}},
        {"http://example.com/a", {"domainwide", "hostonly", "pathed"}},
        {"http://example.com/a/b", {"domainwide", "hostonly", "pathed"}},
        {"http://example.com/ab", {"domainwide", "hostonly"}},
        {"http://example.com/b", {"domainwide", "hostonly"}},
        {"http://badexample.com/", {}},
        {"http://example.org/", {}},
    };
    for (const auto& c : cases) {
        CAPTURE(c.url);
        CHECK(names(store.cookiesForURL(url(c.url))) == c.expected);
    }
    // When nothing matches the result is absent, not an empty list.
    CHECK_FALSE(store.cookiesForURL(url("http://example.org/")));
    // A file URL has no host, so no cookie can match.
    CHECK_FALSE(store.cookiesForURL(url("file:///tmp/x")));
}

TEST_CASE("local servers share their cookies under every local name") {
    SessionCookieStorage store;
    store.setCookies({cookie("a", "localhost"), cookie("b", "127.0.0.1"), cookie("c", "localhost.local"),
                      cookie("d", "::1"), cookie("e", "example.com")});
    CHECK(names(store.cookiesForURL(url("http://127.0.0.1:8080/"))) == std::vector<std::string>{"a", "b", "c", "d"});
    // Host comparison ignores case.
    CHECK(names(store.cookiesForURL(url("http://LOCALHOST/"))) == std::vector<std::string>{"a", "b", "c", "d"});
}

TEST_CASE("storing replaces a namesake, an expired cookie deletes it, and policy never stores nothing") {
    SessionCookieStorage store;
    auto first = cookie("id", ".example.com");
    first.value = "1";
    auto second = first;
    second.value = "2";
    store.setCookie(first);
    // Same name, domain and path, so the second replaces the first instead of adding a cookie.
    store.setCookie(second);
    REQUIRE(store.cookies().size() == 1);
    CHECK(store.cookies()[0].value == "2");

    auto expired = first;
    expired.expiresDate = platform::now() - std::chrono::seconds(1);
    // Storing an already expired namesake deletes the stored cookie and adds nothing.
    store.setCookie(expired);
    CHECK(store.cookies().empty());

    store.setCookie(first);
    store.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::never);
    // Under the never policy the new cookie is ignored while "id" stays.
    store.setCookie(cookie("other", ".example.com"));
    CHECK(names(store.cookiesForURL(url("http://example.com/"))) == std::vector<std::string>{"id"});

    store.setCookieAcceptPolicy(HTTPCookieAcceptPolicy::always);
    store.deleteCookie(first);
    CHECK(store.cookies().empty());
    // A cookie with an empty name, or with an empty domain, is not stored.
    store.setCookie(cookie("", ".example.com"));
    store.setCookie(cookie("x", ""));
    CHECK(store.cookies().empty());
}

TEST_CASE("a response may set cookies only for its own host or a domain above it") {
    auto parse = [](const char* header, const char* host, const char* path = "/") {
        return HTTPCookie::parse(header, host, path);
    };
    // With no Path attribute the path is the request path up to its last slash, so "/dir/page"
    // gives "/dir"; with no expiry the cookie lasts for the session only.
    auto hostOnly = parse("sid=1", "www.example.com", "/dir/page");
    REQUIRE(hostOnly);
    CHECK(hostOnly->domain == "www.example.com");
    CHECK(hostOnly->isHostOnly());
    CHECK(hostOnly->path == "/dir");
    CHECK(hostOnly->isSessionOnly());

    // The Domain attribute is lowercased and stored with a leading dot.
    auto parent = parse("sid=1; Domain=.Example.com; Path=/; Secure; HttpOnly", "www.example.com");
    REQUIRE(parent);
    CHECK(parent->domain == ".example.com");
    CHECK(parent->secure);
    CHECK(parent->httpOnly);

    // The domain must be the host itself or a parent of it on a label boundary; "ample.com" is a
    // string suffix of example.com but not a parent.
    CHECK_FALSE(parse("sid=1; Domain=other.com", "www.example.com"));
    CHECK_FALSE(parse("sid=1; Domain=ample.com", "example.com"));
    // For an IP address host a partial address is not a parent domain.
    CHECK_FALSE(parse("sid=1; Domain=0.0.1", "127.0.0.1"));
    // A cookie with no "=" or with an empty name is refused.
    CHECK_FALSE(parse("novalue", "example.com"));
    CHECK_FALSE(parse("=1", "example.com"));

    auto store = std::make_shared<SessionCookieStorage>();
    auto evil = cookie("evil", ".other.com");
    // Given a response URL, the same domain check applies: the cookie for .other.com is dropped
    // and only "good" is kept.
    store->setCookies({evil, cookie("good", ".example.com")}, url("http://www.example.com/"), std::nullopt);
    CHECK(names(store->cookiesForURL(url("http://www.example.com/"))) == std::vector<std::string>{"good"});
    CHECK(store->cookies().size() == 1);

    store->setCookieAcceptPolicy(HTTPCookieAcceptPolicy::onlyFromMainDocumentDomain);
    // With onlyFromMainDocumentDomain, a cookie from a host outside the main document's domain is
    // dropped, while the one from img.news.com is kept, which leaves "good" and "first".
    store->setCookies({cookie("third", ".tracker.com")}, url("http://ads.tracker.com/"), url("http://news.com/"));
    store->setCookies({cookie("first", ".news.com")}, url("http://img.news.com/"), url("http://news.com/"));
    CHECK(store->cookies().size() == 2);
}

TEST_CASE("a Set-Cookie value holding a control character is refused whole; a tab is not one") {
    struct Case {
        const char* what;
        std::string value;
    };
    const Case refused[] = {
        {"a carriage return in the value", std::string("a=b\rX-Injected: 1")},
        {"a line feed in the value", std::string("a=b\nX-Injected: 1")},
        {"a NUL in the name", std::string("a\0b=c", 5)},
        {"an escape in the value", std::string("a=\x1b[2J")},
        {"a delete in an attribute", std::string("a=b; Path=/\x7f")},
        {"a control character after the attributes", std::string("a=b; Secure; \x01")},
    };
    const auto request = platform::URLRequest(url("https://www.example.com/"));
    // Each bad header is refused whole, yet the other Set-Cookie header in the same response is
    // still stored.
    for (const auto& c : refused) {
        CAPTURE(c.what);
        CHECK_FALSE(HTTPCookie::parse(c.value, "www.example.com", "/"));
        SessionCookieStorage store;
        store.storeCookiesFromResponse(platform::HTTPURLResponse(*request.url(), 200, "HTTP/1.1",
                                                                 {{"Set-Cookie", c.value}, {"Set-Cookie", "ok=1"}}),
                                       request);
        CHECK(store.cookieHeaderForRequest(request) == "ok=1");
    }
    // A tab is not treated as a refused control character: it stays inside the value and is
    // skipped as whitespace before an attribute.
    auto tabbed = HTTPCookie::parse("a=b\tc;\tPath=/x", "www.example.com", "/");
    REQUIRE(tabbed);
    CHECK(tabbed->value == "b\tc");
    CHECK(tabbed->path == "/x");
}

TEST_CASE("no cookie is set for a public suffix, and a secure cookie only over https") {
    struct Case {
        const char* setCookie;
        const char* host;
        const char* domain;  // nullptr: refused
    };
    const Case cases[] = {
        {"a=1; Domain=com", "www.example.com", nullptr},
        {"a=1; Domain=.COM", "www.example.com", nullptr},
        {"a=1; Domain=co.uk", "shop.example.co.uk", nullptr},
        {"a=1; Domain=github.io", "someone.github.io", nullptr},
        {"a=1; Domain=example.co.uk", "shop.example.co.uk", ".example.co.uk"},
        {"a=1; Domain=someone.github.io", "someone.github.io", ".someone.github.io"},
        // A host that is a suffix itself keeps its cookie to itself.
        {"a=1; Domain=github.io", "github.io", "github.io"},
        {"a=1; Domain=localhost", "localhost", ".localhost"},
    };
    for (const auto& c : cases) {
        CAPTURE(c.setCookie);
        CAPTURE(c.host);
        auto parsed = HTTPCookie::parse(c.setCookie, c.host, "/");
        if (!c.domain) {
            CHECK_FALSE(parsed);
        } else {
            REQUIRE(parsed);
            CHECK(parsed->domain == c.domain);
        }
    }

    // A cookie made by hand for a suffix is refused when a response would set it, as is a secure cookie
    // that came over plain http; neither reaches another site.
    SessionCookieStorage store;
    // Through a response URL, the hand-made cookie for ".com" is refused, and so is the secure
    // cookie because the response came over http.
    store.setCookies(
        {cookie("suffix", ".com"), cookie("secure", ".example.com", "/", true), cookie("plain", ".example.com")},
        url("http://www.example.com/"), std::nullopt);
    CHECK(names(store.cookiesForURL(url("https://www.example.com/"))) == std::vector<std::string>{"plain"});
    CHECK(names(store.cookiesForURL(url("https://other.com/"))).empty());
    // The same secure cookie from an https response is accepted and listed after "plain".
    store.setCookies({cookie("secure", ".example.com", "/", true)}, url("https://www.example.com/"), std::nullopt);
    CHECK(names(store.cookiesForURL(url("https://www.example.com/"))) == std::vector<std::string>{"plain", "secure"});
}

TEST_CASE("Max-Age wins over Expires, and a past date or Max-Age of 0 expires the cookie") {
    // clockValue serves only to supply a starting time for the installed clock.
    platform::ManualClock clockValue;
    auto clock = std::make_shared<platform::ManualClock>(clockValue.now());
    platform::ScopedClock scoped(clock);
    // Max-Age takes priority: the expiry is now plus 60 seconds, whatever Expires says.
    auto both = HTTPCookie::parse("a=1; Expires=Wed, 09 Jun 2100 10:18:14 GMT; Max-Age=60", "example.com", "/");
    REQUIRE(both);
    REQUIRE(both->expiresDate);
    CHECK(*both->expiresDate == clock->now() + std::chrono::seconds(60));
    auto dated = HTTPCookie::parse("a=1; Expires=Wed, 09 Jun 2100 10:18:14 GMT", "example.com", "/");
    CHECK(formatHTTPDate(*dated->expiresDate) == "Wed, 09 Jun 2100 10:18:14 GMT");
    // Max-Age=0 makes the cookie count as expired at once.
    CHECK(SessionCookieStorage::hasCookieExpired(*HTTPCookie::parse("a=1; Max-Age=0", "example.com", "/")));
    CHECK(SessionCookieStorage::hasCookieExpired(
        *HTTPCookie::parse("a=1; Expires=Thu, 01 Jan 1970 00:00:01 GMT", "example.com", "/")));
    // The request header joins name=value pairs with "; ".
    CHECK(HTTPCookie::requestHeaderValue({cookie("a", "x"), cookie("b", "x")}) == "a=v; b=v");
}

TEST_CASE("HTTP dates are read in their three historical forms") {
    auto expected = parseHTTPDate("Sun, 06 Nov 1994 08:49:37 GMT");
    REQUIRE(expected);
    // The weekday-name form with a two-digit year and the form with no comma and the year last
    // both parse to the same date.
    CHECK(parseHTTPDate("Sunday, 06-Nov-94 08:49:37 GMT") == expected);
    CHECK(parseHTTPDate("Sun Nov  6 08:49:37 1994") == expected);
    CHECK(formatHTTPDate(*expected) == "Sun, 06 Nov 1994 08:49:37 GMT");
    // A bare number is not accepted as a date.
    CHECK_FALSE(parseHTTPDate("120"));
    // An impossible day is rejected rather than rolled into the next month.
    CHECK_FALSE(parseHTTPDate("Sun, 31 Feb 1994 08:49:37 GMT"));
}

TEST_CASE("HTTP dates past 2262 read as the last date there is, and those before 1970 as 1970") {
    struct Case {
        const char* text;
        platform::Date expected;
    };
    const Case cases[] = {
        {"Sun, 06 Nov 6994 08:49:37 GMT", platform::Date::max()},
        {"Fri, 31 Dec 9999 23:59:59 GMT", platform::Date::max()},
        {"Sat, 12 Apr 2262 00:00:00 GMT", platform::Date::max()},
        {"Fri, 11 Apr 2262 23:47:16 GMT", platform::Date(std::chrono::seconds(9223372036))},
        {"Mon, 01 Jan 1601 00:00:00 GMT", platform::Date()},
        {"Sat, 06 Nov 1677 08:49:37 GMT", platform::Date()},
        {"Wed, 31 Dec 1969 23:59:59 GMT", platform::Date()},
    };
    for (const auto& c : cases) {
        CAPTURE(c.text);
        CHECK(parseHTTPDate(c.text) == c.expected);
    }

    // A cookie of the far future stays; one of the far past deletes its namesake.
    SessionCookieStorage store;
    const auto site = url("https://example.com/");
    // "gone" is already expired and is not stored, "far" is clamped and kept, and "past" has no
    // expiry.
    store.setCookies(HTTPCookie::cookiesFromSetCookieHeaders({"far=1; Expires=Sun, 06 Nov 6994 08:49:37 GMT", "past=1",
                                                              "gone=1; Expires=Mon, 01 Jan 1601 00:00:00 GMT"},
                                                             "example.com", "/"),
                     site, std::nullopt);
    CHECK(names(store.cookiesForURL(site)) == std::vector<std::string>{"far", "past"});
    // A pre-1970 date clamps to the start of 1970, which has passed, so this deletes the stored
    // "past".
    store.setCookies(
        HTTPCookie::cookiesFromSetCookieHeaders({"past=2; Expires=Sat, 06 Nov 1677 08:49:37 GMT"}, "example.com", "/"),
        site, std::nullopt);
    CHECK(names(store.cookiesForURL(site)) == std::vector<std::string>{"far"});
}

namespace {
// What one response of `host` sets: cookies named prefix0, prefix1, ... with the given attributes.
void setMany(SessionCookieStorage& store, const std::string& host, const std::string& prefix, int count,
             const std::string& attributes = "") {
    std::vector<std::string> values;
    // Each cookie gets a distinct name such as a0 or a1, followed by the shared attributes.
    for (int i = 0; i < count; ++i) values.push_back(prefix + std::to_string(i) + "=v" + attributes);
    // All values arrive as one https response from the host, so secure attributes and the response
    // checks apply as they would for real traffic.
    store.setCookies(HTTPCookie::cookiesFromSetCookieHeaders(values, host, "/"), url(("https://" + host + "/").c_str()),
                     std::nullopt);
}
std::vector<std::string> numbered(const std::string& prefix, int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i) out.push_back(prefix + std::to_string(i));
    return out;
}
}  // namespace

TEST_CASE("a domain keeps its 50 most recently used cookies, however many its servers set") {
    platform::ScopedClock scoped(std::make_shared<platform::ManualClock>());
    SessionCookieStorage store;
    // The host and its parent domain count together, and so does every other host under it.
    setMany(store, "www.example.com", "a", 3000);
    setMany(store, "www.example.com", "d", 10, "; Domain=example.com");
    setMany(store, "shop.example.com", "s", 10);
    // 3000 + 10 + 10 cookies are set but only 50 remain.
    CHECK(store.cookies().size() == 50);
    // The later "d" and "s" cookies pushed out older "a" ones, leaving the 30 newest, a2970 to
    // a2999.
    auto expected = numbered("a", 2970, 3000);
    for (auto more : {numbered("d", 0, 10), numbered("s", 0, 10)})
        expected.insert(expected.end(), more.begin(), more.end());
    CHECK(names(store.cookies()) == expected);
    // So the header a request carries stays bounded too.
    auto header = store.cookieHeaderForURL(url("https://www.example.com/"));
    REQUIRE(header);
    // Each "aNNNN=v; " part is under 16 bytes, so 50 cookies keep the header below 800.
    CHECK(header->size() < 50 * 16);
    // Another domain has room of its own, and a public suffix's own domains each count apart.
    setMany(store, "example.org", "o", 60);
    setMany(store, "one.github.io", "g", 60);
    setMany(store, "two.github.io", "h", 60);
    // 50 for example.com plus 50 each for example.org and the two hosts under the suffix: those
    // two count apart, so 200.
    CHECK(store.cookies().size() == 200);
}

TEST_CASE("past a limit, expired cookies go first, then the least recently used") {
    auto clock = std::make_shared<platform::ManualClock>();
    platform::ScopedClock scoped(clock);
    SUBCASE("a cookie a lookup returned stays, the oldest unused one goes") {
        SessionCookieStorage store;
        std::vector<HTTPCookie> pathed;
        for (int i = 0; i < 50; ++i)
            pathed.push_back(cookie("p" + std::to_string(i), "example.com", "/p" + std::to_string(i)));
        // 50 cookies for one host fill its budget.
        store.setCookies(pathed);
        // This lookup marks p0 as recently used.
        CHECK(names(store.cookiesForURL(url("https://example.com/p0"))) == std::vector<std::string>{"p0"});
        store.setCookie(cookie("new", "example.com"));
        auto expected = numbered("p", 0, 50);
        // The next cookie pushes out p1, the oldest cookie not used since it was set.
        expected.erase(expected.begin() + 1);  // p1
        expected.push_back("new");
        CHECK(names(store.cookies()) == expected);
    }
    SUBCASE("an expired cookie goes before the least recently used one") {
        SessionCookieStorage store;
        setMany(store, "example.com", "a", 20);
        // "soon" expires 10 seconds after being set.
        setMany(store, "example.com", "soon", 1, "; Max-Age=10");
        // 20 + 1 + 29 = 50, so the host is full.
        setMany(store, "example.com", "b", 29);
        clock->advance(std::chrono::seconds(20));
        // At the limit, the expired "soon" is removed instead of a0, the least recently used.
        store.setCookie(cookie("new", "example.com"));
        auto expected = numbered("a", 0, 20);
        for (auto more : {numbered("b", 0, 29), std::vector<std::string>{"new"}})
            expected.insert(expected.end(), more.begin(), more.end());
        CHECK(names(store.cookies()) == expected);
    }
    SUBCASE("the jar holds 3000 cookies: the least recently used of all go") {
        SessionCookieStorage store;
        // 61 sites of 50 cookies each make 3050, so the jar cap of 3000 removes 50.
        for (int d = 0; d < 61; ++d) setMany(store, "site" + std::to_string(d) + ".example", "c", 50);
        CHECK(store.cookies().size() == 3000);
        // site0's cookies were the least recently used of all, so all 50 were removed.
        CHECK_FALSE(store.cookiesForURL(url("https://site0.example/")));
        // This lookup marks site1's cookies as recently used.
        CHECK(names(store.cookiesForURL(url("https://site1.example/"))).size() == 50);
        // site1's were just used: the next to go are site2's.
        setMany(store, "site61.example", "c", 1);
        CHECK(names(store.cookiesForURL(url("https://site1.example/"))).size() == 50);
        // The 3001st cookie removes one of site2's, now the least recently used, since site1's
        // were just used.
        CHECK(names(store.cookiesForURL(url("https://site2.example/"))).size() == 49);
    }
}

TEST_CASE("a cookie larger than 4096 bytes is not stored, and leaves its namesake") {
    SessionCookieStorage store;
    // Name, value, domain ("example.com") and path ("/") together.
    const std::size_t room = 4096 - 1 - 11 - 1;
    auto fits = cookie("a", "example.com");
    fits.value = std::string(room, 'x');
    auto tooLarge = fits;
    tooLarge.value += 'x';
    store.setCookie(fits);
    // One byte over the limit: the cookie is refused and the stored namesake stays.
    store.setCookie(tooLarge);
    REQUIRE(store.cookies().size() == 1);
    CHECK(store.cookies()[0].value.size() == room);
}
