// The fetcher's cookie store: storing, replacing, expiring and looking up cookies per RFC 6265.
#include "fetcher/SessionCookieStorage.hpp"
#include "fetcher/internal/HeaderFields.hpp"
#include "fetcher/internal/PublicSuffixes.hpp"

#include <iterator>

#include "platform/base/Clock.hpp"
#include "platform/base/Text.hpp"

namespace brisko::fetcher {

namespace {

// "localhost.local" is not treated as local here, so a request to it goes through the ordinary
// domain lookup even though it is one of kLocalDomains.
bool isLocalHost(std::string_view host) {
    return platform::equalsIgnoringASCIICase(host, "localhost") || host == "::1" || host == "[::1]" ||
           host == "127.0.0.1";
}

// The domains whose cookies may go to a request to a local server, in lower case.
constexpr std::string_view kLocalDomains[] = {"localhost", "127.0.0.1", "::1", "[::1]", "localhost.local"};

}  // namespace

bool SessionCookieStorage::hasCookieExpired(const HTTPCookie& cookie) {
    return internal::CookieJar::isExpired(cookie, platform::now());
}

// Returns a copy taken under the lock, so callers can walk it without holding mutex_.
std::vector<HTTPCookie> SessionCookieStorage::cookies() const {
    std::lock_guard lock(mutex_);
    return jar_.all();
}

// The caller must hold mutex_. Cookies lacking a name, domain or path are dropped silently.
void SessionCookieStorage::internalSetCookie(const HTTPCookie& cookie) {
    if (policy_ == HTTPCookieAcceptPolicy::never) return;
    if (cookie.name.empty() || cookie.domain.empty() || cookie.path.empty()) return;
    jar_.store(cookie, platform::now());
}

void SessionCookieStorage::setCookie(const HTTPCookie& cookie) {
    std::lock_guard lock(mutex_);
    internalSetCookie(cookie);
}

void SessionCookieStorage::setCookies(const std::vector<HTTPCookie>& cookies) {
    std::lock_guard lock(mutex_);
    jar_.removeExpired(platform::now());
    for (const auto& c : cookies) internalSetCookie(c);
}

void SessionCookieStorage::setCookies(const std::vector<HTTPCookie>& cookies, const std::optional<platform::URL>& url,
                                      const std::optional<platform::URL>& mainDocumentURL) {
    std::lock_guard lock(mutex_);
    if (policy_ == HTTPCookieAcceptPolicy::never) return;
    std::string host = url ? platform::asciiLowercase(url->host().value_or("")) : std::string();
    // Under onlyFromMainDocumentDomain, a missing main document or host refuses every cookie.
    // storeCookiesFromResponse passes no main document, so responses store nothing under this
    // policy.
    if (policy_ == HTTPCookieAcceptPolicy::onlyFromMainDocumentDomain) {
        auto mainHost = mainDocumentURL ? mainDocumentURL->host().value_or("") : std::string();
        if (mainHost.empty() || host.empty() || !domainMatches(host, mainHost)) return;
    }
    jar_.removeExpired(platform::now());
    bool secureURL = url && platform::equalsIgnoringASCIICase(url->scheme(), "https");
    for (const auto& c : cookies) {
        // Without a URL, no host or https check applies, and only internalSetCookie's checks
        // remain.
        if (url) {
            // A response may only set cookies for its own host or a domain that covers it, never for a
            // public suffix, and a secure cookie only over https.
            bool allowed =
                c.isHostOnly()
                    ? platform::equalsIgnoringASCIICase(c.domain, host)
                    : domainMatches(host, c.domain) &&
                          !internal::isPublicSuffix(platform::asciiLowercase(std::string_view(c.domain).substr(1)));
            if (!allowed || (c.secure && !secureURL)) continue;
        }
        internalSetCookie(c);
    }
}

void SessionCookieStorage::deleteCookie(const HTTPCookie& cookie) {
    std::lock_guard lock(mutex_);
    jar_.remove(cookie);
}

std::vector<HTTPCookie> SessionCookieStorage::cookiesFor(std::string_view rawHost, std::string_view path,
                                                         std::string_view scheme) const {
    std::lock_guard lock(mutex_);
    // Purging inside a const lookup works because jar_ is mutable.
    jar_.removeExpired(platform::now());
    std::string host = platform::asciiLowercase(rawHost);
    if (host.empty()) return {};
    const bool local = isLocalHost(host);
    const bool https = platform::equalsIgnoringASCIICase(scheme, "https");
    // Local servers answer under several names; a cookie of one is a cookie of all. Any other host
    // takes cookies of its own name and of the domains above it.
    std::vector<std::string> domains;
    if (local) {
        domains.assign(std::begin(kLocalDomains), std::end(kLocalDomains));
    } else {
        domains.push_back(host);
        // For "a.b.example.com" the candidate domains are the host itself, then "b.example.com",
        // "example.com" and "com". The predicate below then applies the exact rules.
        for (auto dot = host.find('.'); dot != std::string::npos; dot = host.find('.', dot + 1))
            domains.push_back(host.substr(dot + 1));
    }
    // A local host skips the domain check, since a cookie of any local name counts for all of
    // them.
    return jar_.find(domains, [&](const HTTPCookie& c) {
        bool domainOK =
            local || (c.isHostOnly() ? platform::asciiLowercase(c.domain) == host : domainMatches(host, c.domain));
        return domainOK && pathMatches(path, c.path) && (!c.secure || https);
    });
}

std::optional<std::vector<HTTPCookie>> SessionCookieStorage::cookiesForURL(const platform::URL& url) const {
    auto found = cookiesFor(url.host().value_or(""), url.path(), url.scheme());
    // An empty result becomes nothing rather than an empty list, so cookieHeaderForURL adds no
    // empty "Cookie" header.
    if (found.empty()) return std::nullopt;
    return found;
}

std::optional<std::string> SessionCookieStorage::cookieHeaderForURL(const platform::URL& url) const {
    auto found = cookiesForURL(url);
    if (!found) return std::nullopt;
    return HTTPCookie::requestHeaderValue(*found);
}

std::optional<std::string> SessionCookieStorage::cookieHeaderForRequest(const platform::URLRequest& request) {
    if (!request.url()) return std::nullopt;
    return cookieHeaderForURL(*request.url());
}

void SessionCookieStorage::storeCookiesFromResponse(const platform::HTTPURLResponse& response,
                                                    const platform::URLRequest& request) {
    auto values = response.allHeaderFields().values(internal::kSetCookieField);
    if (values.empty()) return;
    // The request's URL is preferred, falling back to the response's. Its path becomes the default
    // cookie path when a cookie gives no Path.
    const auto& url = request.url() ? *request.url() : response.url();
    setCookies(HTTPCookie::cookiesFromSetCookieHeaders(values, url.host().value_or(""), url.path()), url, std::nullopt);
}

void SessionCookieStorage::removeAllCookies() {
    std::lock_guard lock(mutex_);
    jar_.clear();
}

HTTPCookieAcceptPolicy SessionCookieStorage::cookieAcceptPolicy() const {
    std::lock_guard lock(mutex_);
    return policy_;
}

void SessionCookieStorage::setCookieAcceptPolicy(HTTPCookieAcceptPolicy policy) {
    std::lock_guard lock(mutex_);
    // The new policy only affects later stores; cookies already stored stay.
    policy_ = policy;
}

}  // namespace brisko::fetcher
