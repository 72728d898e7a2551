// Fuzzes the reading of our KWin script's reports: the input is the facts text of an `Update` call (a
// D-Bus string, so read as UTF-8), which any script KWin runs could have sent in its place.
#include <cstddef>
#include <cstdint>

#include "platform/base/Text.hpp"
#include "platform/desktop/kde/KWinWindowFacts.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko::platform;
using brisko::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = brisko::fuzzing::asText(data, size);
    const auto window = kwinWindowFromFacts(QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())));
    if (!window) return 0;
    for (const auto* field : {&window->resourceClass, &window->resourceName, &window->caption})
        require(isValidUTF8(*field), "a window's texts are valid UTF-8");
    require(window->pid >= 0, "a window's pid is 0 or a process id");
    return 0;
}
