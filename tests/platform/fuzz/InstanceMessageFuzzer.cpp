// Fuzzes the reading of the message a second launch hands the running instance over its local socket
// (any local program can connect): a message read is written and read back as the same request.
#include <cstddef>
#include <cstdint>

#include "platform/session/SingleInstance.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko::platform;
using brisko::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto request = SingleInstance::decode(brisko::fuzzing::asText(data, size));
    if (!request) return 0;
    require(SingleInstance::decode(SingleInstance::encode(*request)) == request,
            "a message written reads back the same");
    return 0;
}
