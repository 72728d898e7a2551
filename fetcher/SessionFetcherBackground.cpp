// Background sessions: identifiers carrying the fetch's state, their user-defaults record and reconnection.
#include <random>

#include <nlohmann/json.hpp>

#include "fetcher/SessionFetcher.hpp"
#include "fetcher/internal/FetcherEnvironment.hpp"
#include "platform/base/JSON.hpp"
#include "platform/base/Text.hpp"

namespace brisko::fetcher {

using platform::Dictionary;
using platform::Value;

namespace {
// The three reserved metadata keys begin with "_", so sessionUserInfo() leaves them out when it
// rebuilds the caller's dictionary from an identifier.
constexpr std::string_view kDestinationURLKey = "_destURL";
constexpr std::string_view kBodyFileURLKey = "_bodyURL";
constexpr std::string_view kClientWillReconnectKey = "_clientWillReconnect";

// Fills 128 random bits, forces the version and variant bits with the masks below, and prints them
// as uppercase hex in 8-4-4-4-12 groups, so the result holds only hex digits and hyphens and never
// an underscore.
std::string makeUUIDString() {
    // Each thread seeds its own generator once and keeps it, so callers on different threads share
    // no generator state and need no lock.
    static thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<std::uint64_t> distribution;
    std::uint64_t high = distribution(generator), low = distribution(generator);
    high = (high & 0xFFFFFFFFFFFF0FFFULL) | 0x0000000000004000ULL;  // version 4
    low = (low & 0x3FFFFFFFFFFFFFFFULL) | 0x8000000000000000ULL;    // RFC 4122 variant
    char text[37];
    // The groups come from the top 32, middle 16 and low 16 bits of high, then the top 16 and low
    // 48 bits of low: 36 characters plus the terminating NUL fit the 37-byte buffer.
    std::snprintf(text, sizeof text, "%08X-%04X-%04X-%04X-%012llX", static_cast<unsigned>(high >> 32),
                  static_cast<unsigned>((high >> 16) & 0xFFFF), static_cast<unsigned>(high & 0xFFFF),
                  static_cast<unsigned>(low >> 48), static_cast<unsigned long long>(low & 0xFFFFFFFFFFFFULL));
    return text;
}

// A missing array gives an empty list, and entries that are not strings are skipped rather than
// failing the read.
std::vector<std::string> storedIdentifiers() {
    std::vector<std::string> out;
    if (auto array = internal::fetcherUserDefaults()->arrayForKey(kSessionFetcherPersistedDestinationKey)) {
        for (const auto& v : *array) {
            if (const auto* s = v.string()) out.push_back(*s);
        }
    }
    return out;
}

// An empty list removes the key instead of storing an empty array, and every write is synchronized
// at once.
void writeIdentifiers(const std::vector<std::string>& identifiers) {
    auto defaults = internal::fetcherUserDefaults();
    if (identifiers.empty()) {
        defaults->removeObjectForKey(kSessionFetcherPersistedDestinationKey);
    } else {
        platform::Array array(identifiers.begin(), identifiers.end());
        defaults->setObject(Value(std::move(array)), kSessionFetcherPersistedDestinationKey);
    }
    defaults->synchronize();
}

// The record is read, changed and written as one step.
std::mutex& persistedListMutex() {
    static std::mutex m;
    return m;
}

// A key that is present but holds a non-string value counts as absent.
std::optional<std::string> metadataText(const Dictionary& metadata, std::string_view key) {
    auto it = metadata.find(key);
    if (it == metadata.end()) return std::nullopt;
    if (const auto* s = it->second.string()) return *s;
    return std::nullopt;
}
}  // namespace

bool SessionFetcher::useBackgroundSession() const {
    std::lock_guard lock(mutex_);
    return userRequestedBackgroundSession_;
}

void SessionFetcher::setUseBackgroundSession(bool value) {
    std::lock_guard lock(mutex_);
    userRequestedBackgroundSession_ = value;
}

bool SessionFetcher::usingBackgroundSession() const {
    std::lock_guard lock(mutex_);
    return usingBackgroundSession_;
}

std::optional<std::string> SessionFetcher::sessionIdentifier() const {
    std::lock_guard lock(mutex_);
    return sessionIdentifier_;
}

// Marking the fetcher as background and unshared, then restoring its fields from the identifier's
// metadata, happens under mutex_. This is why the restore uses the unsynchronized metadata reader.
void SessionFetcher::setSessionIdentifier(const std::string& identifier) {
    std::lock_guard lock(mutex_);
    sessionIdentifier_ = identifier;
    usingBackgroundSession_ = true;
    canShareSession_ = false;
    restoreDefaultStateForSessionIdentifierMetadata();
}

// The identifier is "<prefix>_<UUID>", plus "_<JSON>" when there is metadata. Later sources win on
// equal keys: stored user info first, then the caller's metadata, then the reserved defaults. For
// example, user info {"a":1} and metadata {"a":2} give "a" = 2.
std::string SessionFetcher::createSessionIdentifierWithMetadata(const std::optional<Dictionary>& metadata) {
    std::lock_guard lock(mutex_);
    sessionIdentifierUUID_ = makeUUIDString();
    std::string identifier =
        platform::format("%@_%@", {std::string(kSessionIdentifierPrefix), *sessionIdentifierUUID_});
    Dictionary merged = sessionUserInfo_.value_or(Dictionary{});
    if (metadata) {
        for (const auto& [k, v] : *metadata) merged[k] = v;
    }
    // Called with mutex_ held, which the default-metadata reader relies on, since it takes no lock
    // itself.
    if (auto defaults = sessionIdentifierDefaultMetadata()) {
        for (const auto& [k, v] : *defaults) merged[k] = v;
    }
    if (!merged.empty()) {
        std::string json = Value(merged).toJSON().dump();
        if (!json.empty()) identifier += platform::format("_%@", {json});
    }
    sessionIdentifier_ = identifier;
    didCreateSessionIdentifier_ = true;
    return identifier;
}

// Reads the metadata back from the text after the second underscore. A missing identifier, empty
// or non-object JSON, or JSON that fails to parse within the depth limit all give nullopt.
std::optional<Dictionary> SessionFetcher::sessionIdentifierMetadataUnsynchronized() const {
    if (!sessionIdentifier_) return std::nullopt;
    // "<prefix>_<UUID>_<JSON>": all three parts must be there.
    const std::string& text = *sessionIdentifier_;
    auto first = text.find('_');
    if (first == std::string::npos || first == 0) return std::nullopt;
    auto second = text.find('_', first + 1);
    if (second == std::string::npos || second == first + 1) return std::nullopt;
    // Only the text up to the first newline is parsed, and anything after it is ignored.
    auto end = text.find('\n', second + 1);
    std::string json = text.substr(second + 1, end == std::string::npos ? std::string::npos : end - second - 1);
    if (json.empty()) return std::nullopt;
    // Identifiers come back from the user defaults at launch, or from a caller: their metadata is read
    // bounded, as generously as a reply (it holds the caller's own dictionary).
    auto parsed = platform::readJSON(json, platform::kMaxReplyJSONDepth);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    auto value = Value::fromJSON(*parsed);
    if (const auto* dict = value.dictionary()) return *dict;
    return std::nullopt;
}

std::optional<Dictionary> SessionFetcher::sessionIdentifierMetadata() const {
    std::lock_guard lock(mutex_);
    return sessionIdentifierMetadataUnsynchronized();
}

// Captures the destination file, the body file and the reconnect flag, so a fetcher rebuilt from
// the identifier alone can restore them. It takes no lock, so callers must hold mutex_.
std::optional<Dictionary> SessionFetcher::sessionIdentifierDefaultMetadata() const {
    Dictionary metadata;
    if (destinationFileURL_) metadata[std::string(kDestinationURLKey)] = destinationFileURL_->absoluteString();
    if (bodyFileURL_) metadata[std::string(kBodyFileURLKey)] = bodyFileURL_->absoluteString();
    if (clientWillReconnectBackgroundSession_) metadata[std::string(kClientWillReconnectKey)] = "YES";
    if (metadata.empty()) return std::nullopt;
    return metadata;
}

// A key that is absent leaves its field as it was. For the reconnect flag, "YES" or "true" in any
// case, or "1", give true, and any other string gives false.
void SessionFetcher::restoreDefaultStateForSessionIdentifierMetadata() {
    auto metadata = sessionIdentifierMetadataUnsynchronized();
    if (!metadata) return;
    if (auto text = metadataText(*metadata, kDestinationURLKey)) destinationFileURL_ = platform::URL::parse(*text);
    if (auto text = metadataText(*metadata, kBodyFileURLKey)) bodyFileURL_ = platform::URL::parse(*text);
    if (auto text = metadataText(*metadata, kClientWillReconnectKey)) {
        clientWillReconnectBackgroundSession_ = platform::equalsIgnoringASCIICase(*text, "YES") || *text == "1" ||
                                                platform::equalsIgnoringASCIICase(*text, "true");
    }
}

// An explicitly set dictionary wins. Otherwise the identifier's metadata is used without its "_"
// keys, and an empty result becomes nullopt.
std::optional<Dictionary> SessionFetcher::sessionUserInfo() const {
    std::lock_guard lock(mutex_);
    if (sessionUserInfo_) return sessionUserInfo_;
    auto metadata = sessionIdentifierMetadataUnsynchronized();
    if (!metadata) return std::nullopt;
    Dictionary info;
    for (const auto& [k, v] : *metadata) {
        if (!platform::hasPrefix(k, "_")) info[k] = v;
    }
    if (info.empty()) return std::nullopt;
    return info;
}

void SessionFetcher::setSessionUserInfo(std::optional<Dictionary> info) {
    std::lock_guard lock(mutex_);
    sessionUserInfo_ = std::move(info);
}

bool SessionFetcher::clientWillReconnectBackgroundSession() const {
    std::lock_guard lock(mutex_);
    return clientWillReconnectBackgroundSession_;
}

void SessionFetcher::setClientWillReconnectBackgroundSession(bool value) {
    std::lock_guard lock(mutex_);
    clientWillReconnectBackgroundSession_ = value;
}

bool SessionFetcher::wasCreatedFromBackgroundSession() const {
    std::lock_guard lock(mutex_);
    return wasCreatedFromBackgroundSession_;
}

// Unregisters this fetcher from the identifier registry before dropping the identifier, so the
// identifier can no longer find it.
void SessionFetcher::forgetSessionIdentifierForFetcher() {
    std::lock_guard lock(mutex_);
    if (sessionIdentifier_) internal::forgetSessionIdentifier(*sessionIdentifier_, this);
    sessionIdentifier_.reset();
    didCreateSessionIdentifier_ = false;
}

// Keeps only stored identifiers that still have a live registered fetcher. Because add and remove
// rewrite the list from this result, stale entries fall out of the record on the next write.
std::optional<std::vector<std::string>> SessionFetcher::activePersistedBackgroundSessions() {
    std::vector<std::string> active;
    for (const auto& identifier : storedIdentifiers()) {
        if (internal::fetcherForSessionIdentifier(identifier)) active.push_back(identifier);
    }
    if (active.empty()) return std::nullopt;
    return active;
}

// The identifier is read (under mutex_) before persistedListMutex is taken, so the two locks are
// never held together. Adding an identifier that is already listed writes nothing.
void SessionFetcher::addPersistedBackgroundSessionToDefaults() {
    auto identifier = sessionIdentifier();
    if (!identifier) return;
    std::lock_guard lock(persistedListMutex());
    auto active = activePersistedBackgroundSessions().value_or(std::vector<std::string>{});
    if (std::find(active.begin(), active.end(), *identifier) != active.end()) return;
    active.push_back(*identifier);
    writeIdentifiers(active);
}

// Nothing is written when no session is active or the identifier is not in the list.
void SessionFetcher::removePersistedBackgroundSessionFromDefaults() {
    auto identifier = sessionIdentifier();
    if (!identifier) return;
    std::lock_guard lock(persistedListMutex());
    auto active = activePersistedBackgroundSessions();
    if (!active) return;
    auto it = std::find(active->begin(), active->end(), *identifier);
    if (it == active->end()) return;
    active->erase(it);
    writeIdentifiers(*active);
}

// Prefers the fetcher already registered for the identifier. Otherwise it builds one only for
// identifiers carrying the session prefix, restores its state through setSessionIdentifier, and
// registers it.
std::shared_ptr<SessionFetcher> SessionFetcher::fetcherWithSessionIdentifier(const std::string& identifier) {
    if (auto live = internal::fetcherForSessionIdentifier(identifier)) return live;
    if (!platform::hasPrefix(identifier, kSessionIdentifierPrefix)) return nullptr;
    auto fetcher = fetcherWithRequest(std::nullopt);
    fetcher->setSessionIdentifier(identifier);
    internal::registerSessionIdentifier(identifier, fetcher);
    {
        std::lock_guard lock(fetcher->mutex_);
        fetcher->wasCreatedFromBackgroundSession_ = true;
    }
    return fetcher;
}

// Live fetchers are returned as they are. Missing ones are rebuilt, and started at once unless
// their metadata says the client will reconnect them itself. Identifiers without the prefix are
// skipped.
std::vector<std::shared_ptr<SessionFetcher>> SessionFetcher::fetchersForBackgroundSessions() {
    std::vector<std::shared_ptr<SessionFetcher>> fetchers;
    for (const auto& identifier : storedIdentifiers()) {
        auto fetcher = internal::fetcherForSessionIdentifier(identifier);
        if (!fetcher) {
            fetcher = fetcherWithSessionIdentifier(identifier);
            if (!fetcher) continue;
            if (!fetcher->clientWillReconnectBackgroundSession()) fetcher->beginFetchWithCompletionHandler(nullptr);
        }
        fetchers.push_back(fetcher);
    }
    return fetchers;
}

void SessionFetcher::reconnectFetchersForBackgroundSessionsOnAppLaunch() {
    // Runs on the main queue later and discards the returned list; the needed fetches were already
    // started inside it.
    platform::DispatchQueue::main()->async([] { fetchersForBackgroundSessions(); });
}

}  // namespace brisko::fetcher
