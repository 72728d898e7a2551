// Benchmark of the file keychain's move when its journal holds many keys, as only a damaged or hostile
// file does: 2,000, 8,000 and 32,000 keys of deleted items moved into a memory keychain (each key carried
// as a deletion, then forgotten). The reference does the file store's own work on the same file in the same
// process: the move's three readings of the file and its writing of the emptied list.
// Goal: the move of 32,000 keys within a second, and at most 3x the reference at every size (the move is
// linear, as the reading and writing are).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/Figures.hpp"
#include "platform/storage/FileKeychain.hpp"
#include "platform/storage/FileSystem.hpp"
#include "platform/storage/InMemoryKeychain.hpp"
#include "platform/storage/KeychainItemList.hpp"
#include "platform/storage/KeychainSelection.hpp"
#include "platform/storage/PropertyList.hpp"

using namespace brisko::platform;
using SteadyClock = std::chrono::steady_clock;

namespace {

constexpr int kRounds = 5;

double secondsSince(SteadyClock::time_point start) {
    return std::chrono::duration<double>(SteadyClock::now() - start).count();
}

// A file holding no items and `keys` journal keys of deleted items.
void writeJournal(const std::filesystem::path& path, int keys) {
    KeychainItemList list;
    for (int i = 0; i < keys; ++i) {
        list.moving.push_back(KeychainItem{.service = "com.brisko.desktop", .account = "account-" + std::to_string(i)});
    }
    FileSystem::writeFileAtomically(path, PropertyList::write(list.toValue(), PropertyListFormat::binary),
                                    {.mode = 0600});
}

}  // namespace

int main() {
    const auto dir = std::filesystem::temp_directory_path() / ("keychain-journal-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const auto path = dir / "keychain-items.plist";
    bool met = true;
    for (int keys : {2'000, 8'000, 32'000}) {
        std::vector<double> reference, measured;
        for (int round = 0; round < kRounds; ++round) {
            writeJournal(path, keys);
            auto start = SteadyClock::now();
            // The move's file work: a look whether there is anything to move, the start (a reading; the
            // journal is unchanged, so nothing is written) and the end (a reading, the emptied list written).
            for (int i = 0; i < 3; ++i) (void)KeychainItemList::fromValue(PropertyList::readFile(path));
            FileSystem::writeFileAtomically(
                path, PropertyList::write(KeychainItemList{}.toValue(), PropertyListFormat::binary), {.mode = 0600});
            reference.push_back(secondsSince(start));

            writeJournal(path, keys);
            FileKeychain fileStore(path);
            InMemoryKeychain target;
            start = SteadyClock::now();
            const auto moved = KeychainSelection::moveItems(fileStore, target);
            measured.push_back(secondsSince(start));
            if (!moved) {
                std::fprintf(stderr, "the move of %d keys did not finish\n", keys);
                return 1;
            }
        }
        const double move = brisko::bench::median(measured);
        const double ref = brisko::bench::median(reference);
        const auto [low, high] = brisko::bench::ratioRange(reference, measured);
        std::printf("%6d keys: move %.3f s, reference %.3f s, ratio %.2f (%.2f..%.2f)\n", keys, move, ref, move / ref,
                    low, high);
        if (move / ref > 3.0 || (keys == 32'000 && move > 1.0)) met = false;
    }
    std::filesystem::remove_all(dir);
    std::printf("goal %s: 32,000 keys within 1 s, at most 3x the file's own reading and writing\n",
                met ? "met" : "missed");
    return met ? 0 : 1;
}
