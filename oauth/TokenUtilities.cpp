// Random values, base64url, SHA-256, redaction and form encoding.
#include "oauth/TokenUtilities.hpp"

#include <mutex>

#include <openssl/rand.h>

#include "platform/net/URL.hpp"
#include "platform/storage/Crypto.hpp"

namespace brisko::oauth {
namespace {

// One mutex guards both reading the override in randomURLSafeStringWithSize and replacing it in
// setRandomSource.
std::mutex& randomMutex() {
    static std::mutex m;
    return m;
}
// An empty function means the system source is used.
TokenUtilities::RandomSource& randomSource() {
    static TokenUtilities::RandomSource source;
    return source;
}

// An empty span succeeds without calling RAND_bytes. Otherwise success is RAND_bytes returning 1.
bool systemRandom(std::span<std::uint8_t> bytes) {
    return bytes.empty() || RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
}

// Characters form encoding leaves as they are (a space is turned into "+" afterwards).
const platform::CharacterSet& formAllowedCharacters() {
    // The space is kept in the set so percentEncode leaves it as is. formUrlEncode then turns it
    // into "+".
    static const platform::CharacterSet set(" *-._0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ");
    return set;
}

}  // namespace

std::string TokenUtilities::encodeBase64urlNoPadding(std::span<const std::uint8_t> data) {
    return platform::crypto::base64URLEncode(data, false);
}

// The base64url text has no padding. For example, 32 bytes give 43 characters, and size 0 gives an
// empty string when the source succeeds.
std::optional<std::string> TokenUtilities::randomURLSafeStringWithSize(std::size_t size) {
    Data bytes(size);
    bool ok;
    {
        std::lock_guard lock(randomMutex());
        // The lock is held while the source runs, so a setRandomSource call waits until the draw
        // finishes.
        ok = randomSource() ? randomSource()(bytes) : systemRandom(bytes);
    }
    if (!ok) return std::nullopt;
    return encodeBase64urlNoPadding(bytes);
}

void TokenUtilities::setRandomSource(RandomSource source) {
    std::lock_guard lock(randomMutex());
    randomSource() = std::move(source);
}

Data TokenUtilities::sha256(std::string_view string) {
    return platform::crypto::sha256(string);
}

// Continuation bytes are skipped, so the cut always falls on a character boundary. For
// "abcdefghij" (10 units) the cut is set at index 6, giving "abcdef...[redacted]".
std::string TokenUtilities::redact(std::string_view string) {
    if (string.empty()) return {};
    // Count UTF-16 units: one per UTF-8 lead byte, two for 4-byte sequences.
    std::size_t units = 0;
    std::size_t sixUnitsEnd = string.size();
    for (std::size_t i = 0; i < string.size(); ++i) {
        auto c = static_cast<unsigned char>(string[i]);
        if ((c & 0xC0) == 0x80) continue;
        // The cut is taken at the first lead byte after at least 6 units. With five ASCII letters
        // and then a 4-byte character (7 units so far), the kept prefix holds 7 units.
        if (units >= 6 && sixUnitsEnd == string.size()) sixUnitsEnd = i;
        units += (c >= 0xF0) ? 2 : 1;
    }
    // Texts of 1 to 8 units show nothing of themselves.
    if (units <= 8) return "[redacted]";
    return std::string(string.substr(0, sixUnitsEnd)) + "...[redacted]";
}

std::optional<std::string> TokenUtilities::redact(const std::optional<std::string>& string) {
    if (!string) return std::nullopt;
    return redact(std::string_view(*string));
}

std::string TokenUtilities::formUrlEncode(std::string_view string) {
    std::string encoded = platform::percentEncode(string, formAllowedCharacters());
    // Only the spaces that percentEncode left alone are turned into "+". A literal "+" in the
    // input is not in the set, so it comes out as "%2B".
    for (auto& c : encoded) {
        if (c == ' ') c = '+';
    }
    return encoded;
}

}  // namespace brisko::oauth
