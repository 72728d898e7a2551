// Fuzzes the reading of desktop entries: the input is an installed .desktop file, read by itself and
// indexed to name the application behind a window, whose name (shown and uploaded) is valid UTF-8.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "platform/base/Text.hpp"
#include "platform/desktop/ApplicationIndex.hpp"
#include "platform/desktop/DesktopEntry.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko::platform;
using brisko::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto folder = brisko::fuzzing::scratchFolder() / "applications";
    std::filesystem::create_directories(folder);
    const auto file = folder / "org.example.Fuzz.desktop";
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    for (const auto& [key, value] : readDesktopEntry(file)) {
        require(key.find('\n') == std::string::npos && value.find('\n') == std::string::npos,
                "an entry's keys and values are single lines");
    }
    ApplicationIndex index({folder}, {"ja_JP", "ja"});
    for (const char* name : {"fuzz", "org.example.Fuzz", "Fuzz"}) {
        if (auto entry = index.lookup(name, name, name)) {
            require(sanitizeUTF8(entry->name) == entry->name, "an application's name is valid UTF-8");
        }
    }
    return 0;
}
