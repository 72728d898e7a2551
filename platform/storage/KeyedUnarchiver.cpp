// Decodes the keyed-archive tree, checking every class against the caller's allowed list.
#include "platform/storage/KeyedUnarchiver.hpp"

#include <map>

#include "platform/base/Text.hpp"
#include "platform/storage/CocoaError.hpp"
#include "platform/storage/KeyedArchiveFormat.hpp"
#include "platform/storage/PropertyList.hpp"

namespace brisko::platform {

using namespace keyed_archive;

// Shared by the top-level unarchiver and every child coder made for a nested object, since they
// all hold the same shared_ptr. The secure-coding setting, the class overrides, the first error
// and the nesting depth are therefore common to the whole decode.
struct KeyedUnarchiver::State {
    bool requiresSecureCoding = true;
    std::optional<Error> error;
    // Maps a stored class name to the class decoded in its place. std::less<> lets find take a
    // string_view without building a string.
    std::map<std::string, const ArchiveClass*, std::less<>> classOverrides;
    Value archive;  // keeps the tree that every coder's container points into
    // Counts the date, array, dictionary and object levels being decoded right now. DepthGuard
    // raises it, and decodeValue refuses to go past kMaxDepth.
    int depth = 0;
};

namespace {

// Every decoding failure in this file uses kCoderReadCorruptError with the shared corrupt-data
// description and a detail text.
Error corrupt(std::string_view detail) {
    return cocoaError(kCoderReadCorruptError, kCorruptDataDescription, detail);
}

// The class an encoded value was stored as, or nothing for a value no archiver writes.
std::optional<std::string> classOf(const Value& encoded) {
    // Scalars get a fixed class from their plist type, and booleans count as numbers. Only a
    // dictionary holding a string under kClassKey names its own class. Anything else gives
    // nothing, which decodeValue reports as damage.
    switch (encoded.type()) {
    case Value::Type::string:
        return std::string(kArchiveClassString);
    case Value::Type::boolean:
    case Value::Type::integer:
    case Value::Type::real:
        return std::string(kArchiveClassNumber);
    case Value::Type::data:
        return std::string(kArchiveClassData);
    case Value::Type::dictionary: {
        const Value* cls = encoded.find(kClassKey);
        if (cls && cls->string()) return *cls->string();
        return std::nullopt;
    }
    default:
        return std::nullopt;
    }
}

// Builds "A, B, C" for error messages; the separator is added only once the output already holds
// text.
std::string join(const ArchiveClassList& list) {
    std::string out;
    for (const auto& name : list) out += (out.empty() ? "" : ", ") + name;
    return out;
}

}  // namespace

KeyedUnarchiver::KeyedUnarchiver(std::span<const std::uint8_t> data)
    : state_(std::make_shared<State>()), container_(nullptr) {
    // A property-list read error is rethrown as a coder corrupt error, keeping its description as
    // the detail.
    try {
        state_->archive = PropertyList::read(data);
    } catch (const ErrorException& e) {
        throw ErrorException(corrupt("not a property list: " + e.error().description()));
    }
    const Value* archiver = state_->archive.find(kArchiverKey);
    const Value* version = state_->archive.find(kVersionKey);
    const Value* top = state_->archive.find(kTopKey);
    if (!archiver || !archiver->string() || *archiver->string() != kArchiverName)
        throw ErrorException(corrupt("not a keyed archive"));
    if (!version || version->integer() != kVersion) throw ErrorException(corrupt("unknown keyed archive version"));
    if (!top || !top->dictionary()) throw ErrorException(corrupt("keyed archive without its top level"));
    // container_ points into state_->archive, which State owns, so it stays valid for every child
    // coder that shares the state.
    container_ = top->dictionary();
}

// Child coder for one nested object: it shares the state and reads keys from that object's own
// dictionary.
KeyedUnarchiver::KeyedUnarchiver(std::shared_ptr<State> state, const Dictionary* container)
    : state_(std::move(state)), container_(container) {}

bool KeyedUnarchiver::requiresSecureCoding() const {
    return state_->requiresSecureCoding;
}
void KeyedUnarchiver::setRequiresSecureCoding(bool value) {
    state_->requiresSecureCoding = value;
}

void KeyedUnarchiver::setClass(std::string_view codedName, const ArchiveClass* cls) {
    state_->classOverrides[std::string(codedName)] = cls;
}

const std::optional<Error>& KeyedUnarchiver::error() const {
    return state_->error;
}

void KeyedUnarchiver::failWithError(Error error) {
    // The first error wins and later ones are dropped, so error() reports the original cause.
    if (!state_->error) state_->error = std::move(error);
}

const Value* KeyedUnarchiver::stored(std::string_view key) const {
    // The caller's key passes through storedKey before lookup, so it matches the form in which the
    // archiver stored it.
    auto it = container_->find(storedKey(key));
    return it == container_->end() ? nullptr : &it->second;
}

bool KeyedUnarchiver::containsValueForKey(std::string_view key) const {
    return stored(key) != nullptr;
}

std::optional<std::string> KeyedUnarchiver::classNameForKey(std::string_view key) const {
    const Value* v = stored(key);
    // Reports the stored class name only; class overrides are not applied and nothing is checked
    // or decoded.
    return v ? classOf(*v) : std::nullopt;
}

bool KeyedUnarchiver::allow(std::string_view className, const ArchiveClassList* allowed, std::string_view key) {
    // A null list (from decodeObject) or secure coding switched off lets any class through;
    // otherwise the name must match exactly. For example, a stored "NSString" against the list
    // {"NSArray"} fails, and the message lists "NSArray".
    if (!allowed || !state_->requiresSecureCoding) return true;
    for (const auto& name : *allowed) {
        if (name == className) return true;
    }
    failWithError(corrupt(format("value for key '%@' was of unexpected class '%@'. Allowed classes are '%@'.",
                                 {key, className, join(*allowed)})));
    return false;
}

Value KeyedUnarchiver::decodeValue(const Value& encoded, const ArchiveClassList* allowed, std::string_view key) {
    auto className = classOf(encoded);
    if (!className) {
        failWithError(corrupt(format("value for key '%@' is no archived value", {key})));
        return Value();
    }
    // The class to instantiate: an override for the stored name, else the stored name itself.
    const ArchiveClass* cls = nullptr;
    // With an override, the override's own name is what the allowed list is checked against. The
    // stored name then only selects the override.
    if (auto o = state_->classOverrides.find(*className); o != state_->classOverrides.end()) cls = o->second;
    std::string effective = cls ? cls->name : *className;
    if (!allow(effective, allowed, key)) return Value();

    // Texts, numbers and data must be plain values, not dictionaries. A dictionary claiming one of
    // these classes is refused, and the plain value is returned as it is.
    if (effective == kArchiveClassString || effective == kArchiveClassNumber || effective == kArchiveClassData) {
        if (encoded.dictionary()) {
            failWithError(corrupt(format("value for key '%@' claims class '%@' in a wrong form", {key, effective})));
            return Value();
        }
        return encoded;
    }
    if (encoded.type() != Value::Type::dictionary) {
        failWithError(corrupt(format("value for key '%@' is damaged", {key})));
        return Value();
    }
    // Checked before DepthGuard raises the count, so at most kMaxDepth nested levels are decoded.
    if (state_->depth >= kMaxDepth) {
        failWithError(corrupt("archive nested too deeply"));
        return Value();
    }
    // Lowers the depth on every return path, including an exception thrown by cls->decode.
    struct DepthGuard {
        int& depth;
        explicit DepthGuard(int& d) : depth(++d) {}
        ~DepthGuard() { --depth; }
    } guard(state_->depth);

    const Value* objects = encoded.find(kObjectsKey);
    if (effective == kArchiveClassDate) {
        const Value* time = encoded.find(kTimeKey);
        // The time is stored as integer nanoseconds. duration_cast truncates toward zero when
        // Date's duration is coarser than a nanosecond.
        auto nanoseconds = time ? time->integer() : std::nullopt;
        if (!nanoseconds) {
            failWithError(corrupt(format("date for key '%@' is damaged", {key})));
            return Value();
        }
        return Value(Date(std::chrono::duration_cast<Date::duration>(std::chrono::nanoseconds(*nanoseconds))));
    }
    if (effective == kArchiveClassArray) {
        if (!objects || !objects->array()) {
            failWithError(corrupt(format("array for key '%@' is damaged", {key})));
            return Value();
        }
        Array out;
        out.reserve(objects->array()->size());
        // Each element is decoded with the same allowed list and key, so the list must name the
        // element classes too. The first failing element makes the whole array null.
        for (const Value& item : *objects->array()) {
            Value v = decodeValue(item, allowed, key);
            // The shared error is tested, not the returned value, because a nested object's decode
            // can record an error while still returning something.
            if (state_->error) return Value();
            out.push_back(std::move(v));
        }
        return Value(std::move(out));
    }
    if (effective == kArchiveClassDictionary) {
        if (!objects || !objects->dictionary()) {
            failWithError(corrupt(format("dictionary for key '%@' is damaged", {key})));
            return Value();
        }
        Dictionary out;
        // Keys are copied as they are; each value is checked against the same allowed list.
        for (const auto& [k, item] : *objects->dictionary()) {
            Value v = decodeValue(item, allowed, key);
            if (state_->error) return Value();
            out.emplace(k, std::move(v));
        }
        return Value(std::move(out));
    }

    // Any other class must come from an override or from the registry, looked up by its effective
    // name.
    if (!cls) cls = ArchiveClassRegistry::byName(effective);
    if (!cls) {
        failWithError(
            corrupt(format("cannot decode object of class (%@) for key (%@); the class may be defined in source "
                           "code or a library that is not linked",
                           {effective, key})));
        return Value();
    }
    // Runs after the allowed-list check, so a listed class is still refused when it does not
    // support secure coding.
    if (state_->requiresSecureCoding && !cls->supportsSecureCoding) {
        failWithError(corrupt(format("class '%@' does not adopt secure coding", {cls->name})));
        return Value();
    }
    // The class's decode reads its fields through this child. Any error recorded meanwhile, even
    // deeper down, makes the result null.
    KeyedUnarchiver child(state_, encoded.dictionary());
    Value object = cls->decode(child);
    return state_->error ? Value() : object;
}

Value KeyedUnarchiver::decodeObjectOfClasses(const ArchiveClassList& classes, std::string_view key) {
    // Once an error is kept, every later object decode answers null without looking at the
    // archive.
    if (state_->error) return Value();
    const Value* v = stored(key);
    return v ? decodeValue(*v, &classes, key) : Value();
}

Value KeyedUnarchiver::decodeObject(std::string_view key) {
    if (state_->error) return Value();
    // This check comes before the lookup, so under secure coding the call fails even for a key
    // that is absent.
    if (state_->requiresSecureCoding) {
        failWithError(
            corrupt(format("decoding the value for key '%@' needs its allowed classes under secure coding", {key})));
        return Value();
    }
    const Value* v = stored(key);
    // A null list lets nested elements of any class through as well.
    return v ? decodeValue(*v, nullptr, key) : Value();
}

bool KeyedUnarchiver::decodeBool(std::string_view key) {
    // After an error, or for a missing key, the result is false. A number is true when it is
    // nonzero, so 0.5 reads as true.
    const Value* v = state_->error ? nullptr : stored(key);
    if (!v) return false;
    if (auto b = v->boolean()) return *b;
    if (auto n = v->number()) return *n != 0;
    return false;
}

std::int64_t KeyedUnarchiver::decodeInteger(std::string_view key) {
    const Value* v = state_->error ? nullptr : stored(key);
    if (!v) return 0;
    if (auto i = v->integer()) return *i;
    if (auto b = v->boolean()) return *b ? 1 : 0;
    // A real out of the integer range would be undefined to convert; it reads as 0.
    if (auto d = v->number(); d && *d > -9.2e18 && *d < 9.2e18) return static_cast<std::int64_t>(*d);
    return 0;
}

double KeyedUnarchiver::decodeDouble(std::string_view key) {
    const Value* v = state_->error ? nullptr : stored(key);
    if (!v) return 0;
    if (auto d = v->number()) return *d;
    // Booleans read as 1.0 or 0.0; any other class reads as 0.
    if (auto b = v->boolean()) return *b ? 1.0 : 0.0;
    return 0;
}

Value KeyedUnarchiver::unarchivedObjectOfClasses(const ArchiveClassList& classes, std::span<const std::uint8_t> data) {
    // The constructor throws for bytes that are no archive. The new state requires secure coding
    // by default, and an archive without a root gives null with no error.
    KeyedUnarchiver unarchiver(data);
    Value root = unarchiver.decodeObjectOfClasses(classes, kKeyedArchiveRootObjectKey);
    if (unarchiver.error()) throw ErrorException(*unarchiver.error());
    return root;
}

}  // namespace brisko::platform
