// The shared Wayland connection and idle time against real headless compositors
// (scripts/with-compositor.sh): sway's offers, its idle notification and the connection's thread; a
// stand-in offering the idle notification of version 2, which no compositor here does; and the backend
// choice. Suites: "sway" (the wlroots backend's tests in wlroots/ join it), "idle-stand-in", "choice".
#include <doctest/doctest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "platform/base/Log.hpp"
#include "platform/desktop/DesktopBackendChoice.hpp"
#include "platform/desktop/SessionIdleQuery.hpp"
#include "platform/desktop/wayland/WaylandConnection.hpp"
#include "platform/desktop/wayland/WaylandIdleTime.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"
#include "tests/platform/desktop/wayland/WaylandTestSupport.hpp"

using namespace brisko::platform;
using namespace brisko::test;
using namespace std::chrono_literals;

namespace {

// The voluntary context switches so far of this process's thread of the name (-1 when there is none).
long wakeUps(const std::string& threadName) {
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name != threadName) continue;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0) return std::stol(line.substr(line.find(':') + 1));
        }
    }
    return -1;
}

}  // namespace

TEST_SUITE("sway") {
    TEST_CASE("the compositor's offers choose the wlroots backend whatever the desktop names say") {
        auto connection = connect();
        const auto offers = connection->offers();
        CHECK(offers.connected);
        CHECK(offers.foreignToplevels);
        CHECK(offers.seat);
        CHECK((offers.extIdle || offers.kdeIdle));
        for (const char* desktop : {"sway", "KDE", "Phosh:GNOME", ""}) {
            CAPTURE(desktop);
            DesktopSessionFacts facts{
                .waylandSession = true, .x11Display = false, .currentDesktop = desktop, .offers = offers};
            CHECK(chooseDesktopBackend(facts).backend == DesktopBackend::wlroots);
            // Phosh's shell owns org.gnome.Shell; the compositor's own list still sees every window.
            facts.gnomeShellAnswers = true;
            CHECK(chooseDesktopBackend(facts).backend == DesktopBackend::wlroots);
        }
    }

    TEST_CASE("the idle seconds grow while nothing is typed, right to within a second, and restart at input") {
        // No input comes in this session: the idle time runs from the notification's set-up, just after.
        // Nothing says when the last input before it was: the figure counts from there, which is logged.
        LogCapture log;
        const auto started = std::chrono::steady_clock::now();
        auto connection = WaylandConnection::start({.idleTimeout = 1000ms});
        REQUIRE(connection->waitUntilSettled(5s));
        WaylandIdleTime idle(connection);
        REQUIRE(idle.secondsSinceLastInput());
        CHECK(*idle.secondsSinceLastInput() < 1.0);
        std::this_thread::sleep_for(2500ms);
        const double quiet = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        auto seconds = idle.secondsSinceLastInput();
        REQUIRE(seconds);
        CHECK(*seconds >= quiet - 1.5);
        CHECK(*seconds <= quiet + 0.5);
        // Said once, however often it is read.
        CHECK(idle.secondsSinceLastInput());
        CHECK(countOf(log, "idle time before the start is unknown") == 1);

        // Pointer motion through the seat is input: the next reading starts from zero.
        swaymsg("seat seat0 cursor move 5 5");
        std::this_thread::sleep_for(300ms);
        seconds = idle.secondsSinceLastInput();
        REQUIRE(seconds);
        CHECK(*seconds < 1.0);
    }

    TEST_CASE("the longest idle time the desktop gives for the time before the set-up counts until the next input") {
        auto connection = WaylandConnection::start({.idleTimeout = 1000ms});
        REQUIRE(connection->waitUntilSettled(5s));
        // Answers that say nothing or cannot be true (longer than the machine has run) are left out.
        std::vector<std::shared_ptr<SessionIdleQuery>> queries;
        for (const auto answer : {std::optional<double>(), std::optional(10.0), std::optional(40.0),
                                  std::optional(1e12), std::optional(-5.0), std::optional(std::nan(""))}) {
            queries.push_back(std::make_shared<AnsweringQuery>(answer));
        }
        const auto askedOnce = [&] {
            return std::all_of(queries.begin(), queries.end(),
                               [](const auto& q) { return static_cast<AnsweringQuery&>(*q).asked == 1; });
        };
        LogCapture log;
        WaylandIdleTime idle(connection, queries);
        // Asked as the notification goes idle, before any sample reads it.
        REQUIRE(eventually(askedOnce, 5s));
        auto seconds = idle.secondsSinceLastInput();
        REQUIRE(seconds);
        CHECK(*seconds >= 40.0);
        CHECK(*seconds < 41.0);
        std::this_thread::sleep_for(1s);
        CHECK(idle.secondsSinceLastInput().value_or(0) >= 41.0);
        CHECK(askedOnce());
        CHECK(countOf(log, "idle time before the start is unknown") == 0);

        // Input: from here on the notification's own count, and nobody is asked again.
        swaymsg("seat seat0 cursor move 5 5");
        std::this_thread::sleep_for(300ms);
        CHECK(idle.secondsSinceLastInput().value_or(99) < 1.0);
        std::this_thread::sleep_for(2s);
        seconds = idle.secondsSinceLastInput();
        REQUIRE(seconds);
        CHECK(*seconds >= 1.0);
        CHECK(*seconds < 3.5);
        CHECK(askedOnce());
    }

    TEST_CASE("the connection's thread sleeps while nobody reads and nothing changes, also once samples stop") {
        auto connection = WaylandConnection::start({.idleTimeout = 500ms});
        REQUIRE(connection->waitUntilSettled(5s));
        // The idle notification goes idle half a second after its set-up.
        std::this_thread::sleep_for(1s);
        auto before = wakeUps("brisko-wayland");
        REQUIRE(before >= 0);
        std::this_thread::sleep_for(3s);
        CHECK(wakeUps("brisko-wayland") - before == 0);

        // Samples at a steady pace, then none: the check ahead of the sample that does not come (1.5 s
        // after the last here) and a look one pace later, which finds the samples stopped, are the last.
        for (int i = 0; i < 3; ++i) {
            if (i > 0) std::this_thread::sleep_for(2500ms);
            (void)connection->activeToplevel();
        }
        std::this_thread::sleep_for(5s);
        before = wakeUps("brisko-wayland");
        std::this_thread::sleep_for(3s);
        CHECK(wakeUps("brisko-wayland") - before == 0);
    }
}

