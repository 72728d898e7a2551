// Conversions and the typed storing, encoding and decoding of mapped fields.
#include "oauth/FieldMapping.hpp"

#include <cmath>

#include "platform/base/Clock.hpp"

namespace brisko::oauth {

Value makeURLValue(const URL& url) {
    // The URL is copied into a shared const object, which URLFromValue later unwraps.
    return Value::object(std::make_shared<const URL>(url));
}

std::optional<URL> URLFromValue(const Value& value) {
    // Only a Value holding a URL object gives a URL. Texts are not parsed here; that is
    // URLConversion's job.
    if (auto url = value.object<const URL>()) return *url;
    return std::nullopt;
}

Value FieldMappingConversions::URLConversion(const Value& value) {
    const auto* text = value.string();
    // A non-text value, such as a URL object already, passes through unchanged for storeField to
    // accept or reject.
    if (!text) return value;
    auto url = URL::parse(*text);
    // Unparseable text becomes a null Value. remainingParameters treats that as absent and keeps
    // no entry for it.
    return url ? makeURLValue(*url) : Value();
}

namespace {
// An integer is taken as is. A finite number is truncated toward zero, so 3599.9 becomes 3599 and
// -1.5 becomes -1. NaN, infinities, non-numbers and booleans that do not also read as integers
// give no value.
std::optional<double> wholeSeconds(const Value& value) {
    if (value.boolean() && !value.integer()) return std::nullopt;
    if (auto i = value.integer()) return static_cast<double>(*i);
    if (auto d = value.number(); d && std::isfinite(*d)) return std::trunc(*d);
    return std::nullopt;
}
}  // namespace

Value FieldMappingConversions::dateSinceNowConversion(const Value& value) {
    auto seconds = wholeSeconds(value);
    // Booleans and non-numbers come back unchanged. storeField for a Date then rejects them, and
    // they remain as additional parameters.
    if (!seconds || value.type() == Value::Type::boolean) return value;
    return Value(platform::dateAfterReceivedLifetime(*seconds));
}

Value FieldMappingConversions::dateEpochConversion(const Value& value) {
    auto seconds = wholeSeconds(value);
    if (!seconds || value.type() == Value::Type::boolean) return value;
    // The value is counted in seconds from the Unix epoch, so 60 means one minute after it.
    return Value(platform::dateFromReceivedTimeIntervalSince1970(*seconds));
}

platform::ArchiveClassList FieldMappingConversions::JSONTypes() {
    return platform::archiveClasses<Dictionary, platform::Array, std::string, platform::ArchiveNumber>();
}

namespace detail {

bool storeField(std::optional<std::string>& field, const Value& value) {
    // On a type mismatch the field is left untouched and false tells the caller to keep the value
    // among the remaining parameters.
    if (!value.string()) return false;
    field = *value.string();
    return true;
}
bool storeField(std::optional<std::string>& field, Value&& value) {
    auto* text = value.string();
    if (!text) return false;
    // The text is moved out, so the caller must not reuse the value's string afterwards.
    field = std::move(*text);
    return true;
}
bool storeField(std::optional<Date>& field, const Value& value) {
    // Only an actual date is stored; numbers must go through a date conversion first.
    if (value.type() != Value::Type::date) return false;
    field = value.date();
    return true;
}
bool storeField(std::optional<URL>& field, const Value& value) {
    auto url = URLFromValue(value);
    if (!url) return false;
    field = std::move(url);
    return true;
}
bool storeField(std::optional<std::vector<std::string>>& field, const Value& value) {
    const auto* list = value.array();
    if (!list) return false;
    std::vector<std::string> texts;
    for (const auto& item : *list) {
        // One non-text item rejects the whole list and leaves the field unchanged. An empty list
        // stores an empty vector.
        if (!item.string()) return false;
        texts.push_back(*item.string());
    }
    field = std::move(texts);
    return true;
}

void encodeField(platform::KeyedArchiver& coder, std::string_view key, const std::optional<std::string>& field) {
    // An absent field writes no key, so decoding sees it as missing and yields nullopt.
    if (field) coder.encodeObject(Value(*field), key);
}
void encodeField(platform::KeyedArchiver& coder, std::string_view key, const std::optional<Date>& field) {
    if (field) coder.encodeObject(Value(*field), key);
}
// URLs are archived as their text.
void encodeField(platform::KeyedArchiver& coder, std::string_view key, const std::optional<URL>& field) {
    if (field) coder.encodeObject(Value(field->absoluteString()), key);
}
void encodeField(platform::KeyedArchiver& coder, std::string_view key,
                 const std::optional<std::vector<std::string>>& field) {
    if (field) coder.encodeObject(Value(Value::Array(field->begin(), field->end())), key);
}

void decodeField(platform::KeyedUnarchiver& coder, std::string_view key, std::optional<std::string>& field) {
    field = coder.decodeObjectOfClass<std::string>(key);
}
void decodeField(platform::KeyedUnarchiver& coder, std::string_view key, std::optional<Date>& field) {
    field = coder.decodeObjectOfClass<Date>(key);
}
void decodeField(platform::KeyedUnarchiver& coder, std::string_view key, std::optional<URL>& field) {
    auto text = coder.decodeObjectOfClass<std::string>(key);
    // Text that no longer parses as a URL decodes as absent.
    field = text ? URL::parse(*text) : std::nullopt;
}
void decodeField(platform::KeyedUnarchiver& coder, std::string_view key,
                 std::optional<std::vector<std::string>>& field) {
    // The field is cleared first because storeField leaves it untouched on failure. A missing
    // list, or one with a non-text item, would otherwise keep the previous value.
    field.reset();
    Value list = coder.decodeObjectOfClasses(platform::archiveClasses<platform::Array, std::string>(), key);
    storeField(field, list);
}

}  // namespace detail
}  // namespace brisko::oauth
