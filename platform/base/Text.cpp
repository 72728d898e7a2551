// Printf-style formatting of the system's messages, and UTF-8 validation, repair and trimming.
#include "platform/base/Text.hpp"

#include <cstdio>

namespace brisko::platform {

namespace {

// The spec holds only flags, width and precision; this adds its own length and conversion. For
// example "%5" with 'd' and the integer 42 becomes "%5lld" and prints "   42". A missing argument
// prints as zero, and snprintf cuts any output past 127 characters.
std::string formatNumber(const std::string& spec, char conv, const FormatArg* arg) {
    // Rebuilds a printf spec with a 64-bit length so every integer width prints right.
    char buf[128];
    std::string f = spec;
    if (conv == 'd' || conv == 'i') {
        std::int64_t v = 0;
        if (arg) {
            // An argument of another numeric type is converted: the double 3.7 prints as 3.
            if (auto* i = std::get_if<std::int64_t>(&arg->value()))
                v = *i;
            else if (auto* u = std::get_if<std::uint64_t>(&arg->value()))
                v = static_cast<std::int64_t>(*u);
            else if (auto* d = std::get_if<double>(&arg->value()))
                v = static_cast<std::int64_t>(*d);
        }
        f += "lld";
        std::snprintf(buf, sizeof buf, f.c_str(), static_cast<long long>(v));
    } else if (conv == 'u' || conv == 'x' || conv == 'X' || conv == 'o') {
        std::uint64_t v = 0;
        if (arg) {
            if (auto* i = std::get_if<std::int64_t>(&arg->value()))
                v = static_cast<std::uint64_t>(*i);
            else if (auto* u = std::get_if<std::uint64_t>(&arg->value()))
                v = *u;
            else if (auto* d = std::get_if<double>(&arg->value()))
                v = static_cast<std::uint64_t>(*d);
        }
        f += "ll";
        f += conv;
        std::snprintf(buf, sizeof buf, f.c_str(), static_cast<unsigned long long>(v));
    } else if (conv == 'c') {
        int v = 0;
        if (arg) {
            if (auto* i = std::get_if<std::int64_t>(&arg->value()))
                v = static_cast<int>(*i);
            else if (auto* u = std::get_if<std::uint64_t>(&arg->value()))
                v = static_cast<int>(*u);
        }
        f += 'c';
        std::snprintf(buf, sizeof buf, f.c_str(), v);
    } else {  // f F e E g G a A
        double v = 0;
        if (arg) {
            if (auto* d = std::get_if<double>(&arg->value()))
                v = *d;
            else if (auto* i = std::get_if<std::int64_t>(&arg->value()))
                v = static_cast<double>(*i);
            else if (auto* u = std::get_if<std::uint64_t>(&arg->value()))
                v = static_cast<double>(*u);
        }
        f += conv;
        std::snprintf(buf, sizeof buf, f.c_str(), v);
    }
    return buf;
}

// A null argument means the arguments ran out. Doubles print as %g, so 0.5 gives "0.5" and 1e20
// gives "1e+20".
std::string argText(const FormatArg* arg) {
    if (!arg) return "(null)";
    const auto& v = arg->value();
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    if (auto* i = std::get_if<std::int64_t>(&v)) return std::to_string(*i);
    if (auto* u = std::get_if<std::uint64_t>(&v)) return std::to_string(*u);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%g", std::get<double>(v));
    return buf;
}

// Decodes one code point; returns its length, or 0 for an ill-formed sequence.
size_t decodeOne(std::string_view s, size_t i, char32_t& cp) {
    auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
    // The caller must pass i < s.size(). For example E2 82 AC sets n = 3, starts from 0x2, takes
    // six bits from each continuation byte, and gives 0x20AC.
    unsigned char c = b(i);
    if (c < 0x80) {
        cp = c;
        return 1;
    }
    size_t n;
    char32_t min;
    if ((c & 0xE0) == 0xC0) {
        n = 2, cp = c & 0x1F, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
        n = 3, cp = c & 0x0F, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
        n = 4, cp = c & 0x07, min = 0x10000;
    } else {
        return 0;
    }
    // A sequence cut short by the end of the input counts as ill-formed.
    if (i + n > s.size()) return 0;
    for (size_t k = 1; k < n; ++k) {
        if ((b(i + k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(i + k) & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below min 0x80), values past U+10FFFF, and
    // UTF-16 surrogates.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    return n;
}

// Covers tab through carriage return, space, NEL, no-break space and the Unicode space separators
// and line/paragraph separators.
bool isUnicodeWhitespace(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// Arguments are used strictly in order, one for each conversion. Extra arguments are ignored. For
// example, "%-4@|%x" with a string "ab" and the integer 255 gives "ab  |ff".
std::string format(std::string_view fmt, std::initializer_list<FormatArg> args) {
    std::string out;
    out.reserve(fmt.size() + 16 * args.size());
    auto next = args.begin();
    // Returns null once the arguments run out, so later conversions print "(null)" or zero.
    auto take = [&]() -> const FormatArg* { return next == args.end() ? nullptr : &*next++; };
    for (size_t i = 0; i < fmt.size(); ++i) {
        char c = fmt[i];
        if (c != '%') {
            out += c;
            continue;
        }
        if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
            out += '%';
            ++i;
            continue;
        }
        // %[flags][width][.precision][length]conversion
        size_t j = i + 1;
        std::string spec = "%";
        while (j < fmt.size() && std::string_view("-+ #0").find(fmt[j]) != std::string_view::npos) spec += fmt[j++];
        while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') spec += fmt[j++];
        if (j < fmt.size() && fmt[j] == '.') {
            spec += fmt[j++];
            while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') spec += fmt[j++];
        }
        while (j < fmt.size() && std::string_view("hlqLzjt").find(fmt[j]) != std::string_view::npos) ++j;
        // A spec cut off by the end of the format is copied through as written.
        if (j >= fmt.size()) {
            out.append(fmt.substr(i));
            break;
        }
        char conv = fmt[j];
        switch (conv) {
        case '@':
        case 's': {
            std::string text = argText(take());
            // Flags, width or precision are present. Precision also cuts the text, so "%.2@" with
            // "abc" gives "ab". The result is limited to 1023 bytes.
            if (spec.size() > 1) {  // width for text, e.g. %-10@
                char buf[1024];
                std::snprintf(buf, sizeof buf, (spec + "s").c_str(), text.c_str());
                text = buf;
            }
            out += text;
            break;
        }
        case 'd':
        case 'i':
        case 'u':
        case 'x':
        case 'X':
        case 'o':
        case 'c':
        case 'f':
        case 'F':
        case 'e':
        case 'E':
        case 'g':
        case 'G':
        case 'a':
        case 'A':
            out += formatNumber(spec, conv, take());
            break;
        default:
            // An unknown conversion is copied through as written and uses no argument.
            out.append(fmt.substr(i, j - i + 1));
            break;
        }
        // The loop's ++i then steps past the conversion character.
        i = j;
    }
    return out;
}

// Empty input is valid.
bool isValidUTF8(std::string_view s) {
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t n = decodeOne(s, i, cp);
        if (!n) return false;
        i += n;
    }
    return true;
}

// Each byte that cannot start a valid sequence becomes U+FFFD, and scanning resumes at the next
// byte. So E2 82 followed by 'a' becomes two replacement characters and then 'a'.
std::string sanitizeUTF8(std::string_view s) {
    if (isValidUTF8(s)) return std::string(s);
    std::string out;
    out.reserve(s.size() + 8);
    char32_t cp;
    for (size_t i = 0; i < s.size();) {
        size_t n = decodeOne(s, i, cp);
        if (n) {
            out.append(s.substr(i, n));
            i += n;
        } else {
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string trimWhitespaceAndNewlines(std::string_view input) {
    // After sanitizing, decodeOne never returns 0 on this text, so both loops always move forward.
    std::string clean = sanitizeUTF8(input);
    std::string_view s = clean;
    size_t start = 0;
    char32_t cp;
    while (start < s.size()) {
        size_t n = decodeOne(s, start, cp);
        if (!isUnicodeWhitespace(cp)) break;
        start += n;
    }
    // end is the byte just past the last non-whitespace code point. Input that is all whitespace
    // leaves start == end, which gives an empty result.
    size_t end = start;
    for (size_t i = start; i < s.size();) {
        size_t n = decodeOne(s, i, cp);
        i += n;
        if (!isUnicodeWhitespace(cp)) end = i;
    }
    return std::string(s.substr(start, end - start));
}

// Only ASCII letters change; bytes of multi-byte UTF-8 sequences are left as they are.
std::string asciiLowercase(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool equalsIgnoringASCIICase(std::string_view a, std::string_view b) {
    // Lengths are compared in bytes.
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// substr clamps to s, so a prefix longer than s never matches, and an empty prefix always matches.
bool hasPrefix(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}
bool hasSuffix(std::string_view s, std::string_view suffix) {
    // The size check comes first because substr with a position past the end would throw
    // std::out_of_range.
    return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

}  // namespace brisko::platform
