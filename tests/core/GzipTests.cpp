// Gzip compression and inflation over zlib.
#include <doctest/doctest.h>

#include <zlib.h>

#include "core/Gzip.hpp"
#include "platform/storage/Crypto.hpp"

using namespace brisko;
using core::dataByGzippingData;
using core::dataByInflatingGzippedData;

namespace {

// Copies the characters as bytes, with no terminating zero.
platform::Data bytes(std::string_view s) {
    return platform::Data(s.begin(), s.end());
}

// compress writes a zlib header and trailer instead of gzip's; compressBound gives the largest
// possible output, and size is updated to the real length before resize trims the buffer.
platform::Data zlibWrapped(const platform::Data& input) {
    uLongf size = compressBound(static_cast<uLong>(input.size()));
    platform::Data out(size);
    REQUIRE(compress(out.data(), &size, input.data(), static_cast<uLong>(input.size())) == Z_OK);
    out.resize(size);
    return out;
}

}  // namespace

TEST_CASE("gzip round-trips text and random bytes, and its output is a complete gzip member") {
    // Three inputs: short JSON text, 70000 random bytes that barely compress, and 5000 equal bytes
    // that compress well.
    for (const auto& input : {bytes("{\"heartbeats\":[],\"version\":2}"), platform::crypto::randomBytes(70000),
                              platform::Data(5000, 'a')}) {
        platform::OptionalError error;
        auto zipped = dataByGzippingData(input, &error);
        REQUIRE(zipped);
        CHECK_FALSE(error);
        // Header magic, deflate method, and the trailer's length field (ISIZE) as standard tools read it.
        REQUIRE(zipped->size() >= 18);
        CHECK((*zipped)[0] == 0x1f);
        CHECK((*zipped)[1] == 0x8b);
        CHECK((*zipped)[2] == 8);
        const auto n = zipped->size();
        // ISIZE is little-endian; the top byte is widened first, so shifting it by 24 cannot
        // overflow an int. It equals the input length here because every input is far below 2^32
        // bytes.
        const std::uint32_t isize = (*zipped)[n - 4] | ((*zipped)[n - 3] << 8) | ((*zipped)[n - 2] << 16) |
                                    (static_cast<std::uint32_t>((*zipped)[n - 1]) << 24);
        CHECK(isize == input.size());
        auto inflated = dataByInflatingGzippedData(*zipped, &error);
        REQUIRE(inflated);
        CHECK(*inflated == input);
    }
}

TEST_CASE("empty input gives nothing and no error in both directions") {
    platform::OptionalError error;
    // Empty input returns nullopt and leaves error unset, unlike the failures below.
    CHECK_FALSE(dataByGzippingData({}, &error));
    CHECK_FALSE(dataByInflatingGzippedData({}, &error));
    CHECK_FALSE(error);
}

TEST_CASE("zlib-wrapped data inflates like gzip data") {
    const auto input = bytes("zlib header, not gzip");
    // No error argument: the out-parameter may be left out.
    auto inflated = dataByInflatingGzippedData(zlibWrapped(input));
    REQUIRE(inflated);
    CHECK(*inflated == input);
}

TEST_CASE("inflation failures carry their codes") {
    // Two members of different lengths, so the remaining count can only match the second one.
    const auto first = *dataByGzippingData(bytes("first member"));
    const auto second = *dataByGzippingData(bytes("second member, longer than the first"));

    SUBCASE("two concatenated members fail with 1026 and the second member's length as the remaining count") {
        // Inflation stops at the end of the first member; the bytes after it are reported as
        // remaining, which must equal second.size().
        platform::Data both = first;
        both.insert(both.end(), second.begin(), second.end());
        platform::OptionalError error;
        CHECK_FALSE(dataByInflatingGzippedData(both, &error));
        REQUIRE(error);
        CHECK(error->domain() == core::kGzipErrorDomain);
        CHECK(error->code() == 1026);
        REQUIRE(error->userInfoValue(core::kGzipRemainingBytesKey));
        CHECK(error->userInfoValue(core::kGzipRemainingBytesKey)->integer() ==
              static_cast<std::int64_t>(second.size()));
    }
    SUBCASE("truncated data fails with 1025 and the zlib status") {
        // Drop one trailer byte, the whole 8-byte trailer, or everything after 12 bytes; each
        // fails with 1025 and a zlib status under kGzipErrorKey.
        for (std::size_t keep : {first.size() - 1, first.size() - 8, std::size_t{12}}) {
            platform::Data truncated(first.begin(), first.begin() + static_cast<std::ptrdiff_t>(keep));
            platform::OptionalError error;
            CHECK_FALSE(dataByInflatingGzippedData(truncated, &error));
            REQUIRE(error);
            CHECK(error->code() == 1025);
            CHECK(error->userInfoValue(core::kGzipErrorKey) != nullptr);
        }
    }
    SUBCASE("data that is no stream at all fails with 1025 and zlib's message as the description") {
        platform::OptionalError error;
        CHECK_FALSE(dataByInflatingGzippedData(bytes("definitely not compressed"), &error));
        REQUIRE(error);
        CHECK(error->code() == 1025);
        // These bytes are not a valid stream, so zlib reports Z_DATA_ERROR.
        CHECK(error->userInfoValue(core::kGzipErrorKey)->integer() == Z_DATA_ERROR);
        CHECK_FALSE(error->localizedDescription().empty());
    }
    SUBCASE("no error out-parameter is fine") {
        // Without an error pointer, a failure simply returns nothing.
        CHECK_FALSE(dataByInflatingGzippedData(bytes("xx")));
    }
}
