// What the KDE and GNOME Shell backends read of the window reports our KWin script and our shell
// extension send over D-Bus: any script KWin runs, or a damaged extension, may send odd ones.
#include <doctest/doctest.h>

#include <cstdint>
#include <string>

#include "platform/desktop/kde/KWinWindowFacts.hpp"

using namespace brisko::platform;

TEST_CASE("a KWin report's pid is a process id or 0, whatever number the script sends") {
    const struct {
        const char* pid;
        std::int64_t expected;
    } cases[] = {
        {"4242", 4242},
        {"0", 0},
        {"-7", 0},
        {"12.5", 0},
        {"9223372036854775807", 0},  // 2^63 once a double: one past the largest pid
        {"9223372036854774784", 9223372036854774784},
        {"92233720368547758084242", 0},
        {"-1e300", 0},
        {"\"4242\"", 0},
        {"null", 0},
    };
    for (const auto& c : cases) {
        CAPTURE(c.pid);
        const auto window = kwinWindowFromFacts(
            QStringLiteral(R"({"resourceClass":"org.kde.konsole","caption":"~","pid":%1})").arg(QLatin1String(c.pid)));
        REQUIRE(window);
        CHECK(window->pid == c.expected);
        CHECK(window->resourceClass == "org.kde.konsole");
    }
    CHECK_FALSE(kwinWindowFromFacts(QStringLiteral("null")));
    CHECK_FALSE(kwinWindowFromFacts(QStringLiteral("[1]")));
}
