// Fuzzes keyed unarchiving of the built-in classes (texts, numbers, data, dates, arrays, dictionaries)
// with secure coding: an archive is refused with the coder's read error or decoded, and what is decoded,
// archived again, decodes the same.
#include <cstddef>
#include <cstdint>
#include <span>

#include "platform/storage/KeyedArchiver.hpp"
#include "platform/storage/KeyedUnarchiver.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko::platform;
using brisko::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto classes = archiveClasses<Dictionary, Array, std::string, Data, Date, ArchiveNumber>();
    Value root;
    try {
        root = KeyedUnarchiver::unarchivedObjectOfClasses(classes, std::span(data, size));
    } catch (const ErrorException& e) {
        require(e.error().code() == kCoderReadCorruptError, "a damaged archive is the coder's read error");
        return 0;
    }
    // Compared as archives, in which a NaN is the same NaN.
    const Data again = KeyedArchiver::archivedDataWithRootObject(root, true);
    const Value reread = KeyedUnarchiver::unarchivedObjectOfClasses(classes, again);
    require(KeyedArchiver::archivedDataWithRootObject(reread, true) == again,
            "an archive written again reads the same");
    return 0;
}
