// Clocks and date texts.
#include <doctest/doctest.h>

#include <clocale>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "platform/base/Clock.hpp"

using namespace brisko::platform;

namespace {
// Sets TZ for its scope and restores it afterwards; tzset makes the C library reread the variable,
// so local-time conversions change at once.
struct ScopedTZ {
    explicit ScopedTZ(const char* tz) {
        // The value is copied into a string first, because the pointer getenv returns can be
        // invalidated by the setenv that follows.
        if (const char* old = std::getenv("TZ")) previous = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ScopedTZ() {
        // An empty saved value counts as unset, so a TZ that was set to the empty string comes
        // back unset.
        if (previous.empty())
            unsetenv("TZ");
        else
            setenv("TZ", previous.c_str(), 1);
        tzset();
    }
    std::string previous;
};
const Date kSample =
    Date(std::chrono::seconds(1765317249)) + std::chrono::milliseconds(42);  // 2025-12-09T21:54:09.042Z
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
// A number of seconds and the date it should give.
struct SecondsCase {
    double seconds;
    Date expected;
};
}  // namespace

TEST_CASE("ISO-8601 text is UTC with Z, and parses back") {
    // Without the flag, milliseconds are dropped: the .042 vanishes.
    CHECK(iso8601(kSample) == "2025-12-09T21:54:09Z");
    CHECK(iso8601(kSample, true) == "2025-12-09T21:54:09.042Z");
    CHECK(parseISO8601("2025-12-09T21:54:09Z") == Date(std::chrono::seconds(1765317249)));
    // The +09:00 offset is subtracted: 06:54 on the 10th becomes 21:54 on the 9th, equal to
    // kSample with its milliseconds.
    CHECK(parseISO8601("2025-12-10T06:54:09.042+09:00") == kSample);
    // Month 13 is rejected rather than rolled over into the next year.
    CHECK_FALSE(parseISO8601("2025-13-09T21:54:09Z"));
    CHECK_FALSE(parseISO8601("yesterday"));
    // One second before the epoch formats as the last second of 1969.
    CHECK(iso8601(Date(std::chrono::seconds(-1))) == "1969-12-31T23:59:59Z");
}

TEST_CASE("the local day follows the time zone and stays Gregorian whatever the locale") {
    ScopedTZ tz("Asia/Tokyo");
    std::setlocale(LC_ALL, "ja_JP.UTF-8@calendar=japanese");  // may not exist; the output must not care
    // Tokyo is UTC+9, so 21:54 UTC on the 9th is 06:54 on the 10th locally, while the UTC day
    // stays the 9th.
    CHECK(formatDate(kSample, "yyyy-MM-dd", TimeZone::local) == "2025-12-10");
    CHECK(formatDate(kSample, "yyyy-MM-dd", TimeZone::utc) == "2025-12-09");
    CHECK(formatDate(kSample, "yyyy-MM-dd'T'HH:mm:ss.SSSZ", TimeZone::local) == "2025-12-10T06:54:09.042+0900");
    // Puts the C locale back so later tests do not run under the one set above.
    std::setlocale(LC_ALL, "C");
}

TEST_CASE("fixed patterns parse back and reject other text") {
    auto d = parseDate("2025-12-09T21:54:09.042+0000", "yyyy-MM-dd'T'HH:mm:ss.SSSZ", TimeZone::utc);
    REQUIRE(d);
    CHECK(*d == kSample);
    // A space where the pattern wants a literal T fails the whole parse, and the missing seconds
    // would too.
    CHECK_FALSE(parseDate("2025-12-09 21:54", "yyyy-MM-dd'T'HH:mm", TimeZone::utc));
}

TEST_CASE("a manual clock replaces the process clock while installed") {
    auto clock = std::make_shared<ManualClock>(kSample);
    {
        ScopedClock scoped(clock);
        CHECK(now() == kSample);
        clock->advance(std::chrono::seconds(30));
        CHECK(now() == kSample + std::chrono::seconds(30));
    }
    // Once the scope ends, now() no longer reports the advanced manual time.
    CHECK(now() != kSample + std::chrono::seconds(30));
}

TEST_CASE("seconds beyond the dates a Date holds stop at its ends instead of wrapping") {
    using std::chrono::nanoseconds;
    const SecondsCase cases[] = {
        {1.5, Date(std::chrono::milliseconds(1500))},
        {-1.5, Date(std::chrono::milliseconds(-1500))},
        {1e10, Date::max()},  // the year 2286
        {9223372036.9, Date::max()},
        {1e300, Date::max()},
        {kInf, Date::max()},
        {-1e10, Date::min()},
        {-kInf, Date::min()},
        {kNaN, Date()},
    };
    for (const auto& c : cases) {
        CAPTURE(c.seconds);
        CHECK(dateFromTimeIntervalSince1970(c.seconds) == c.expected);
    }
    CHECK(durationFromSeconds<std::chrono::milliseconds>(1e300) == std::chrono::milliseconds::max());
    // Conversion truncates toward zero: -2.9 s gives -2 s, not -3 s.
    CHECK(durationFromSeconds<std::chrono::seconds>(-2.9) == std::chrono::seconds(-2));
    CHECK(durationFromSeconds<nanoseconds>(kNaN) == nanoseconds::zero());

    // Texts of dates beyond that range do the same.
    CHECK(parseISO8601("2300-01-01T00:00:00Z") == Date::max());
    CHECK(parseISO8601("9999-12-31T23:59:59.999Z") == Date::max());
    CHECK(parseISO8601("1600-01-01T00:00:00Z") == Date::min());
    CHECK(parseDate("2262-04-12", "yyyy-MM-dd", TimeZone::utc) == Date::max());
    // The last whole millisecond inside the range parses exactly, without clamping.
    CHECK(parseISO8601("2262-04-11T23:47:16.854Z") == Date(nanoseconds(9223372036854000000)));
}

TEST_CASE("dates and lifetimes from outside input stay where now less them cannot overflow") {
    using std::chrono::seconds;
    const SecondsCase dates[] = {
        {1741519530, Date(seconds(1741519530))},
        {1.5, Date(std::chrono::milliseconds(1500))},
        {9223372036, Date(seconds(9223372036))},  // whole seconds stay exact near the end
        {9223372036.9, Date::max()},
        {1e10, Date::max()},
        {kInf, Date::max()},
        {-1, Date()},  // before 1970
        {-1e10, Date()},
        {-kInf, Date()},
        {kNaN, Date()},
    };
    for (const auto& c : dates) {
        CAPTURE(c.seconds);
        CHECK(dateFromReceivedTimeIntervalSince1970(c.seconds) == c.expected);
    }

    // Lifetimes are added to now(), so the manual clock pins now() to kSample.
    ScopedClock clock(std::make_shared<ManualClock>(kSample));
    const SecondsCase lifetimes[] = {
        {3600, kSample + seconds(3600)},
        {-5, kSample - seconds(5)},
        {1e10, kSample + seconds(3'000'000'000)},
        {kInf, kSample + seconds(3'000'000'000)},
        {-1e300, kSample - seconds(3'000'000'000)},
        {kNaN, kSample},
    };
    for (const auto& c : lifetimes) {
        CAPTURE(c.seconds);
        CHECK(dateAfterReceivedLifetime(c.seconds) == c.expected);
    }
}
