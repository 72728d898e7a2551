// Lenient readers of identity replies.
#include "auth/backend/internal/JSONReading.hpp"

#include <cmath>
#include <cstdlib>

#include "platform/base/Clock.hpp"

namespace brisko::auth::detail {
namespace {

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

// Length of the decimal number at the start of `text` (sign, digits, fraction, exponent), 0 for none.
std::size_t decimalPrefixLength(std::string_view text) {
    std::size_t i = 0;
    // At most one sign comes first; a lone sign with no digits yields 0 below.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < text.size() && isDigit(text[i])) ++i, ++digits;
    // A dot counts only when digits stand on at least one side: ".5" and "5." are numbers, "."
    // alone is not.
    if (i < text.size() && text[i] == '.') {
        std::size_t j = i + 1, fraction = 0;
        while (j < text.size() && isDigit(text[j])) ++j, ++fraction;
        if (digits + fraction > 0) {
            i = j;
            digits += fraction;
        }
    }
    // Without any mantissa digit there is no number, whatever follows.
    if (digits == 0) return 0;
    // An exponent is taken only with at least one digit, so "5e" or "5e+" stops before the e and
    // gives length 1.
    if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < text.size() && (text[j] == '+' || text[j] == '-')) ++j;
        std::size_t expDigits = 0;
        while (j < text.size() && isDigit(text[j])) ++j, ++expDigits;
        if (expDigits > 0) i = j;
    }
    return i;
}

}  // namespace

const JSON* member(const JSON& object, std::string_view key) {
    // Non-object values, including arrays and null, have no members.
    if (!object.is_object()) return nullptr;
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> readText(const JSON& object, std::string_view key) {
    const JSON* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

bool readBoolean(const JSON& object, std::string_view key) {
    const JSON* v = member(object, key);
    return v && v->is_boolean() && v->get<bool>();
}

std::int64_t readInteger(const JSON& object, std::string_view key) {
    const JSON* v = member(object, key);
    if (!v) return 0;
    if (v->is_number_integer()) return v->get<std::int64_t>();
    if (v->is_number_unsigned()) {
        auto u = v->get<std::uint64_t>();
        // Unsigned values above INT64_MAX read as 0 rather than wrapping to a negative number.
        return u > static_cast<std::uint64_t>(INT64_MAX) ? 0 : static_cast<std::int64_t>(u);
    }
    if (v->is_number_float()) {
        double d = v->get<double>();
        // Floats count only when finite and integral; the 9.2e18 bound stays below 2^63 (about
        // 9.223e18), where the cast to int64 would overflow. Example: 3.0 gives 3, 3.5 gives 0.
        if (std::isfinite(d) && std::trunc(d) == d && std::fabs(d) < 9.2e18) return static_cast<std::int64_t>(d);
    }
    return 0;
}

double leadingDecimalValue(std::string_view text) {
    std::size_t start = 0;
    // Skips the same six white-space characters that isspace accepts in the C locale.
    while (start < text.size() && (text[start] == ' ' || text[start] == '\t' || text[start] == '\n' ||
                                   text[start] == '\r' || text[start] == '\f' || text[start] == '\v'))
        ++start;
    std::string_view rest = text.substr(start);
    std::size_t n = decimalPrefixLength(rest);
    // No number gives 0, for example "abc" or "-".
    if (n == 0) return 0;
    // strtod sees only the scanned prefix, so "3600s" reads as 3600.0; the copy is needed because
    // the view need not end in a terminator.
    return std::strtod(std::string(rest.substr(0, n)).c_str(), nullptr);
}

std::optional<platform::Date> readExpiresIn(const JSON& object, std::string_view key) {
    const JSON* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    // A text without a leading number still yields a date, from a lifetime of 0.
    return platform::dateAfterReceivedLifetime(leadingDecimalValue(v->get_ref<const std::string&>()));
}

bool isWholeDecimalNumber(std::string_view text) {
    // An empty text, or any trailing character as in "12 " or "12x", fails.
    return !text.empty() && decimalPrefixLength(text) == text.size();
}

std::optional<platform::Date> readMillisecondsTimestamp(const JSON& object, std::string_view key) {
    const JSON* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    const auto& text = v->get_ref<const std::string&>();
    if (!isWholeDecimalNumber(text)) return std::nullopt;
    double ms = std::strtod(text.c_str(), nullptr);
    // A whole-number text can still exceed a double's range, such as "1e400", which reads as
    // infinity and is rejected here.
    if (!std::isfinite(ms)) return std::nullopt;
    // Milliseconds become seconds: "1500" gives 1.5.
    return platform::dateFromReceivedTimeIntervalSince1970(ms / 1000.0);
}

std::optional<platform::Date> readEnrollmentDate(const JSON& object, std::string_view key) {
    const JSON* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return platform::parseDate(v->get_ref<const std::string&>(), "yyyy-MM-dd'T'HH:mm:ss.SSSZ", platform::TimeZone::utc);
}

std::optional<platform::URL> readURL(const JSON& object, std::string_view key) {
    const JSON* v = member(object, key);
    if (!v || !v->is_string()) return std::nullopt;
    return platform::URL::parse(v->get_ref<const std::string&>());
}

std::optional<std::vector<std::string>> readTextArray(const JSON& object, std::string_view key) {
    const JSON* v = member(object, key);
    if (!v || !v->is_array()) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(v->size());
    for (const auto& e : *v) {
        // One non-text element discards the whole array rather than being skipped.
        if (!e.is_string()) return std::nullopt;
        out.push_back(e.get<std::string>());
    }
    return out;
}

const JSON* readObjectArray(const JSON& object, std::string_view key) {
    const JSON* v = member(object, key);
    if (!v || !v->is_array()) return nullptr;
    for (const auto& e : *v) {
        if (!e.is_object()) return nullptr;
    }
    // Elements are only checked; the array itself is returned, so the pointer stays valid only
    // while the object it came from lives.
    return v;
}

}  // namespace brisko::auth::detail
