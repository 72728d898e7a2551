// The checked user-defaults wrapper, over the in-memory and the file store.
#include <doctest/doctest.h>

#include <limits>
#include <vector>

#include "core/UserDefaults.hpp"
#include "platform/base/Error.hpp"
#include "platform/storage/UserDefaults.hpp"
#include "tests/core/CoreTestEnvironment.hpp"
#include "tests/platform/storage/StorageFixtures.hpp"

using namespace brisko;

// Tests for core::UserDefaults, a checking wrapper over platform::UserDefaults that accepts only
// property-list kinds of value, refuses empty keys with logged warnings, and returns nothing or
// zero when a getter's kind does not match the stored value. The first test runs the same checks
// over the in-memory store and over a folder store. The second shows two wrappers over the same
// suite and folder sharing values through the file. The last fixes how a stored real is turned
// into a 64-bit integer at and beyond the range edges.
TEST_CASE("the wrapper stores property-list values and refuses empty keys and other values with warnings") {
    platform::testing::TemporaryDirectory folder;
    // The same checks run once for each backing store, so both must behave alike.
    for (const auto& store :
         {platform::UserDefaults::Store::inMemory(), platform::UserDefaults::Store::inFolder(folder.path())}) {
        core::UserDefaults defaults(std::make_shared<platform::UserDefaults>(std::string("core.tests"), store));
        // Clearing the log on each pass keeps the logged checks from matching the previous pass's
        // warnings.
        core::testing::clearLoggedLines();

        defaults.setObject(platform::Value("text"), "s");
        defaults.setInteger(42, "i");
        defaults.setBool(true, "b");
        defaults.setDouble(2.5, "d");
        defaults.setObject(platform::Value(platform::Array{1, "two"}), "a");
        CHECK(defaults.stringForKey("s") == "text");
        CHECK(defaults.integerForKey("i") == 42);
        CHECK(defaults.boolForKey("b"));
        // 2.5 is exact as both a double and a float, so the equality holds without rounding.
        CHECK(defaults.floatForKey("d") == 2.5f);
        CHECK(defaults.arrayForKey("a")->size() == 2);

        // A getter of one kind returns nothing for a value of another kind.
        CHECK_FALSE(defaults.stringForKey("i"));
        CHECK_FALSE(defaults.dictionaryForKey("s"));
        // The integer getter returns 0, not an absent value, both for a string and for a missing
        // key.
        CHECK(defaults.integerForKey("s") == 0);
        CHECK(defaults.integerForKey("missing") == 0);

        defaults.setObject(platform::Value("x"), "");
        CHECK(core::testing::logged(
            "[EzevarUtilities/UserDefaults][I-EUL000002] Cannot set object for invalid user default key."));
        CHECK_FALSE(defaults.objectForKey(""));
        CHECK(core::testing::logged("<EzevarUtilities>[I-EUL000001] Cannot get object for invalid user default key."));

        // An Error is not a property-list kind, so the write is refused with a warning and the
        // earlier "text" survives.
        defaults.setObject(platform::Value(platform::Error("d", 1)), "s");
        CHECK(core::testing::logged(
            "[I-EUL000003] Cannot set invalid object to user defaults. Must be a string, number, array, "
            "dictionary, date, or data. Value: "));
        CHECK(defaults.stringForKey("s") == "text");

        defaults.removeObjectForKey("s");
        CHECK_FALSE(defaults.objectForKey("s"));
        // Setting no value removes the key, just as removeObjectForKey does.
        defaults.setObject(std::nullopt, "i");
        CHECK_FALSE(defaults.objectForKey("i"));
    }
}

TEST_CASE("values written through one suite object reach a file another object reads") {
    platform::testing::TemporaryDirectory folder;
    auto store = platform::UserDefaults::Store::inFolder(folder.path());
    core::UserDefaults writer(std::make_shared<platform::UserDefaults>(std::string("shared.suite"), store));
    writer.setObject(platform::Value("kept"), "k");
    // One write is enough to create the suite's file in the folder.
    CHECK(std::filesystem::exists(*store->pathForDomain("shared.suite")));
    core::UserDefaults reader(std::make_shared<platform::UserDefaults>(
        std::string("shared.suite"), platform::UserDefaults::Store::inFolder(folder.path())));
    CHECK(reader.stringForKey("k") == "kept");
    // standardUserDefaults hands back the same object on each call.
    CHECK(core::UserDefaults::standardUserDefaults() == core::UserDefaults::standardUserDefaults());
}

TEST_CASE("a stored real beyond the integer range reads as no integer, never as undefined behaviour") {
    core::UserDefaults defaults(std::make_shared<platform::UserDefaults>(std::string("core.tests.reals"),
                                                                         platform::UserDefaults::Store::inMemory()));
    const double inf = std::numeric_limits<double>::infinity();
    // Reals are truncated toward zero: 12.9 gives 12 and -12.9 gives -12. -2^63 is exactly the
    // smallest int64 and is kept, while 2^63 is one past the largest and, like the huge values,
    // the infinities and NaN, reads as 0.
    const std::vector<std::pair<double, std::int64_t>> cases = {
        {12.9, 12},
        {-12.9, -12},
        {9.2e18, 9200000000000000000},
        {-9223372036854775808.0, std::numeric_limits<std::int64_t>::min()},
        {9223372036854775808.0, 0},
        {1e300, 0},
        {-1e300, 0},
        {inf, 0},
        {-inf, 0},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& [stored, expected] : cases) {
        CAPTURE(stored);
        defaults.setDouble(stored, "n");
        CHECK(defaults.integerForKey("n") == expected);
    }
    defaults.setDouble(1e300, "n");
    // The platform getter underneath reports no integer at all for an out-of-range real, where the
    // wrapper reports 0.
    CHECK_FALSE(defaults.userDefaults()->integerForKey("n"));
}
