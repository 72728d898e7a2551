// Reading and writing HTTP dates without the C library's locale-dependent parsers.
#include "fetcher/HTTPDate.hpp"

#include <array>
#include <cctype>
#include <chrono>
#include <cstdio>

#include "platform/base/Clock.hpp"

namespace brisko::fetcher {

namespace {

// These are lower case so that a token's first three letters, once lowered, compare directly.
// formatHTTPDate upper-cases the first letter, so "nov" prints as "Nov".
constexpr std::array<std::string_view, 12> kMonths = {"jan", "feb", "mar", "apr", "may", "jun",
                                                      "jul", "aug", "sep", "oct", "nov", "dec"};
// Indexed by weekday::c_encoding(), where 0 is Sunday.
constexpr std::array<std::string_view, 7> kWeekdays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};

// RFC 6265 delimiters: everything that is not a digit, a letter or one of ":" in date tokens.
bool isDelimiter(unsigned char c) {
    return c == 0x09 || (c >= 0x20 && c <= 0x2F) || (c >= 0x3B && c <= 0x40) || (c >= 0x5B && c <= 0x60) ||
           (c >= 0x7B && c <= 0x7E);
}

// Leading 1..maxDigits digits; the rest of the token must not start with another digit.
std::optional<int> leadingNumber(std::string_view token, std::size_t minDigits, std::size_t maxDigits,
                                 std::size_t* used = nullptr) {
    std::size_t n = 0;
    int value = 0;
    while (n < token.size() && std::isdigit(static_cast<unsigned char>(token[n]))) {
        // A digit past maxDigits refuses the whole token. With maxDigits 2, "123" gives nothing,
        // while "12abc" gives 12 with used set to 2.
        if (n == maxDigits) return std::nullopt;
        value = value * 10 + (token[n] - '0');
        ++n;
    }
    // minDigits 2 for years keeps a lone digit such as "5" from being read as a year.
    if (n < minDigits) return std::nullopt;
    if (used) *used = n;
    return value;
}

// Reads h:m:s with one or two digits per part, e.g. "8:49:37". Text after the seconds is allowed.
// Ranges are checked later by parseHTTPDate.
bool parseTime(std::string_view token, int& h, int& m, int& s) {
    int parts[3];
    std::size_t pos = 0;
    for (int i = 0; i < 3; ++i) {
        std::size_t used = 0;
        auto v = leadingNumber(token.substr(pos), 1, 2, &used);
        if (!v) return false;
        parts[i] = *v;
        pos += used;
        if (i < 2) {
            if (pos >= token.size() || token[pos] != ':') return false;
            ++pos;
        }
    }
    h = parts[0];
    m = parts[1];
    s = parts[2];
    return true;
}

}  // namespace

std::optional<platform::Date> parseHTTPDate(std::string_view text) {
    bool foundTime = false, foundDay = false, foundMonth = false, foundYear = false;
    int hour = 0, minute = 0, second = 0, day = 0, month = 0, year = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
        std::size_t start = i;
        while (i < text.size() && !isDelimiter(static_cast<unsigned char>(text[i]))) ++i;
        std::string_view token = text.substr(start, i - start);
        if (token.empty()) continue;
        int h, m, s;
        // Each token fills the first empty slot it fits, tried as time, day, month, then year. In
        // "Sun, 06 Nov 1994 08:49:37 GMT", "Sun" and "GMT" fit none, "06" gives day 6, "Nov" gives
        // month 11, "1994" is too long for a day and becomes the year, and "08:49:37" gives the
        // time.
        if (!foundTime && parseTime(token, h, m, s)) {
            foundTime = true;
            hour = h;
            minute = m;
            second = s;
            continue;
        }
        if (!foundDay) {
            if (auto d = leadingNumber(token, 1, 2)) {
                foundDay = true;
                day = *d;
                continue;
            }
        }
        if (!foundMonth && token.size() >= 3) {
            std::string lower;
            for (char c : token.substr(0, 3)) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            bool matched = false;
            for (std::size_t k = 0; k < kMonths.size(); ++k) {
                if (lower == kMonths[k]) {
                    foundMonth = true;
                    month = static_cast<int>(k) + 1;
                    matched = true;
                    break;
                }
            }
            if (matched) continue;
        }
        if (!foundYear) {
            if (auto y = leadingNumber(token, 2, 4)) {
                foundYear = true;
                year = *y;
                continue;
            }
        }
    }
    // Two-digit years are mapped onto full years, e.g. 94 becomes 1994 and 69 becomes 2069.
    if (foundYear && year >= 70 && year <= 99) year += 1900;
    if (foundYear && year >= 0 && year <= 69) year += 2000;
    if (!foundTime || !foundDay || !foundMonth || !foundYear) return std::nullopt;
    // Only the ranges are checked here. A day that exceeds its month's length, such as 31 Apr, is
    // caught by ok() below.
    if (day < 1 || day > 31 || year < 1601 || hour > 23 || minute > 59 || second > 59) return std::nullopt;
    using namespace std::chrono;
    year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                       std::chrono::day(static_cast<unsigned>(day))};
    if (!ymd.ok()) return std::nullopt;
    // Years up to 9999 pass as seconds; as a date they stop at the last one a Date holds.
    auto tp = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second);
    return platform::dateFromReceivedTimeIntervalSince1970(static_cast<double>(tp.time_since_epoch().count()));
}

std::string formatHTTPDate(platform::Date date) {
    using namespace std::chrono;
    // Both floors round toward negative infinity, so fractions of a second are dropped and the day
    // boundary stays right before 1970 too.
    auto secs = floor<seconds>(date);
    auto days = floor<std::chrono::days>(secs);
    year_month_day ymd{days};
    // The remainder lies between 0 and 86399 seconds, so hours never exceed 23.
    hh_mm_ss hms{secs - days};
    weekday wd{days};
    char buf[64];
    // The month is written as its upper-cased first letter followed by the other two letters from
    // kMonths.
    std::snprintf(buf, sizeof buf, "%s, %02u %c%s %04d %02d:%02d:%02d GMT", kWeekdays[wd.c_encoding()].data(),
                  static_cast<unsigned>(ymd.day()),
                  static_cast<char>(std::toupper(kMonths[static_cast<unsigned>(ymd.month()) - 1][0])),
                  kMonths[static_cast<unsigned>(ymd.month()) - 1].substr(1).data(), static_cast<int>(ymd.year()),
                  static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                  static_cast<int>(hms.seconds().count()));
    return buf;
}

}  // namespace brisko::fetcher
