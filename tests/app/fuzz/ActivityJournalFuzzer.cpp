// Fuzzes the reading of the sample journal, as the app loads it at every start from whatever a crash,
// a full disk or another program left there: the samples read are numbered in order, and the journal
// rewritten from them reads back as the same samples.
#include <cstddef>
#include <cstdint>
#include <fstream>

#include "app/recording/ActivityBufferFile.hpp"
#include "platform/base/Log.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko;
using brisko::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const platform::LogCapture quiet;
    const auto folder = fuzzing::scratchFolder() / "journal";
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    const auto path = folder / "buffer.jsonl";
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    std::vector<app::BufferedEntry> live;
    {
        app::ActivityBufferFile journal(path);
        live = journal.load();
        for (std::size_t i = 0; i < live.size(); ++i) {
            require(live[i].sequence <= journal.largestSequence(), "new samples are numbered above every sample");
            require(i == 0 || live[i - 1].sequence < live[i].sequence, "samples are numbered in order, each its own");
        }
        journal.rewrite(live);
        require(!journal.needsRewrite(), "a rewritten journal holds what the buffer holds");
    }
    app::ActivityBufferFile again(path);
    require(again.load() == live, "a rewritten journal reads back as the same samples");
    return 0;
}