TEST_SUITE("idle-stand-in") {
    TEST_CASE("where the compositor offers the notification that follows input alone, an idle inhibitor does not hold "
              "the idle seconds at 0; version 1 stays the fallback") {
        struct Case {
            const char* name;
            int version;
            bool inhibited;
            const char* asked;  // the request the compositor saw
            bool goesIdle;
        };
        const Case cases[] = {
            {"version 2 with an inhibitor", 2, true, "input", true},
            {"version 1 with an inhibitor", 1, true, "plain", false},
            {"version 1 without one", 1, false, "plain", true},
        };
        for (const auto& c : cases) {
            CAPTURE(c.name);
            TemporaryFolder runtime;
            const auto output = runtime.path() / "asked";
            ChildProcess compositor({"sh", "-c", std::string("exec \"$0\" \"$@\" > ") + output.string(),
                                     BRISKO_IDLE_COMPOSITOR, "idle-stand-in", std::to_string(c.version),
                                     c.inhibited ? "--inhibited" : ""},
                                    {"XDG_RUNTIME_DIR=" + runtime.path().string()});
            REQUIRE(eventually([&] { return std::filesystem::exists(runtime.path() / "idle-stand-in"); }, 5s));
            auto connection = WaylandConnection::start(
                {.display = (runtime.path() / "idle-stand-in").string(), .idleTimeout = 200ms});
            REQUIRE(connection->waitUntilSettled(5s));
            CHECK(connection->offers().extIdle);
            WaylandIdleTime idle(connection);
            std::this_thread::sleep_for(700ms);
            const auto seconds = idle.secondsSinceLastInput();
            REQUIRE(seconds);
            if (c.goesIdle) {
                CHECK(*seconds >= 0.5);
            } else {
                CHECK(*seconds == 0.0);
            }
            std::string asked;
            std::ifstream(output) >> asked;
            CHECK(asked == std::string(c.asked));
        }
    }

    TEST_CASE("a compositor that serves the connection and then ends it, again and again, is tried again after "
              "growing pauses and logged once, and the idle seconds go on across the cuts") {
        LogCapture log;
        TemporaryFolder runtime;
        ChildProcess compositor({"sh", "-c", "exec \"$0\" \"$@\" > /dev/null", BRISKO_IDLE_COMPOSITOR, "cut-stand-in",
                                 "1", "--cut-after", "200"},
                                {"XDG_RUNTIME_DIR=" + runtime.path().string()});
        REQUIRE(eventually([&] { return std::filesystem::exists(runtime.path() / "cut-stand-in"); }, 5s));
        const auto started = std::chrono::steady_clock::now();
        auto connection = WaylandConnection::start({.display = (runtime.path() / "cut-stand-in").string(),
                                                    .idleTimeout = 100ms,
                                                    .reconnectInterval = 100ms,
                                                    .longestReconnectInterval = 1600ms});
        REQUIRE(connection->waitUntilSettled(5s));
        // The desktop says how long the session had been idle at the start, and nothing after.
        WaylandIdleTime idle(connection, {std::make_shared<AnsweringQuery>(40.0, 1)});

        // Each connection is served for 200 ms and ended: retried after pauses of 100 ms doubling to
        // 1.6 s, about 8 connections in 8 s (about 26 without the pauses growing), and the cut logged once.
        std::this_thread::sleep_for(8s);
        const auto cut = connection->connectionCount();
        CHECK(cut >= 4);
        CHECK(cut <= 12);
        CHECK(countOf(log, "the connection to the compositor ended") == 1);

        // The stand-in sees no input ever: once it serves the connection for good, the idle seconds count
        // from the desktop's first answer, not from the last reconnect.
        REQUIRE(::kill(compositor.pid(), SIGUSR1) == 0);
        // The connection of the moment may still be cut; the next one is not.
        std::this_thread::sleep_for(2500ms);
        std::optional<double> seconds;
        REQUIRE(eventually(
            [&] {
                seconds = idle.secondsSinceLastInput();
                return seconds && *seconds > 0;
            },
            5s));
        const double sinceStart = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        CHECK(*seconds >= 40 + sinceStart - 1.0);
        CHECK(*seconds <= 40 + sinceStart + 0.5);

        // A connection served for longer than the longest pause is served again: its end is news.
        std::this_thread::sleep_for(2500ms);
        CHECK(countOf(log, "the connection to the compositor ended") == 1);
        REQUIRE(::kill(compositor.pid(), SIGTERM) == 0);
        CHECK(eventually([&] { return countOf(log, "the connection to the compositor ended") == 2; }, 10s));
    }

    TEST_CASE("right after a reconnect, input since the set-up ends the count from the last input carried over") {
        TemporaryFolder runtime;
        // A user typing all along, on a compositor that ends each connection after three seconds.
        ChildProcess compositor({"sh", "-c", "exec \"$0\" \"$@\" > /dev/null", BRISKO_IDLE_COMPOSITOR,
                                 "typing-stand-in", "2", "--cut-after", "3000", "--input-every", "20"},
                                {"XDG_RUNTIME_DIR=" + runtime.path().string()});
        REQUIRE(eventually([&] { return std::filesystem::exists(runtime.path() / "typing-stand-in"); }, 5s));
        auto connection = WaylandConnection::start({.display = (runtime.path() / "typing-stand-in").string(),
                                                    .idleTimeout = 2000ms,
                                                    .reconnectInterval = 2000ms});
        REQUIRE(connection->waitUntilSettled(5s));
        const auto first = connection->idleReading();
        REQUIRE(first);

        // The next connection is set up two seconds after the cut; half a second into it the user has typed
        // on it some 25 times, well inside its idle timeout, so the break is no idle time.
        std::optional<WaylandIdleReading> reading;
        REQUIRE(eventually(
            [&] {
                reading = connection->idleReading();
                return reading && reading->setUpAt > first->setUpAt;
            },
            10s));
        const auto setUpAt = reading->setUpAt;
        std::this_thread::sleep_until(setUpAt + 500ms);
        reading = connection->idleReading();
        REQUIRE(reading);
        REQUIRE(reading->setUpAt == setUpAt);
        CHECK(reading->seconds < 0.5);
        CHECK_FALSE(reading->carriedLastInput);
        const auto seconds = WaylandIdleTime(connection).secondsSinceLastInput();
        REQUIRE(seconds);
        CHECK(*seconds < 0.5);
    }
}

