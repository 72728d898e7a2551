// Encodes values and registered objects into the keyed-archive tree and writes it as a binary plist.
#include "platform/storage/KeyedArchiver.hpp"

#include <map>
#include <typeindex>

#include "platform/base/Text.hpp"
#include "platform/storage/CocoaError.hpp"
#include "platform/storage/KeyedArchiveFormat.hpp"
#include "platform/storage/PropertyList.hpp"

namespace brisko::platform {

using namespace keyed_archive;

// Shared by an archiver and every child archiver made for a nested object, so the first error, the
// secure-coding flag, the class-name overrides and the nesting depth hold for the whole archive.
struct KeyedArchiver::State {
    bool requiresSecureCoding = true;
    std::optional<Error> error;
    std::map<std::type_index, std::string> classNames;
    int depth = 0;
};

namespace {

Error invalidValue(std::string_view detail) {
    return cocoaError(kCoderInvalidValueError,
                      "The data couldn\u2019t be written because it isn\u2019t in the correct format.", detail);
}

}  // namespace

// A top-level archiver writes into its own `top_`; the second constructor makes a child that
// writes into a parent's object dictionary and shares the parent's state.
KeyedArchiver::KeyedArchiver(bool requiresSecureCoding) : state_(std::make_shared<State>()), target_(&top_) {
    state_->requiresSecureCoding = requiresSecureCoding;
}

KeyedArchiver::KeyedArchiver(std::shared_ptr<State> state, Dictionary* target)
    : state_(std::move(state)), target_(target) {}

bool KeyedArchiver::requiresSecureCoding() const {
    return state_->requiresSecureCoding;
}

// A name set here is written in place of the registered class's name for every object of that
// exact runtime type.
void KeyedArchiver::setClassName(const std::type_info& type, std::string_view codedName) {
    state_->classNames[std::type_index(type)] = std::string(codedName);
}

const std::optional<Error>& KeyedArchiver::error() const {
    return state_->error;
}

// Only the first error is kept, so the error reported is the one that stopped encoding; later
// failures are dropped.
void KeyedArchiver::failWithError(Error error) {
    if (!state_->error) state_->error = std::move(error);
}

// Scalars pass through unchanged. A date becomes a class-tagged dictionary holding nanoseconds
// since the epoch as an integer: one second after the epoch is stored as 1000000000. Arrays and
// dictionaries become class-tagged dictionaries of their encoded elements. On failure the result
// is a null Value and the error is recorded.
Value KeyedArchiver::encodeValue(const Value& value) {
    switch (value.type()) {
    case Value::Type::boolean:
    case Value::Type::integer:
    case Value::Type::real:
    case Value::Type::string:
    case Value::Type::data:
        return value;
    case Value::Type::date:
        return Dictionary{
            {std::string(kClassKey), std::string(kArchiveClassDate)},
            {std::string(kTimeKey),
             static_cast<std::int64_t>(
                 std::chrono::duration_cast<std::chrono::nanoseconds>(value.date()->time_since_epoch()).count())}};
    case Value::Type::array: {
        Array items;
        items.reserve(value.array()->size());
        for (const Value& item : *value.array()) items.push_back(encodeValue(item));
        return Dictionary{{std::string(kClassKey), std::string(kArchiveClassArray)},
                          {std::string(kObjectsKey), std::move(items)}};
    }
    case Value::Type::dictionary: {
        Dictionary items;
        for (const auto& [k, item] : *value.dictionary()) items.emplace(k, encodeValue(item));
        return Dictionary{{std::string(kClassKey), std::string(kArchiveClassDictionary)},
                          {std::string(kObjectsKey), std::move(items)}};
    }
    case Value::Type::object: {
        const AnyObject* any = value.anyObject();
        // Objects are encoded only through a class registered for their runtime type; a value
        // without a type counts as unregistered.
        const ArchiveClass* cls = any->type ? ArchiveClassRegistry::byType(*any->type) : nullptr;
        if (!cls) {
            failWithError(invalidValue(format("cannot encode an object of unregistered class %@",
                                              {any->type ? any->type->name() : "(unknown)"})));
            return Value();
        }
        if (state_->requiresSecureCoding && !cls->supportsSecureCoding) {
            failWithError(invalidValue(format("class '%@' does not adopt secure coding", {cls->name})));
            return Value();
        }
        // Encoding recurses through `cls->encode`, so an object that reaches itself would recurse
        // without end; the depth bound turns that into an error.
        if (state_->depth >= kMaxDepth) {
            failWithError(invalidValue("objects nested too deeply (a cycle?)"));
            return Value();
        }
        auto named = state_->classNames.find(std::type_index(*any->type));
        Dictionary fields{{std::string(kClassKey), named != state_->classNames.end() ? named->second : cls->name}};
        // The depth is raised around `encode` so that objects nested inside this one count against
        // the bound, and lowered after it so that siblings do not.
        KeyedArchiver child(state_, &fields);
        ++state_->depth;
        cls->encode(any->pointer.get(), child);
        --state_->depth;
        return fields;
    }
    case Value::Type::null:
        failWithError(invalidValue("a collection holds a null value"));
        return Value();
    case Value::Type::error:
        failWithError(invalidValue("errors cannot be archived"));
        return Value();
    }
    return Value();
}

void KeyedArchiver::encodeObject(const Value& value, std::string_view key) {
    // A null value leaves the key absent. Once any error is recorded nothing more is written, and
    // a value that fails is not stored.
    if (value.isNull() || state_->error) return;
    Value encoded = encodeValue(value);
    if (!state_->error) target_->insert_or_assign(storedKey(key), std::move(encoded));
}

// Scalars need no conversion and replace any earlier value under the same key.
void KeyedArchiver::encodeBool(bool value, std::string_view key) {
    target_->insert_or_assign(storedKey(key), Value(value));
}

void KeyedArchiver::encodeInteger(std::int64_t value, std::string_view key) {
    target_->insert_or_assign(storedKey(key), Value(value));
}

void KeyedArchiver::encodeDouble(double value, std::string_view key) {
    target_->insert_or_assign(storedKey(key), Value(value));
}

Data KeyedArchiver::encodedData() {
    // A recorded error is thrown before anything is written. Errors from the property-list writer
    // come back as the same invalid-value coder error.
    if (state_->error) throw ErrorException(*state_->error);
    Dictionary archive{{std::string(kArchiverKey), std::string(kArchiverName)},
                       {std::string(kVersionKey), kVersion},
                       {std::string(kTopKey), top_}};
    try {
        return PropertyList::write(Value(std::move(archive)), PropertyListFormat::binary);
    } catch (const ErrorException& e) {
        throw ErrorException(invalidValue(e.error().description()));
    }
}

// One archiver, the root stored under the root-object key; throws if encoding or writing fails.
Data KeyedArchiver::archivedDataWithRootObject(const Value& root, bool requiringSecureCoding) {
    KeyedArchiver archiver(requiringSecureCoding);
    archiver.encodeObject(root, kKeyedArchiveRootObjectKey);
    return archiver.encodedData();
}

}  // namespace brisko::platform
