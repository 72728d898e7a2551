// The timestamp's range checks, date conversion and ISO-8601 text.
#include "core/Timestamp.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include "platform/base/Clock.hpp"
#include "platform/base/Error.hpp"
#include "platform/base/Text.hpp"

namespace brisko::core {
namespace {

constexpr std::int64_t kMinSeconds = -62135596800;  // 0001-01-01T00:00:00Z
constexpr std::int64_t kMaxSeconds = 253402300799;  // 9999-12-31T23:59:59Z
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

// Builds the exception from a name constant and a formatted reason. It never returns, so the
// constructor's range checks need no fall-through path.
[[noreturn]] void raise(std::string_view name, std::string reason) {
    throw platform::ProgrammingException(std::string(name), std::move(reason));
}

}  // namespace

// Nanoseconds are checked before seconds, so a value out of range in both reports the nanoseconds.
Timestamp::Timestamp(std::int64_t seconds, std::int32_t nanoseconds) : seconds_(seconds), nanoseconds_(nanoseconds) {
    // Compared unsigned, so any negative count fails too.
    if (static_cast<std::uint32_t>(nanoseconds) >= static_cast<std::uint32_t>(kNanosPerSecond)) {
        raise(kInvalidTimestampException, platform::format("Timestamp nanoseconds out of range: %d", {nanoseconds}));
    }
    // Both bounds are inclusive: kMaxSeconds itself is accepted and kMaxSeconds + 1 throws.
    if (seconds < kMinSeconds || seconds > kMaxSeconds) {
        raise(kInvalidTimestampException, platform::format("Timestamp seconds out of range: %lld", {seconds}));
    }
}

// A date outside years 1 to 9999 reaches the constructor with out-of-range seconds and throws.
Timestamp Timestamp::timestampWithDate(platform::Date date) {
    const double interval = platform::timeIntervalSince1970(date);
    double whole = 0;
    // modf gives both parts the sign of the interval: -1.25 splits into whole -1 and fraction
    // -0.25.
    double fraction = std::modf(interval, &whole);
    std::int64_t seconds = static_cast<std::int64_t>(whole);
    // Moves a negative fraction into [0, 1) by borrowing a second: -1.25 becomes seconds -2 and
    // fraction 0.75, which is 750000000 nanoseconds.
    if (fraction < 0) {
        seconds -= 1;
        fraction += 1.0;
    }
    // The cast truncates. After 1.0 is added to a tiny negative fraction, the fraction can equal
    // 1.0 exactly and yield 1000000000. The min caps that at 999999999, which the constructor
    // accepts.
    auto nanos = static_cast<std::int64_t>(fraction * static_cast<double>(kNanosPerSecond));
    return Timestamp(seconds, static_cast<std::int32_t>(std::min<std::int64_t>(nanos, kNanosPerSecond - 1)));
}

Timestamp Timestamp::timestamp() {
    return timestampWithDate(platform::now());
}

platform::Date Timestamp::dateValue() const {
    // A date counts nanoseconds in 64 bits (about the years 1678 to 2262); instants beyond that are
    // clamped to the nearest representable date rather than overflowing.
    using Rep = platform::Date::duration::rep;
    // The extra second taken off leaves room for the added nanoseconds, which are always under one
    // second, so the sum stays inside the representation.
    constexpr std::int64_t kLimit = std::numeric_limits<Rep>::max() / kNanosPerSecond - 1;
    const std::int64_t seconds = std::clamp(seconds_, -kLimit, kLimit);
    return platform::Date(std::chrono::duration_cast<platform::Date::duration>(std::chrono::seconds(seconds)) +
                          std::chrono::duration_cast<platform::Date::duration>(std::chrono::nanoseconds(nanoseconds_)));
}

std::string Timestamp::ISO8601String() const {
    // Day arithmetic in whole days covers the full range from year 1 to 9999.
    const std::int64_t days = seconds_ >= 0 ? seconds_ / 86400 : -((-seconds_ + 86399) / 86400);
    const std::int64_t secondOfDay = seconds_ - days * 86400;
    // Turns the day count since 1970-01-01 into a proleptic Gregorian calendar date.
    const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
    const std::string text = platform::format("%04d-%02u-%02uT%02lld:%02lld:%02lld",
                                              {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                                               static_cast<unsigned>(ymd.day()), secondOfDay / 3600,
                                               secondOfDay / 60 % 60, secondOfDay % 60});
    // Nineteen characters is the length of "YYYY-MM-DDTHH:MM:SS".
    if (text.size() != 19) raise(kInvalidISOStringException, platform::format("Invalid ISO string: %@", {text}));
    // Nanoseconds always print as nine digits: 7 gives ".000000007Z".
    return platform::format("%@.%@Z", {text, platform::format("%09d", {nanoseconds_})});
}

int Timestamp::compare(const Timestamp& other) const {
    const auto c = *this <=> other;
    // Reduces the seconds-then-nanoseconds ordering to -1, 0 or 1.
    return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

std::size_t Timestamp::hash() const {
    // Folds the high 32 bits of seconds into the low ones before mixing in the nanoseconds, so
    // equal timestamps always hash alike.
    const std::int64_t h = (seconds_ >> 32) ^ seconds_ ^ static_cast<std::int64_t>(nanoseconds_);
    return static_cast<std::size_t>(h);
}

std::string Timestamp::description() const {
    return platform::format("<ZIRTimestamp: seconds=%lld nanoseconds=%d>", {seconds_, nanoseconds_});
}

}  // namespace brisko::core
