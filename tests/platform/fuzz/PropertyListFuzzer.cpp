// Fuzzes the property-list reader (XML and binary) with what the readers of its files make of the value:
// the file keychain's item list. A value read is written back in both forms, or refused with the write
// error, and its binary form reads back the same.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/base/Error.hpp"
#include "platform/storage/KeychainItemList.hpp"
#include "platform/storage/PropertyList.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko::platform;
using brisko::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    Value value;
    try {
        value = PropertyList::read(std::span(data, size));
    } catch (const ErrorException& e) {
        require(e.error().code() == kPropertyListReadCorruptError, "a damaged list is the read error");
        return 0;
    }
    if (auto list = KeychainItemList::fromValue(value)) {
        KeychainQuery everything;
        std::vector<KeychainItem> items;
        (void)list->copyMatching(everything, items);
        (void)list->toValue();
    }
    for (const auto format : {PropertyListFormat::binary, PropertyListFormat::xml}) {
        Data written;
        try {
            written = PropertyList::write(value, format);
        } catch (const ErrorException& e) {
            require(e.error().code() == kPropertyListWriteInvalidError, "an unwritable value is the write error");
            require(!PropertyList::isPropertyList(value), "only a value without list form is refused");
            continue;
        }
        const Value again = PropertyList::read(written);
        // Compared by description, which shows dates to the second: libplist rounds a binary date's
        // microseconds down, so one can come back a microsecond early.
        if (format == PropertyListFormat::binary) {
            require(again.description() == value.description(), "the binary form reads back the same");
        }
    }
    return 0;
}
