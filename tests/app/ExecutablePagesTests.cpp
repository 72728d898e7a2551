// The give-back of the app's code pages: what a debugger (real gdb) or a kernel uprobe wrote into the code
// keeps working across give-backs, and the pages nobody wrote into are still given back.
#include <doctest/doctest.h>

#include <fcntl.h>
#include <link.h>
#include <linux/perf_event.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <optional>
#include <regex>
#include <string>

#include "app/ExecutablePages.hpp"

using brisko::app::releaseExecutablePages;

namespace {

constexpr int kRounds = 5;

// Work the test runs between give-backs, on which the uprobe is set.
[[gnu::noinline]] void workBetweenGiveBacks(int round) {
    asm volatile("" : : "r"(round) : "memory");
}

// Constants in the executable's read-only segment, filling a whole window of the kernel's fault-around (64
// KiB): a fault on other constants near them never maps their pages back.
constexpr std::size_t kFaultAroundBytes = std::size_t{64} * 1024;
alignas(kFaultAroundBytes) const unsigned char kConstants[kFaultAroundBytes] = {1, 2, 3};

// Runs the shell command; what it printed, stdout and stderr together.
std::string output(const std::string& command) {
    std::string text;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    REQUIRE(pipe != nullptr);
    char chunk[4096];
    for (std::size_t got; (got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) text.append(chunk, got);
    ::pclose(pipe);
    return text;
}

// The offset in the executable's file of an address in one of its segments.
std::optional<std::uint64_t> fileOffset(const void* address) {
    struct Search {
        std::uintptr_t address;
        std::optional<std::uint64_t> offset;
    } search{reinterpret_cast<std::uintptr_t>(address), std::nullopt};
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto& s = *static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& segment = info->dlpi_phdr[i];
                const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                if (segment.p_type == PT_LOAD && s.address >= start && s.address < start + segment.p_memsz)
                    s.offset = s.address - start + segment.p_offset;
            }
            return 1;
        },
        &search);
    return search.offset;
}

// Whether the page holding the address is in the process's page table (/proc/self/pagemap, bit 63).
bool isResident(const void* address) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const int fd = ::open("/proc/self/pagemap", O_RDONLY | O_CLOEXEC);
    REQUIRE(fd >= 0);
    std::uint64_t entry = 0;
    const auto at = static_cast<off_t>(reinterpret_cast<std::uintptr_t>(address) / page * sizeof entry);
    const ssize_t got = ::pread(fd, &entry, sizeof entry, at);
    ::close(fd);
    REQUIRE(got == static_cast<ssize_t>(sizeof entry));
    return (entry >> 63) & 1;
}

}  // namespace

TEST_CASE("a debugger's breakpoint on work done between give-backs fires every time") {
    // gdb counts each crossing of a breakpoint it is told to ignore, and lets the program go on.
    const std::string log =
        output(std::string("DEBUGINFOD_URLS= ASAN_OPTIONS=detect_leaks=0 timeout -k 10 300 gdb") +
               " -nx -batch -ex 'set startup-with-shell off'" +
               " -ex 'break brisko::app::test::workAfterSample' -ex 'ignore 1 1000'" +
               " -ex run -ex 'info breakpoints' --args " BRISKO_EXECUTABLE_PAGES_FIXTURE " " + std::to_string(kRounds));
    INFO(log);
    REQUIRE(log.find("ran " + std::to_string(kRounds) + " rounds") != std::string::npos);
    std::smatch hits;
    REQUIRE(std::regex_search(log, hits, std::regex("breakpoint already hit (\\d+) time")));
    CHECK(std::stoi(hits[1]) == kRounds);
}

TEST_CASE("a uprobe on work done between give-backs counts every time") {
    // A uprobe with a counting perf event on this process, as perf probe or bpftrace set one.
    std::ifstream typeFile("/sys/bus/event_source/devices/uprobe/type");
    int type = -1;
    typeFile >> type;
    char executable[4096] = {};
    REQUIRE(::readlink("/proc/self/exe", executable, sizeof executable - 1) > 0);
    const auto offset = fileOffset(reinterpret_cast<const void*>(&workBetweenGiveBacks));
    REQUIRE(offset);
    perf_event_attr attributes{};
    attributes.size = sizeof attributes;
    attributes.type = static_cast<std::uint32_t>(type);
    attributes.config1 = reinterpret_cast<std::uintptr_t>(executable);
    attributes.config2 = *offset;
    const int probe = type < 0 ? -1 : static_cast<int>(::syscall(SYS_perf_event_open, &attributes, 0, -1, -1, 0));
    if (probe < 0) {
        MESSAGE("no uprobe could be set here (no uprobe events, or no CAP_PERFMON): not checked");
        return;
    }
    for (int round = 0; round < kRounds; ++round) {
        workBetweenGiveBacks(round);
        releaseExecutablePages();
    }
    std::uint64_t count = 0;
    REQUIRE(::read(probe, &count, sizeof count) == static_cast<ssize_t>(sizeof count));
    ::close(probe);
    CHECK(count == kRounds);
}

TEST_CASE("constants nobody wrote into are given back") {
    const volatile unsigned char* constants = kConstants;
    REQUIRE(constants[0] == 1);
    REQUIRE(isResident(kConstants));
    releaseExecutablePages();
    CHECK_FALSE(isResident(kConstants));
    CHECK(constants[2] == 3);
}
