// URLs: parsing, resolution, query items and percent-encoding.
#include <doctest/doctest.h>

#include "platform/net/HTTPHeaders.hpp"
#include "platform/net/URL.hpp"
#include "platform/net/URLError.hpp"
#include "platform/net/URLRequest.hpp"
#include "platform/net/URLResponse.hpp"

using namespace brisko::platform;

TEST_CASE("URLs parse into their components") {
    struct Case {
        const char* text;
        const char* scheme;
        std::optional<std::string> host;
        std::optional<int> port;
        const char* path;
        std::optional<std::string> query;
        std::optional<std::string> fragment;
    };
    const Case cases[] = {
        {"https://example.com", "https", "example.com", {}, "", {}, {}},
        {"http://example.com:8080/a%20b/c?x=1&y#frag", "http", "example.com", 8080, "/a b/c", "x=1&y", "frag"},
        {"HTTP://Example.COM/", "http", "Example.COM", {}, "/", {}, {}},
        {"http://[::1]:9000/v1", "http", "::1", 9000, "/v1", {}, {}},
        {"http://h/?", "http", "h", {}, "/", "", {}},
        {"com.example.app:/oauth2callback?code=abc", "com.example.app", {}, {}, "/oauth2callback", "code=abc", {}},
        {"mailto:someone@example.com", "mailto", {}, {}, "someone@example.com", {}, {}},
        {"data:text/plain,hello", "data", {}, {}, "text/plain,hello", {}, {}},
        {"x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility",
         "x-apple.systempreferences",
         {},
         {},
         "com.apple.preference.security",
         "Privacy_Accessibility",
         {}},
        {"file:///tmp/a%20file.txt", "file", "", {}, "/tmp/a file.txt", {}, {}},
    };
    for (const auto& c : cases) {
        CAPTURE(c.text);
        auto url = URL::parse(c.text);
        REQUIRE(url);
        CHECK(url->absoluteString() == c.text);
        CHECK(url->scheme() == c.scheme);
        CHECK(url->host() == c.host);
        CHECK(url->port() == c.port);
        CHECK(url->path() == c.path);
        CHECK(url->query() == c.query);
        CHECK(url->fragment() == c.fragment);
    }

    auto withUser = URL::parse("https://us%40er:p%3Ass@host.test/");
    REQUIRE(withUser);
    CHECK(withUser->user() == "us@er");
    CHECK(withUser->password() == "p:ss");
    CHECK(withUser->percentEncodedUser() == "us%40er");
}

TEST_CASE("invalid URL text gives no URL instead of failing later") {
    const char* invalid[] = {
        "",
        "relative/path",
        "/absolute/path",
        "http://exa mple.com/",
        "http://example.com/a b",
        "http://example.com/%zz",
        "http://example.com/%4",
        "http://example.com:99999/",
        "http://example.com:12ab/",
        "http://[::1/",
        "http://example.com/\xC3\xA9",
        "http://example.com/<script>",
        "1http://example.com",
        "ht tp://example.com",
        "http://example.com/a\nb",
        "http://exa\x01mple.com/",
    };
    for (const char* text : invalid) {
        CAPTURE(text);
        CHECK_FALSE(URL::parse(text));
    }
}

TEST_CASE("references resolve against a base as RFC 3986 section 5.4 lists") {
    auto base = URL::parse("http://a/b/c/d;p?q");
    REQUIRE(base);
    const std::pair<const char*, const char*> cases[] = {
        {"g:h", "g:h"},
        {"g", "http://a/b/c/g"},
        {"./g", "http://a/b/c/g"},
        {"g/", "http://a/b/c/g/"},
        {"/g", "http://a/g"},
        {"//g", "http://g"},
        {"?y", "http://a/b/c/d;p?y"},
        {"g?y", "http://a/b/c/g?y"},
        {"#s", "http://a/b/c/d;p?q#s"},
        {"g#s", "http://a/b/c/g#s"},
        {";x", "http://a/b/c/;x"},
        {"", "http://a/b/c/d;p?q"},
        {".", "http://a/b/c/"},
        {"..", "http://a/b/"},
        {"../g", "http://a/b/g"},
        {"../..", "http://a/"},
        {"../../../g", "http://a/g"},
        {"/./g", "http://a/g"},
        {"/../g", "http://a/g"},
        {"g.", "http://a/b/c/g."},
        {"..g", "http://a/b/c/..g"},
        {"./../g", "http://a/b/g"},
        {"g/./h", "http://a/b/c/g/h"},
        {"g/../h", "http://a/b/c/h"},
        {"https://other.test/x", "https://other.test/x"},
    };
    for (const auto& c : cases) {
        CAPTURE(c.first);
        auto resolved = URL::parse(c.first, *base);
        REQUIRE(resolved);
        CHECK(resolved->absoluteString() == c.second);
    }
    CHECK_FALSE(URL::parse("g h", *base));
}

