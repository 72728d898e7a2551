// A program that does as the app does in the tray: some work after each sample, then the give-back of
// its code pages. Usage: app_executable_pages_fixture <rounds>
#include <cstdio>
#include <cstdlib>

#include "app/ExecutablePages.hpp"

namespace brisko::app::test {

// The work after a sample, on which a debugger sets its breakpoint.
[[gnu::noinline]] void workAfterSample(int round) {
    asm volatile("" : : "r"(round) : "memory");
}

}  // namespace brisko::app::test

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
    for (int round = 0; round < rounds; ++round) {
        brisko::app::test::workAfterSample(round);
        brisko::app::releaseExecutablePages();
    }
    std::printf("ran %d rounds\n", rounds);
    return 0;
}
