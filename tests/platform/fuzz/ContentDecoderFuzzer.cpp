// Fuzzes the decoding of compressed response bodies under a session's limit on the decoded length: the
// body arrives in pieces cut as the network might cut them, and must be taken (with the same bytes) or
// refused as it is in one piece, never handing on more than the limit.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <fuzzer/FuzzedDataProvider.h>

#include "platform/net/ContentDecoder.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using brisko::fuzzing::require;
using brisko::platform::detail::ContentDecoder;

namespace {

constexpr std::string_view kEncodings[] = {"gzip", "deflate", "x-gzip", "GZip", "identity, gzip", "gzip, gzip", "br"};
constexpr std::size_t kPieceLimit = 64 * 1024;

struct Outcome {
    std::string decoded;
    ContentDecoder::Result result = ContentDecoder::Result::ok;
    bool truncated = false;
};

// Decodes the body as the session does: piece after piece until one is refused or damaged, each decoded
// piece taken only while the total stays within the limit.
Outcome decode(std::string_view encoding, std::span<const std::uint8_t> body, std::span<const std::uint8_t> lengths,
               std::size_t limit) {
    Outcome outcome;
    auto decoder = ContentDecoder::forContentEncoding(encoding);
    require(decoder != nullptr, "a named coding gets a decoder");
    const ContentDecoder::Sink sink = [&](const char* data, std::size_t length) {
        require(length > 0 && length <= kPieceLimit, "decoded pieces are at most 64 KiB");
        if (length > limit - outcome.decoded.size()) return false;
        outcome.decoded.append(data, length);
        return true;
    };
    for (auto piece : brisko::fuzzing::pieces(body, lengths)) {
        outcome.result = decoder->decode(reinterpret_cast<const char*>(piece.data()), piece.size(), sink);
        if (outcome.result != ContentDecoder::Result::ok) break;
    }
    outcome.truncated = decoder->isTruncated();
    return outcome;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzedDataProvider input(data, size);
    const auto encoding = input.PickValueInArray(kEncodings);
    const std::size_t limit = input.ConsumeIntegralInRange<std::size_t>(0, 4 << 20);
    const auto lengths = input.ConsumeBytes<std::uint8_t>(input.ConsumeIntegralInRange<std::size_t>(0, 16));
    const auto body = input.ConsumeRemainingBytes<std::uint8_t>();

    const Outcome whole = decode(encoding, body, {}, limit);
    require(whole.decoded.size() <= limit, "no more than the limit is taken");
    const Outcome cut = decode(encoding, body, lengths, limit);
    // How much was taken before the limit or the damage was met, and which came first, depends on the
    // cut; whether the body is taken does not.
    constexpr auto ok = ContentDecoder::Result::ok;
    require((cut.result == ok) == (whole.result == ok), "a body cut in pieces is taken as the whole body is");
    if (whole.result == ok) {
        require(cut.decoded == whole.decoded && cut.truncated == whole.truncated,
                "a body cut in pieces decodes as the whole body does");
    }
    return 0;
}