TEST_CASE("query items keep their order and tell a missing value from an empty one") {
    auto url = URL::parse("https://h/p?b=2&a=&c&a=1&e=%26%3D%2B&sp=a+b%20c");
    REQUIRE(url);
    auto items = url->queryItems();
    REQUIRE(items);
    const std::vector<URLQueryItem> expected = {
        {"b", "2"}, {"a", ""}, {"c", std::nullopt}, {"a", "1"}, {"e", "&=+"}, {"sp", "a+b c"},
    };
    CHECK(*items == expected);
    CHECK(url->queryValue("a") == "");
    CHECK(url->queryValue("missing") == std::nullopt);
    CHECK_FALSE(URL::parse("https://h/p")->queryItems());
}

TEST_CASE("query items built from components survive reserved characters in names and values") {
    URLComponents c;
    c.scheme = "https";
    c.setHost("accounts.example.test");
    c.setPath("/o/oauth2/v2/auth");
    c.setQueryItems(std::vector<URLQueryItem>{
        {"redirect_uri", "com.example.app:/oauth2callback"},
        {"scope", "openid email profile"},
        {"state", "a&b=c+d#e"},
        {"flag", std::nullopt},
        {"ü", "é"},
    });
    auto url = c.url();
    REQUIRE(url);
    CHECK(url->absoluteString() ==
          "https://accounts.example.test/o/oauth2/v2/auth?redirect_uri=com.example.app:/oauth2callback"
          "&scope=openid%20email%20profile&state=a%26b%3Dc%2Bd%23e&flag&%C3%BC=%C3%A9");
    auto back = URLComponents(*url).queryItems();
    REQUIRE(back);
    CHECK((*back)[2] == URLQueryItem{"state", "a&b=c+d#e"});
    CHECK((*back)[3] == URLQueryItem{"flag", std::nullopt});
    CHECK((*back)[4] == URLQueryItem{"ü", "é"});

    c.setQueryItems(std::nullopt);
    CHECK(c.url()->absoluteString() == "https://accounts.example.test/o/oauth2/v2/auth");
    c.setQueryItems(std::vector<URLQueryItem>{});
    CHECK(c.url()->absoluteString() == "https://accounts.example.test/o/oauth2/v2/auth?");
}

TEST_CASE("percent-encoding encodes what the allowed set lacks and decoding rejects malformed text") {
    CHECK(percentEncode("a b/c?d=e&f", CharacterSet::urlQueryAllowed()) == "a%20b/c?d=e&f");
    CHECK(percentEncode("a b/c?d=e&f", urlQueryItemAllowed()) == "a%20b/c?d%3De%26f");
    CHECK(percentEncode("a/b;c", CharacterSet::urlPathAllowed()) == "a/b%3Bc");
    CHECK(percentEncode("~-._", CharacterSet::unreserved()) == "~-._");
    CHECK(percentEncode("日本", CharacterSet::alphanumerics()) == "%E6%97%A5%E6%9C%AC");
    CHECK(percentEncode("x+y", CharacterSet::alphanumerics().with("+")) == "x+y");
    CHECK(percentDecode("%E6%97%A5%e6%9c%ac") == "日本");
    CHECK(percentDecode("a%2") == std::nullopt);
    CHECK(percentDecode("a%zz") == std::nullopt);
    CHECK(percentDecode("%FF") == std::nullopt);  // not UTF-8
    CHECK(formDecode("a+b%2Bc") == "a b+c");
}

TEST_CASE("URL helpers give origins, file URLs and changed copies") {
    CHECK(URL::parse("HTTPS://Host.Test/x")->origin() == "https://host.test:443");
    CHECK(URL::parse("http://host.test:80/")->origin() == URL::parse("http://host.test/y")->origin());
    CHECK(URL::parse("http://host.test:8080/")->origin() != URL::parse("http://host.test/")->origin());
    CHECK(URL::parse("http://[::1]:81/")->hostAndPort() == "[::1]:81");

    auto file = URL::fileURLWithPath("/tmp/a b#c.txt");
    CHECK(file.absoluteString() == "file:///tmp/a%20b%23c.txt");
    CHECK(file.path() == "/tmp/a b#c.txt");
    CHECK(file.isFileURL());
    CHECK(file.lastPathComponent() == "a b#c.txt");

    auto url = URL::parse("http://h.test/a?q=1#f");
    CHECK(url->withScheme("https")->absoluteString() == "https://h.test/a?q=1#f");
    CHECK(url->withPercentEncodedQuery(std::nullopt)->absoluteString() == "http://h.test/a#f");
    CHECK(url->withFragment(std::nullopt)->absoluteString() == "http://h.test/a?q=1");
    CHECK(url->appendingPathComponent("b c")->absoluteString() == "http://h.test/a/b%20c?q=1#f");
    CHECK_FALSE(url->withScheme("not a scheme"));

    // Copies share their fields; a URL moved from is still the same valid URL.
    URL moved = *url;
    URL taken = std::move(moved);
    CHECK(taken == *url);
    CHECK(moved == *url);  // NOLINT(bugprone-use-after-move)
    CHECK(moved.host() == "h.test");
    moved = URL::fileURLWithPath("/tmp/x");
    CHECK(taken.absoluteString() == "http://h.test/a?q=1#f");
}

