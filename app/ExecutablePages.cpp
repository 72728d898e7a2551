// Giving back the pages of the app's own code and constants.
#include "app/ExecutablePages.hpp"

#include <link.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>

namespace brisko::app {

void releaseExecutablePages() {
    dl_iterate_phdr(
        [](dl_phdr_info* info, std::size_t, void*) -> int {
            const auto page = static_cast<ElfW(Addr)>(::sysconf(_SC_PAGESIZE));
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const auto& segment = info->dlpi_phdr[i];
                // Written segments hold the process's own copies (relocated data): those stay.
                if (segment.p_type != PT_LOAD || (segment.p_flags & PF_W)) continue;
                const ElfW(Addr) start = (info->dlpi_addr + segment.p_vaddr) & ~(page - 1);
                const ElfW(Addr) end = info->dlpi_addr + segment.p_vaddr + segment.p_memsz;
                // Never written, so the private mapping holds only the file's pages: none is lost.
                ::madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED);
            }
            return 1;  // the executable is listed first; the libraries are shared with other programs
        },
        nullptr);
}

}  // namespace brisko::app