TEST_SUITE("choice") {
    TEST_CASE("the backend follows what answers, the desktop names only breaking ties") {
        const WaylandOffers none{.connected = true};
        const WaylandOffers wlr{.connected = true, .foreignToplevels = true, .kdeIdle = true, .seat = true};
        struct Case {
            const char* name;
            DesktopSessionFacts facts;
            DesktopBackend expected;
        };
        const Case cases[] = {
            {"an X11 session",
             {.waylandSession = false, .x11Display = true, .currentDesktop = "XFCE"},
             DesktopBackend::x11},
            {"no session facts at all", {}, DesktopBackend::x11},
            {"a stale WAYLAND_DISPLAY beside an answering X display",
             {.waylandSession = true, .x11Display = true, .currentDesktop = "sway", .offers = {}},
             DesktopBackend::x11},
            {"no compositor and no X display", {.waylandSession = true, .offers = {}}, DesktopBackend::none},
            {"sway", {.waylandSession = true, .currentDesktop = "sway", .offers = wlr}, DesktopBackend::wlroots},
            {"Hyprland with XWayland",
             {.waylandSession = true, .x11Display = true, .currentDesktop = "Hyprland", .offers = wlr},
             DesktopBackend::wlroots},
            {"Phosh: GNOME named over a wlroots compositor",
             {.waylandSession = true, .currentDesktop = "Phosh:GNOME", .offers = wlr},
             DesktopBackend::wlroots},
            {"KDE Plasma",
             {.waylandSession = true, .x11Display = true, .currentDesktop = "KDE", .offers = none, .kwinAnswers = true},
             DesktopBackend::kwin},
            {"KWin answering under other desktop names",
             {.waylandSession = true, .currentDesktop = "sway", .offers = none, .kwinAnswers = true},
             DesktopBackend::kwin},
            {"GNOME in a list",
             {.waylandSession = true, .currentDesktop = "ubuntu:GNOME", .offers = none, .gnomeShellAnswers = true},
             DesktopBackend::gnomeShell},
            {"GNOME Shell answering without desktop names",
             {.waylandSession = true, .offers = none, .gnomeShellAnswers = true},
             DesktopBackend::gnomeShell},
            {"GNOME Shell answering where KDE is named",
             {.waylandSession = true, .currentDesktop = "KDE", .offers = none, .gnomeShellAnswers = true},
             DesktopBackend::gnomeShell},
            {"both shells answering: the names decide",
             {.waylandSession = true,
              .currentDesktop = "GNOME",
              .offers = none,
              .kwinAnswers = true,
              .gnomeShellAnswers = true},
             DesktopBackend::gnomeShell},
            {"both shells answering, neither named",
             {.waylandSession = true, .offers = none, .kwinAnswers = true, .gnomeShellAnswers = true},
             DesktopBackend::kwin},
            {"no shell answering yet: KDE named",
             {.waylandSession = true, .currentDesktop = "KDE", .offers = none},
             DesktopBackend::kwin},
            {"no shell answering yet: GNOME named",
             {.waylandSession = true, .currentDesktop = "ubuntu:GNOME", .offers = none},
             DesktopBackend::gnomeShell},
            {"a bare compositor beside XWayland",
             {.waylandSession = true, .x11Display = true, .offers = none},
             DesktopBackend::none},
        };
        for (const auto& c : cases) {
            CAPTURE(c.name);
            const auto choice = chooseDesktopBackend(c.facts);
            CHECK(choice.backend == c.expected);
            CHECK(choice.reason.empty() == (c.expected != DesktopBackend::none));
        }
        CHECK(currentDesktopIs("ubuntu:GNOME", "gnome"));
        CHECK_FALSE(currentDesktopIs("GNOME-Classic", "GNOME"));
        CHECK_FALSE(currentDesktopIs("", "KDE"));
    }
}
