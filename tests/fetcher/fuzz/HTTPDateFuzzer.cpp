// Fuzzes the reading of HTTP dates (a cookie's Expires, "Retry-After"): a date read is written in the
// IMF-fixdate form, which reads back as the same second.
#include <chrono>
#include <cstddef>
#include <cstdint>

#include "fetcher/HTTPDate.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko;
using brisko::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto date = fetcher::parseHTTPDate(fuzzing::asText(data, size));
    if (!date) return 0;
    const auto written = fetcher::formatHTTPDate(*date);
    const auto again = fetcher::parseHTTPDate(written);
    require(again.has_value(), "a date written reads back");
    require(std::chrono::floor<std::chrono::seconds>(*again) == std::chrono::floor<std::chrono::seconds>(*date),
            "a date written reads back as the same second");
    return 0;
}
