// Ordered, case-insensitive HTTP header fields.
#include "platform/net/HTTPHeaders.hpp"

#include <charconv>

#include "platform/base/Text.hpp"

namespace brisko::platform {

// Goes through add, so repeated names in the list are all kept, in the list's order.
HTTPHeaders::HTTPHeaders(std::initializer_list<Field> fields) {
    for (auto& f : fields) add(f.first, f.second);
}

// Scans every field so repeated names join in order: "Accept: a" then "accept: b" give "a, b". No
// match gives nothing, while a matching empty field gives an empty string.
std::optional<std::string> HTTPHeaders::get(std::string_view name) const {
    std::optional<std::string> out;
    for (auto& [n, v] : fields_) {
        if (!equalsIgnoringASCIICase(n, name)) continue;
        if (out) {
            *out += ", ";
            *out += v;
        } else {
            out = v;
        }
    }
    return out;
}

std::vector<std::string> HTTPHeaders::values(std::string_view name) const {
    std::vector<std::string> out;
    for (auto& [n, v] : fields_) {
        if (equalsIgnoringASCIICase(n, name)) out.push_back(v);
    }
    return out;
}

bool HTTPHeaders::contains(std::string_view name) const {
    for (auto& f : fields_) {
        if (equalsIgnoringASCIICase(f.first, name)) return true;
    }
    return false;
}

// One pass: the first match is overwritten where it stands, so its position is kept, and each
// later match is erased. erase returns the next field, which is why that branch does not advance.
// Example: [A:1, B:2, a:3] with set("A", "x") becomes [A:x, B:2].
void HTTPHeaders::set(std::string_view name, std::string_view value) {
    bool replaced = false;
    for (auto it = fields_.begin(); it != fields_.end();) {
        if (!equalsIgnoringASCIICase(it->first, name)) {
            ++it;
        } else if (!replaced) {
            it->second = std::string(value);
            replaced = true;
            ++it;
        } else {
            it = fields_.erase(it);
        }
    }
    // Only when no field matched; the new field keeps the caller's spelling of the name.
    if (!replaced) fields_.emplace_back(std::string(name), std::string(value));
}

void HTTPHeaders::set(std::string_view name, const std::optional<std::string>& value) {
    if (value) {
        set(name, std::string_view(*value));
    } else {
        remove(name);
    }
}

void HTTPHeaders::add(std::string_view name, std::string_view value) {
    fields_.emplace_back(std::string(name), std::string(value));
}

void HTTPHeaders::continueLastField(std::string_view text) {
    text = trimHTTPWhitespace(text);
    // Trimming comes first, so a fold of only blanks adds nothing. With no field yet, the text is
    // dropped: "Foo: a" followed by "  b " gives "a b".
    if (fields_.empty() || text.empty()) return;
    auto& value = fields_.back().second;
    if (!value.empty()) value += ' ';
    value += text;
}

bool HTTPHeaders::remove(std::string_view name) {
    return std::erase_if(fields_, [&](const Field& f) { return equalsIgnoringASCIICase(f.first, name); }) > 0;
}

void HTTPHeaders::merge(const HTTPHeaders& other) {
    // Each field goes through set, so repeated names in `other` collapse: [X:1, X:2] leaves only
    // X:2 here.
    for (auto& [n, v] : other.fields_) set(n, std::string_view(v));
}

// Order counts, and values compare case-sensitively: only the names are folded.
bool HTTPHeaders::operator==(const HTTPHeaders& other) const {
    if (fields_.size() != other.fields_.size()) return false;
    for (std::size_t i = 0; i < fields_.size(); ++i) {
        if (!equalsIgnoringASCIICase(fields_[i].first, other.fields_[i].first) ||
            fields_[i].second != other.fields_[i].second) {
            return false;
        }
    }
    return true;
}

std::string_view trimHTTPWhitespace(std::string_view s) {
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::optional<std::int64_t> parseContentLength(std::string_view value) {
    std::optional<std::int64_t> length;
    while (true) {
        const auto comma = value.find(',');
        const auto member = trimHTTPWhitespace(value.substr(0, comma));
        std::int64_t n = -1;
        const auto [end, ec] = std::from_chars(member.data(), member.data() + member.size(), n);
        // Rejects an empty member ("5,"), trailing text ("5x"), a value too large for int64
        // (from_chars reports out of range), a sign ("+5" does not parse) and a negative number.
        if (member.empty() || ec != std::errc() || end != member.data() + member.size() || n < 0) return std::nullopt;
        // "5, 5" gives 5; "5, 6" gives nothing.
        if (length && *length != n) return std::nullopt;
        length = n;
        if (comma == std::string_view::npos) return length;
        value.remove_prefix(comma + 1);
    }
}

}  // namespace brisko::platform
