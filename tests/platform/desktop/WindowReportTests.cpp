// What the KDE and GNOME Shell backends read of the window reports our KWin script and our shell
// extension send over D-Bus: any script KWin runs, or a damaged extension, may send odd ones.
#include <doctest/doctest.h>

#include <QDBusObjectPath>
#include <cstdint>
#include <string>

#include "platform/desktop/gnome/GnomeShellWindow.hpp"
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

TEST_CASE("a GNOME Shell report's title longer than 64 KiB is cut there, a cut code point replaced once") {
    const std::string ascii(65535, 'a');
    const struct {
        std::string title;
        std::string expected;
    } cases[] = {
        {ascii + "b", ascii + "b"},
        {ascii + "bc", ascii + "b"},
        {ascii + "\u65E5", ascii + "\uFFFD"},                          // cut after 1 of 3 bytes
        {ascii.substr(1) + "\u65E5", ascii.substr(1) + "\uFFFD"},      // after 2 of 3
        {ascii.substr(2) + "\U0001F600", ascii.substr(2) + "\uFFFD"},  // after 3 of 4
        {ascii.substr(2) + "\u65E5z", ascii.substr(2) + "\u65E5"},     // none cut
    };
    for (const auto& c : cases) {
        CAPTURE(c.title.size());
        const auto window = gnomeShellWindowFrom(
            {{QStringLiteral("title"), QString::fromStdString(c.title)}, {QStringLiteral("pid"), qlonglong{-3}}});
        REQUIRE(window.title);
        CHECK(*window.title == c.expected);
        CHECK(window.pid == 0);
    }
    const auto odd = gnomeShellWindowFrom({{QStringLiteral("wmClass"), QString()},
                                           {QStringLiteral("title"), QVariant::fromValue(QDBusObjectPath())},
                                           {QStringLiteral("pid"), qulonglong{77}}});
    CHECK_FALSE(odd.wmClass);
    CHECK_FALSE(odd.wmClassInstance);
    CHECK(odd.pid == 77);
}
