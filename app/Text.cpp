// Trimming with a fallback, and JSON string escaping in the companion service's wire form.
#include "app/Text.hpp"

#include "platform/base/Text.hpp"

namespace brisko::app {

// Worked examples: " a b \n" gives "a b", and "  \n" with the fallback "Mac" gives "Mac".
std::string trimmedOrFallback(std::string_view text, std::string_view fallback) {
    std::string trimmed = platform::trimWhitespaceAndNewlines(text);
    return trimmed.empty() ? std::string(fallback) : trimmed;
}

namespace {
// Runs of plain bytes are copied with one append and flushed only before a byte that needs
// escaping; bytes of 0x80 and above pass through unchanged, so valid UTF-8 stays raw.
void appendEscaped(std::string& out, std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t plainStart = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c >= 0x20 && c != '"' && c != '\\' && c != '/') continue;
        out.append(text.substr(plainStart, i - plainStart));
        plainStart = i + 1;
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '/':
            out += "\\/";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    // Flushes the plain run that follows the last escaped byte, or the whole text when nothing
    // needed escaping.
    out.append(text.substr(plainStart));
}
}  // namespace

void appendJSONString(std::string& out, std::string_view text) {
    out += '"';
    // Valid text is escaped as it stands, and only ill-formed text takes the sanitized copy.
    if (platform::isValidUTF8(text)) {
        appendEscaped(out, text);
    } else {
        appendEscaped(out, platform::sanitizeUTF8(text));
    }
    out += '"';
}

}  // namespace brisko::app
