// Measures one activity sample on GNOME Shell as the recorder takes it every 30 s: the frontmost
// application (from the shell extension's focused window, named through the desktop entries), its
// focused window's title and the idle time (all kept from the shell's signals and replies, so a sample
// asks the compositor nothing), with a foot window of its own frontmost. Qt's events run between
// samples, as in the app. For comparison it also times the bare idle-monitor call on the same
// connection: the floor of a sample that would ask the compositor anything.
// Run it inside GNOME Shell with the extension on (scripts/with-gnome-shell.sh starts one):
//   scripts/with-gnome-shell.sh --extension build/bench/gnome-shell/legacy/brisko-desktop@brisko.example \
//     --enable brisko-desktop@brisko.example build/bench/bench/gnome_sample_bench [ITERATIONS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

#include <QDBusConnection>
#include <QDBusMessage>

#include "platform/desktop/gnome/GnomeShellAccessibility.hpp"
#include "platform/desktop/gnome/GnomeShellExtension.hpp"
#include "platform/desktop/gnome/GnomeShellWorkspace.hpp"
#include "platform/desktop/gnome/MutterIdleTime.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"

using namespace brisko::platform;
using Clock = std::chrono::steady_clock;

namespace {

// Times `step` `iterations` times, with Qt's events run between steps; prints the figures.
std::vector<double> measure(const char* label, int iterations, const std::function<void()>& step) {
    std::vector<double> micros;
    micros.reserve(static_cast<std::size_t>(iterations));
    for (int i = 0; i < iterations; ++i) {
        brisko::test::processEventsFor(std::chrono::milliseconds(0));
        auto start = Clock::now();
        step();
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(micros.begin(), micros.end());
    double total = 0;
    for (double m : micros) total += m;
    auto at = [&](double q) { return micros[static_cast<std::size_t>(q * (micros.size() - 1))]; };
    std::printf("  %-28s mean %7.1f us   median %7.1f us   p99 %7.1f us   max %7.1f us\n", label, total / iterations,
                at(0.5), at(0.99), micros.back());
    return micros;
}

}  // namespace

int main(int argc, char** argv) {
    const int iterations = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    brisko::test::ensureQtApp();
    if (!QDBusConnection::sessionBus().isConnected()) {
        std::printf("gnome_sample_bench: no D-Bus session bus; run it through scripts/with-gnome-shell.sh\n");
        return 1;
    }
    auto extension = std::make_shared<GnomeShellExtension>();
    GnomeShellWorkspace workspace(extension);
    GnomeShellAccessibility accessibility(extension);
    MutterIdleTime idle;
    brisko::test::processEventsUntil(
        [&] { return accessibility.isProcessTrusted() && idle.secondsSinceLastInput().has_value(); });
    if (!accessibility.isProcessTrusted()) {
        std::printf("gnome_sample_bench: %s\n", accessibility.untrustedReason().c_str());
        return 1;
    }

    constexpr const char* kTitle = "作業中のウィンドウ — 週報.txt";
    brisko::test::ChildProcess window(
        {"foot", "--app-id=org.example.BenchProbe", std::string("--title=") + kTitle, "sleep", "600"});
    const bool focused = brisko::test::processEventsUntil([&] {
        auto app = workspace.frontmostApplication();
        return app && app->processIdentifier == window.pid();
    });
    if (!focused) {
        std::printf("gnome_sample_bench: the benchmark's foot window never got the focus\n");
        return 1;
    }

    int withApp = 0, withTitle = 0, withIdle = 0;
    auto sample = [&] {
        auto app = workspace.frontmostApplication();
        if (app) {
            ++withApp;
            if (accessibility.focusedWindowTitle(app->processIdentifier) == kTitle) ++withTitle;
        }
        if (idle.secondsSinceLastInput()) ++withIdle;
    };
    for (int i = 0; i < 50; ++i) sample();  // warm-up: the desktop-entry index, the connection
    withApp = withTitle = withIdle = 0;

    std::printf("gnome_sample_bench: %d samples\n", iterations);
    auto micros = measure("sample (app, title, idle)", iterations, sample);
    auto request = QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core"),
        QStringLiteral("org.gnome.Mutter.IdleMonitor"), QStringLiteral("GetIdletime"));
    measure("bare GetIdletime call", iterations, [&] { QDBusConnection::sessionBus().call(request); });
    measure("app and title only", iterations, [&] {
        auto app = workspace.frontmostApplication();
        if (app) (void)accessibility.focusedWindowTitle(app->processIdentifier);
    });

    if (withApp != iterations || withTitle != iterations) {
        std::printf("  some samples missed the application (%d) or its title (%d): the figures are not comparable\n",
                    withApp, withTitle);
        return 1;
    }
    // A reading Mutter did not answer within the timeout (a starved shell) is a sample with 0 idle seconds.
    if (withIdle != iterations) std::printf("  idle readings that timed out: %d\n", iterations - withIdle);
    double total = 0;
    for (double m : micros) total += m;
    const double mean = total / static_cast<double>(micros.size());
    std::printf("  goal: a sample costs at most 2 ms: %s (mean %.2f ms)\n", mean <= 2000 ? "met" : "NOT met",
                mean / 1000);
    return mean <= 2000 ? 0 : 1;
}