TEST_CASE("header fields keep their order and match names without regard to case") {
    HTTPHeaders h{{"Content-Type", "text/plain"}, {"X-B", "1"}};
    h.add("x-b", "2");
    h.set("Accept", "*/*");
    CHECK(h.get("x-B") == "1, 2");
    CHECK(h.values("X-B") == std::vector<std::string>{"1", "2"});
    h.set("X-b", "3");
    REQUIRE(h.size() == 3);
    CHECK(h.fields()[1] == HTTPHeaders::Field{"X-B", "3"});
    CHECK(h.fields()[2].first == "Accept");
    CHECK(h.remove("content-type"));
    CHECK_FALSE(h.contains("Content-Type"));
    h.set("Accept", std::optional<std::string>());
    CHECK(h.size() == 1);
}

TEST_CASE("a response reads its MIME type, encoding and length from its header fields") {
    auto url = *URL::parse("https://h.test/file.json");
    HTTPURLResponse r(url, 200, "HTTP/1.1",
                      {{"Content-Type", "Application/JSON; charset=\"UTF-8\""}, {"Content-Length", "42"}});
    CHECK(r.mimeType() == "application/json");
    CHECK(r.textEncodingName() == "utf-8");
    CHECK(r.expectedContentLength() == 42);
    CHECK(r.suggestedFilename() == "file.json");
    HTTPURLResponse gz(url, 200, "HTTP/1.1", {{"Content-Encoding", "gzip"}, {"Content-Length", "42"}});
    CHECK(gz.expectedContentLength() == URLResponse::kUnknownLength);
    CHECK(HTTPURLResponse::localizedStringForStatusCode(404) == "not found");

    // A field given twice reads as its values joined, as valueForHTTPHeaderField gives it.
    struct Case {
        HTTPHeaders headers;
        std::int64_t length;
        std::optional<std::string> mimeType;
    };
    const Case cases[] = {
        {{{"Content-Length", "4x"}}, URLResponse::kUnknownLength, std::nullopt},
        {{{"content-length", " 7 "}}, 7, std::nullopt},
        {{{"Content-Length", "7"}, {"Content-Length", "7"}}, URLResponse::kUnknownLength, std::nullopt},
        {{{"Content-Encoding", "identity"}, {"Content-Length", "7"}}, 7, std::nullopt},
        {{{"Content-Encoding", "identity"}, {"content-encoding", "gzip"}, {"Content-Length", "7"}},
         URLResponse::kUnknownLength,
         std::nullopt},
        {{{"Content-Type", "text/plain"}, {"Content-Type", "text/html"}},
         URLResponse::kUnknownLength,
         "text/plain, text/html"},
    };
    for (const auto& c : cases) {
        HTTPURLResponse response(url, 200, "HTTP/1.1", c.headers);
        CHECK(response.expectedContentLength() == c.length);
        CHECK(response.mimeType() == c.mimeType);
    }
}

TEST_CASE("a URL's password never shows in its description, its request's or its errors'") {
    auto url = URL::parse("https://alice:s3cr%21t@example.com:8443/path?q=1");
    REQUIRE(url);
    CHECK(url->absoluteString() == "https://alice:s3cr%21t@example.com:8443/path?q=1");  // sent as given
    CHECK(url->description() == "https://alice@example.com:8443/path?q=1");
    CHECK(URLRequest(*url).description().find("s3cr") == std::string::npos);
    auto error = makeURLError(URLErrorCode::timedOut, url);
    CHECK(error.userInfo().at(std::string(kURLErrorFailingURLStringErrorKey)).string()->find("s3cr") ==
          std::string::npos);
    CHECK(error.userInfo().at(std::string(kURLErrorFailingURLErrorKey)).object<URL>()->password() == std::nullopt);
    CHECK(error.description().find("s3cr") == std::string::npos);
    auto plain = URL::parse("https://example.com/x");
    CHECK(plain->withoutPassword() == *plain);
}
