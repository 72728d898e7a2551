// Giving back the pages of the app's own code and constants that nothing wrote into.
#include "app/ExecutablePages.hpp"

#include <fcntl.h>
#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace brisko::app {

namespace {

struct AddressRange {
    std::uintptr_t start = 0;
    std::uintptr_t end = 0;
};

// Calls `onLine` with each line of the file until it answers false; false when the file could not be
// read to that point.
template <typename OnLine> bool forEachLine(const char* path, OnLine&& onLine) {
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    std::array<char, 4096> chunk{};
    std::string pending;
    bool read = true;
    bool more = true;
    while (more) {
        const ssize_t got = ::read(fd, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            read = got == 0;
            break;
        }
        pending.append(chunk.data(), static_cast<std::size_t>(got));
        std::size_t begin = 0;
        for (std::size_t end; more && (end = pending.find('\n', begin)) != std::string::npos; begin = end + 1) {
            more = onLine(std::string_view(pending).substr(begin, end - begin));
        }
        pending.erase(0, begin);
    }
    ::close(fd);
    return read;
}

// The number after `key` at the start of a "Key:   value ..." line of a /proc file.
std::optional<std::uint64_t> fieldValue(std::string_view line, std::string_view key) {
    if (!line.starts_with(key)) return std::nullopt;
    line.remove_prefix(key.size());
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    std::uint64_t value = 0;
    const auto [next, error] = std::from_chars(line.data(), line.data() + line.size(), value);
    if (error != std::errc() || next == line.data()) return std::nullopt;
    return value;
}

// The executable's non-writable segments (headers, code, constants), from the first page each touches.
// Writable ones hold the process's own copies (relocated data) and are never given back. The libraries
// are shared with other programs and stay as they are.
std::vector<AddressRange> readOnlySegments() {
    std::vector<AddressRange> segments;
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void* data) -> int {
            auto& found = *static_cast<std::vector<AddressRange>*>(data);
            const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& segment = info->dlpi_phdr[i];
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W) || segment.p_memsz == 0) continue;
                const std::uintptr_t start = info->dlpi_addr + segment.p_vaddr;
                found.push_back({start & ~(page - 1), start + segment.p_memsz});
            }
            return 1;  // the executable is listed first
        },
        &segments);
    return segments;
}

// "55d5c7a00000-55d5c7a2c000 r-xp ...": the first line of a mapping's record in /proc/self/smaps.
std::optional<AddressRange> mappingHeader(std::string_view line) {
    const char* const end = line.data() + line.size();
    AddressRange range;
    const auto [dash, startError] = std::from_chars(line.data(), end, range.start, 16);
    if (startError != std::errc() || dash == end || *dash != '-') return std::nullopt;
    const auto [space, endError] = std::from_chars(dash + 1, end, range.end, 16);
    if (endError != std::errc() || space == end || *space != ' ') return std::nullopt;
    return range;
}

// Whether a line of a mapping's record counts pages that are the process's own: copies written over the
// file's (a breakpoint, a uprobe), resident or swapped out. Not "Private_Dirty": it also counts the file's
// own pages that are not on disk yet, as those of a binary just built.
bool countsWrittenPages(std::string_view line) {
    for (const std::string_view key : {"Anonymous:", "Swap:"}) {
        if (!line.starts_with(key)) continue;
        const auto kilobytes = fieldValue(line, key);
        return !kilobytes || *kilobytes != 0;
    }
    return false;
}

// The parts of the segments whose mappings hold only the file's pages, as /proc/self/smaps shows them;
// none when it cannot be read. Reading stops after the last segment's mappings, which come early (the file
// lists mappings by address, and the executable lies below the heap and the libraries), so the kernel
// walks the pages of those few mappings only (and of AddressSanitizer's shadow, which lies below them).
std::vector<AddressRange> unwrittenParts(const std::vector<AddressRange>& segments) {
    std::uintptr_t last = 0;
    for (const auto& segment : segments) last = std::max(last, segment.end);
    std::vector<AddressRange> parts;
    std::optional<AddressRange> mapping;
    bool written = false;
    const auto judgeMapping = [&] {
        if (!mapping || written) return;
        for (const auto& segment : segments) {
            const AddressRange part{std::max(segment.start, mapping->start), std::min(segment.end, mapping->end)};
            if (part.start < part.end) parts.push_back(part);
        }
    };
    const bool read = forEachLine("/proc/self/smaps", [&](std::string_view line) {
        if (const auto header = mappingHeader(line)) {
            judgeMapping();
            mapping = header;
            written = false;
            return header->start < last;
        }
        if (countsWrittenPages(line)) written = true;
        return true;
    });
    if (!read) return {};
    if (mapping && mapping->start < last) judgeMapping();
    return parts;
}

// Whether a tracer (a debugger) is attached, as /proc/self/status says; true when it cannot be read.
bool isTraced() {
    std::optional<std::uint64_t> tracer;
    forEachLine("/proc/self/status", [&](std::string_view line) {
        tracer = fieldValue(line, "TracerPid:");
        return !tracer;
    });
    return !tracer || *tracer != 0;
}

}  // namespace

void releaseExecutablePages() {
    const auto parts = unwrittenParts(readOnlySegments());
    // Asked last: a debugger writes its breakpoints while the process is stopped, which may be while the
    // mappings were being read.
    if (parts.empty() || isTraced()) return;
    for (const auto& part : parts) {
        // Only the file's pages are there: the page cache or the file gives them back unchanged. MADV_PAGEOUT
        // would drop them only for a user who owns or may write the binary, which an installed app's users
        // do not.
        ::madvise(reinterpret_cast<void*>(part.start), part.end - part.start, MADV_DONTNEED);
    }
}

}  // namespace brisko::app
