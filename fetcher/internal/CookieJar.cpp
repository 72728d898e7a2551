// The cookie jar's indexes, limits and eviction.
#include "fetcher/internal/CookieJar.hpp"

#include <algorithm>

#include "fetcher/internal/PublicSuffixes.hpp"
#include "platform/base/Text.hpp"

namespace brisko::fetcher::internal {

namespace {

// The index key drops a leading dot and then lowercases the ASCII, so ".Example.COM" and
// "example.com" share a bucket.
std::string domainKeyOf(const HTTPCookie& cookie) {
    std::string_view domain = cookie.domain;
    if (!domain.empty() && domain.front() == '.') domain.remove_prefix(1);
    return platform::asciiLowercase(domain);
}

// Counts name, value, domain and path; other attributes are left out.
std::size_t byteSize(const HTTPCookie& cookie) {
    return cookie.name.size() + cookie.value.size() + cookie.domain.size() + cookie.path.size();
}

// Compares the raw domain, so ".a.test" and "a.test" fill one domain bucket yet stay separate
// cookies.
bool sameIdentity(const HTTPCookie& a, const HTTPCookie& b) {
    return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

// An emptied bucket is erased, so lookups never meet empty lists.
template <class Bucket, class Entry>
void removeFrom(std::unordered_map<std::string, Bucket>& index, const std::string& key, Entry* entry) {
    auto it = index.find(key);
    if (it == index.end()) return;
    std::erase(it->second, entry);
    if (it->second.empty()) index.erase(it);
}

}  // namespace

// A cookie without an expiry date never counts as expired here.
bool CookieJar::isExpired(const HTTPCookie& cookie, platform::Date now) {
    return cookie.expiresDate && *cookie.expiresDate < now;
}

void CookieJar::store(const HTTPCookie& cookie, platform::Date now) {
    // An oversized cookie is ignored and leaves any namesake in place.
    if (byteSize(cookie) > kMaxCookieBytes) return;
    std::string domainKey = domainKeyOf(cookie);
    // The namesake is removed before the expiry check, so an expired cookie deletes the one it
    // matches and is not stored itself.
    if (Entry* namesake = namesakeOf(domainKey, cookie)) erase(namesake);
    if (isExpired(cookie, now)) return;

    // IP addresses form their own group; other domains are grouped by registrable domain for the
    // per-domain limit.
    std::string group = isIPAddress(domainKey) ? domainKey : std::string(registrableDomain(domainKey));
    // Order grows with every store; it keys entries_ and breaks ties between equal expiry dates in
    // byExpiry_.
    const Order order = nextOrder_++;
    Entry* entry =
        &entries_.emplace(order, Entry{cookie, order, std::move(domainKey), group, nextUse_++}).first->second;
    byDomain_[entry->domainKey].push_back(entry);
    byGroup_[group].push_back(entry);
    byUse_.emplace(entry->lastUse, entry);
    if (cookie.expiresDate) byExpiry_.emplace(*cookie.expiresDate, order, entry);

    // Over the limit, expired cookies are purged first; only if the group is still too full does
    // its least recently used member go.
    if (byGroup_[group].size() > kMaxCookiesPerDomain) {
        removeExpired(now);
        // The new cookie is the group's most recently used, so another one goes.
        const Bucket& members = byGroup_[group];
        if (members.size() > kMaxCookiesPerDomain) {
            erase(*std::min_element(members.begin(), members.end(),
                                    [](const Entry* a, const Entry* b) { return a->lastUse < b->lastUse; }));
        }
    }
    if (entries_.size() > kMaxCookies) {
        removeExpired(now);
        // The global limit evicts the least recently used cookie in the whole jar.
        if (entries_.size() > kMaxCookies) erase(byUse_.begin()->second);
    }
}

CookieJar::Entry* CookieJar::namesakeOf(const std::string& domainKey, const HTTPCookie& cookie) const {
    auto it = byDomain_.find(domainKey);
    if (it == byDomain_.end()) return nullptr;
    for (Entry* e : it->second) {
        if (sameIdentity(e->cookie, cookie)) return e;
    }
    return nullptr;
}

void CookieJar::remove(const HTTPCookie& cookie) {
    if (Entry* namesake = namesakeOf(domainKeyOf(cookie), cookie)) erase(namesake);
}

// byExpiry_ is ordered by date first, so the loop stops at the first cookie that is still valid.
void CookieJar::removeExpired(platform::Date now) {
    while (!byExpiry_.empty() && std::get<0>(*byExpiry_.begin()) < now) erase(std::get<2>(*byExpiry_.begin()));
}

void CookieJar::clear() {
    byDomain_.clear();
    byGroup_.clear();
    byUse_.clear();
    byExpiry_.clear();
    entries_.clear();
}

// Every index is cleared before entries_ erases the entry, because the entry's own fields supply
// the keys and the pointer dangles afterwards.
void CookieJar::erase(Entry* entry) {
    removeFrom(byDomain_, entry->domainKey, entry);
    removeFrom(byGroup_, entry->group, entry);
    byUse_.erase({entry->lastUse, entry});
    if (entry->cookie.expiresDate) byExpiry_.erase({*entry->cookie.expiresDate, entry->order, entry});
    entries_.erase(entry->order);
}

// Removing and re-adding keeps byUse_ ordered by the new use count.
void CookieJar::touch(Entry* entry) {
    byUse_.erase({entry->lastUse, entry});
    entry->lastUse = nextUse_++;
    byUse_.emplace(entry->lastUse, entry);
}

std::vector<HTTPCookie> CookieJar::find(std::span<const std::string> domains,
                                        const std::function<bool(const HTTPCookie&)>& accept) {
    std::vector<Entry*> found;
    for (const auto& domain : domains) {
        auto it = byDomain_.find(domain);
        if (it == byDomain_.end()) continue;
        for (Entry* e : it->second) {
            if (accept(e->cookie)) found.push_back(e);
        }
    }
    // Sorting by order gives insertion order and brings duplicates together for std::unique;
    // otherwise a domain listed twice would return its cookies twice.
    std::sort(found.begin(), found.end(), [](const Entry* a, const Entry* b) { return a->order < b->order; });
    found.erase(std::unique(found.begin(), found.end()), found.end());
    std::vector<HTTPCookie> out;
    out.reserve(found.size());
    for (Entry* e : found) {
        // Every cookie handed out counts as a use, which keeps it from least-recently-used
        // eviction.
        touch(e);
        out.push_back(e->cookie);
    }
    return out;
}

// Copies every stored cookie, expired ones included, without changing their use counts.
std::vector<HTTPCookie> CookieJar::all() const {
    std::vector<HTTPCookie> out;
    out.reserve(entries_.size());
    for (const auto& [order, e] : entries_) out.push_back(e.cookie);
    return out;
}

}  // namespace brisko::fetcher::internal
