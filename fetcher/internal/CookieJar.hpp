// The cookies of one cookie store: kept in the order stored, indexed by domain, within fixed limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <span>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include "fetcher/HTTPCookie.hpp"

namespace brisko::fetcher::internal {

// The limits keep the jar, and the "Cookie" header of any request, bounded whatever servers send (RFC
// 6265 section 6.1 asks for at least these): a cookie whose name, value, domain and path take more than
// kMaxCookieBytes is not stored; past kMaxCookiesPerDomain cookies of one registrable domain (the
// domain one level below its public suffix: www.example.co.uk and example.co.uk are both
// example.co.uk), or kMaxCookies in all, expired cookies go first, then the least recently used one of
// that domain, or of the jar. A cookie counts as used when stored and when a lookup returns it.
//
// Not thread-safe: the store that owns the jar holds the lock.
class CookieJar {
public:
    static constexpr std::size_t kMaxCookieBytes = 4096;
    static constexpr std::size_t kMaxCookiesPerDomain = 50;
    static constexpr std::size_t kMaxCookies = 3000;

    // Expired when the expiry date has passed; a session cookie never expires here.
    static bool isExpired(const HTTPCookie& cookie, platform::Date now);

    // Stores the cookie after the others, in place of its namesake (the same name, domain and path,
    // compared exactly); an expired cookie only removes its namesake.
    void store(const HTTPCookie& cookie, platform::Date now);
    // Removes the namesake of the cookie.
    void remove(const HTTPCookie& cookie);
    void removeExpired(platform::Date now);
    void clear();

    // The cookies whose domain, in lower case and without a leading dot, is one of `domains` and which
    // `accept` takes, in stored order; each counts as used.
    std::vector<HTTPCookie> find(std::span<const std::string> domains,
                                 const std::function<bool(const HTTPCookie&)>& accept);
    // Every cookie, in stored order.
    std::vector<HTTPCookie> all() const;

private:
    using Order = std::uint64_t;  // a cookie's place in stored order
    struct Entry {
        HTTPCookie cookie;
        Order order;
        std::string domainKey;  // the domain in lower case, without a leading dot
        std::string group;      // its registrable domain, which the per-domain limit counts
        std::uint64_t lastUse;
    };
    using Bucket = std::vector<Entry*>;

    Entry* namesakeOf(const std::string& domainKey, const HTTPCookie& cookie) const;
    void erase(Entry* entry);
    void touch(Entry* entry);

    Order nextOrder_ = 0;
    std::uint64_t nextUse_ = 0;
    std::map<Order, Entry> entries_;
    // The indexes point into entries_, whose elements stay where they are until erased.
    std::unordered_map<std::string, Bucket> byDomain_;
    std::unordered_map<std::string, Bucket> byGroup_;
    std::set<std::pair<std::uint64_t, Entry*>> byUse_;              // each use is another number
    std::set<std::tuple<platform::Date, Order, Entry*>> byExpiry_;  // cookies with an expiry date
};

}  // namespace brisko::fetcher::internal
