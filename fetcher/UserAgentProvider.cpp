// The standard User-Agent text: a cleaned application token and the system token.
#include "fetcher/UserAgentProvider.hpp"

#include <map>

#include "platform/base/Text.hpp"
#include "platform/storage/Bundle.hpp"
#include "platform/storage/ProcessInfo.hpp"

namespace brisko::fetcher {

namespace {

// Info dictionary keys; the two agent keys are tried before the bundle's own version keys.
constexpr std::string_view kUserAgentIDKey = "ETMUserAgentID";
constexpr std::string_view kUserAgentVersionKey = "ETMUserAgentVersion";
constexpr std::string_view kShortVersionKey = "CFBundleShortVersionString";
constexpr std::string_view kBundleVersionKey = "CFBundleVersion";
constexpr std::string_view kSystemName = "Linux";
// The HTTP token separators that cleanedUserAgentToken removes; blank and tab, which are also
// separators, go with the white space.
constexpr std::string_view kSeparators = "()<>@;:\\\"/[]?={}";

// Decodes one UTF-8 scalar at `i` (advancing it); ill-formed bytes read as themselves.
char32_t decodeUTF8(std::string_view s, std::size_t& i) {
    auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = byte(i);
    // The lead byte gives the sequence length: 0xF0 and up means four bytes, 0xE0 three and 0xC0
    // two. A stray continuation byte from 0x80 to 0xBF counts as a single byte.
    int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : 0;
    // A sequence that would run past the end is not decoded: its lead byte comes back alone and
    // the scan moves on by one byte.
    if (extra == 0 || i + extra >= s.size()) {
        ++i;
        return c;
    }
    // 0x3F >> extra keeps the lead byte's payload bits: 0x1F for two bytes, 0x0F for three, 0x07
    // for four. Continuation bytes are not checked for their 10 prefix.
    char32_t value = c & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) value = (value << 6) | (byte(i + k) & 0x3F);
    i += extra + 1;
    return value;
}

// Unicode white space and line breaks, from tab through carriage return up to the ideographic
// space.
bool isWhitespaceOrNewline(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// An empty value counts as absent, so the caller moves on to its next key.
std::optional<std::string> infoText(const std::shared_ptr<const platform::Bundle>& bundle, std::string_view key) {
    const auto* value = bundle ? bundle->objectForInfoDictionaryKey(key) : nullptr;
    const auto* text = value ? value->string() : nullptr;
    if (!text || text->empty()) return std::nullopt;
    return *text;
}

std::mutex& applicationIdentifierMutex() {
    static std::mutex m;
    return m;
}

// Bundles with no identifier all share one entry.
std::map<std::string, std::string, std::less<>>& applicationIdentifierCache() {
    static std::map<std::string, std::string, std::less<>> cache;
    return cache;
}

}  // namespace

std::string cleanedUserAgentToken(std::optional<std::string_view> token) {
    if (!token) return "";
    std::string replaced;
    // Blanks and commas are replaced first, because the white-space pass would otherwise drop
    // blanks outright; "My App, v2" becomes "My_App__v2".
    for (char c : *token) replaced += (c == ' ' || c == ',') ? '_' : c;
    std::string out;
    for (std::size_t i = 0; i < replaced.size();) {
        std::size_t start = i;
        char32_t c = decodeUTF8(replaced, i);
        if (isWhitespaceOrNewline(c)) continue;
        // Only ASCII can be a separator; other scalars are never compared.
        if (c < 0x80 && kSeparators.find(static_cast<char>(c)) != std::string_view::npos) continue;
        // The original bytes are copied, not the decoded value, so a multi-byte character stays as
        // it was.
        out.append(replaced, start, i - start);
    }
    return out;
}

std::string systemVersionString() {
    // Built once per process, on the first call.
    static const std::string token = [] {
        auto version = platform::ProcessInfo::parseVersion(platform::ProcessInfo::processInfo().kernelVersion());
        return platform::format("%@/%ld.%ld.%ld",
                                {kSystemName, version.majorVersion, version.minorVersion, version.patchVersion});
    }();
    return token;
}

std::string applicationIdentifier(const std::shared_ptr<const platform::Bundle>& givenBundle) {
    std::shared_ptr<const platform::Bundle> bundle = givenBundle ? givenBundle : platform::Bundle::main();
    // The lock is held through the whole computation, so each key is computed only once.
    std::lock_guard lock(applicationIdentifierMutex());
    std::string key = bundle ? bundle->bundleIdentifier().value_or("") : std::string();
    auto& cache = applicationIdentifierCache();
    if (auto it = cache.find(key); it != cache.end()) return it->second;

    std::string name;
    // The name is the agent ID from the info dictionary, else the bundle identifier, else "proc_"
    // followed by the process name.
    if (auto id = infoText(bundle, kUserAgentIDKey)) {
        name = *id;
    } else if (!key.empty()) {
        name = key;
    } else {
        name = platform::format("proc_%@", {platform::ProcessInfo::processInfo().processName()});
    }
    std::string token = cleanedUserAgentToken(name);
    std::optional<std::string> version = infoText(bundle, kUserAgentVersionKey);
    if (!version) version = infoText(bundle, kShortVersionKey);
    if (!version) version = infoText(bundle, kBundleVersionKey);
    std::string cleanedVersion = cleanedUserAgentToken(version);
    // The version is added only when cleaning leaves something of it.
    if (!cleanedVersion.empty()) token += platform::format("/%@", {cleanedVersion});
    cache[key] = token;
    return token;
}

std::string standardUserAgentString(const std::shared_ptr<const platform::Bundle>& bundle) {
    return platform::format("%@ %@", {applicationIdentifier(bundle), systemVersionString()});
}

std::string StandardUserAgentProvider::userAgent() {
    // Two threads may both compute the text, but both produce the same text for the same bundle,
    // so the later write changes nothing.
    if (auto cached = cachedUserAgent()) return *cached;
    std::string computed = standardUserAgentString(bundle_);
    setCachedUserAgent(computed);
    return computed;
}

std::optional<std::string> StandardUserAgentProvider::cachedUserAgent() {
    std::lock_guard lock(mutex_);
    return cachedUserAgent_;
}

void StandardUserAgentProvider::setCachedUserAgent(std::optional<std::string> value) {
    std::lock_guard lock(mutex_);
    cachedUserAgent_ = std::move(value);
}

}  // namespace brisko::fetcher
