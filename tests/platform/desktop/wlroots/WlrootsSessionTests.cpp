// The wlroots backend against real headless compositors (scripts/with-compositor.sh): on sway the
// desktop backends' contract with foot windows, and wlroots' own facts with XWayland xterms whose class
// and title the tests set, focus moved with swaymsg, and a sway that stalls, stops serving the
// connection or goes away; a bare weston, which offers none of the interfaces; cage, a wlroots compositor
// without the window list. Suites: "sway" (after the shared connection's tests in wayland/: its last test
// ends the compositor), "weston" and "cage".
#include <doctest/doctest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <unistd.h>

#include "platform/base/Log.hpp"
#include "platform/desktop/DesktopBackendChoice.hpp"
#include "platform/desktop/wayland/WaylandConnection.hpp"
#include "platform/desktop/wayland/WaylandIdleTime.hpp"
#include "platform/desktop/wlroots/WlrootsAccessibility.hpp"
#include "platform/desktop/wlroots/WlrootsWorkspace.hpp"
#include "tests/platform/desktop/DesktopBackendContract.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"
#include "tests/platform/desktop/wayland/WaylandTestSupport.hpp"

using namespace brisko::platform;
using namespace brisko::test;
using namespace std::chrono_literals;

namespace {

// An X11 window under sway's XWayland (sway starts XWayland and gives the programs it runs DISPLAY): an
// xterm of the class and with the title given, killed when the object goes. xdotool, run beside it,
// changes its title.
class XtermWindow {
public:
    XtermWindow(const std::string& windowClass, const std::string& title) {
        // sway runs as another user when the tests run as root: let it read the scripts and write here.
        std::filesystem::permissions(folder_.path(), std::filesystem::perms::all);
        write("title", title);
        write("watch", "while :; do\n  if [ -e " + path("retitle") + " ]; then\n    xdotool search --class '" +
                           windowClass + "' set_window --name \"$(cat " + path("retitle") + ")\"\n    rm -f " +
                           path("retitle") + "\n  fi\n  sleep 0.05\ndone\n");
        write("launch", "echo $$ > " + path("pid") + "\nexec xterm -class '" + windowClass + "' -T \"$(cat " +
                            path("title") + ")\" -e sh " + path("watch") + "\n");
        swaymsg("exec sh " + path("launch"));
    }
    ~XtermWindow() {
        pid_t pid = 0;
        eventually([&] { return static_cast<bool>(std::ifstream(path("pid")) >> pid); }, 3s);
        if (pid > 0) ::kill(pid, SIGKILL);
    }
    XtermWindow(const XtermWindow&) = delete;
    XtermWindow& operator=(const XtermWindow&) = delete;

    void retitle(const std::string& title) {
        write("retitle.new", title);
        std::filesystem::rename(path("retitle.new"), path("retitle"));
    }

private:
    std::string path(const char* name) const { return (folder_.path() / name).string(); }
    void write(const char* name, const std::string& text) {
        std::ofstream(path(name)) << text;
        std::filesystem::permissions(path(name), std::filesystem::perms::others_read,
                                     std::filesystem::perm_options::add);
    }
    TemporaryFolder folder_;
};

// The wlroots backend on sway, where no process is named: applications are the app_id's.
class WlrootsBackend : public DesktopBackendFixture {
public:
    std::shared_ptr<Workspace> workspace(const std::filesystem::path& applications,
                                         std::vector<std::string> languages) override {
        return std::make_shared<WlrootsWorkspace>(WlrootsWorkspace::Options{.applicationDirs = {applications},
                                                                            .languages = std::move(languages),
                                                                            .ownAppIDs = {"brisko-desktop"},
                                                                            .connection = connection_});
    }
    std::shared_ptr<Accessibility> accessibility() override {
        return std::make_shared<WlrootsAccessibility>(connection_);
    }
    std::unique_ptr<DesktopTestWindow> open(const std::string& appID, const std::string& title,
                                            const std::optional<std::string>& retitle) override {
        auto window = std::make_unique<ProcessWindow>(
            appID, foot(appID, title, retitle ? retitleAfterASecond(*retitle) : "sleep 600"));
        REQUIRE(activeIs(*connection_, appID));
        return window;
    }
    bool activate(const DesktopTestWindow& window) override {
        swaymsg("[app_id=\"" + window.appID() + "\"] focus");
        REQUIRE(activeIs(*connection_, window.appID()));
        return true;
    }
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) override {
        return eventually(condition, timeout);
    }
    std::int64_t reportedProcess(const DesktopTestWindow&) const override { return 0; }
    std::string identifierWithoutEntry(const DesktopTestWindow& window) const override { return window.appID(); }

private:
    std::shared_ptr<WaylandConnection> connection_ = connect();
};

// On a compositor without the window list: the choice is none, its reason says why and names what
// recording needs rather than a kind of desktop the user may already run, and the wlroots services on
// it see no window.
void checkNoWindowIsSeen(const std::shared_ptr<WaylandConnection>& connection) {
    auto facts = DesktopSessionFacts::fromEnvironment();
    facts.offers = connection->offers();
    const auto choice = chooseDesktopBackend(facts);
    CHECK(choice.backend == DesktopBackend::none);
    CHECK(choice.reason.find("offers no way for applications to see the active window") != std::string::npos);
    CHECK(choice.reason.find("Recording needs a compositor that offers foreign-toplevel management (such as sway)") !=
          std::string::npos);
    CHECK(choice.reason.find("wlroots compositor") == std::string::npos);

    WlrootsWorkspace workspace({.connection = connection});
    WlrootsAccessibility accessibility(connection);
    CHECK_FALSE(accessibility.isProcessTrusted());
    CHECK(accessibility.untrustedReason().find("zwlr_foreign_toplevel_manager_v1") != std::string::npos);
    CHECK_FALSE(workspace.frontmostApplication());
    CHECK_FALSE(accessibility.focusedWindowTitle(0));
}

}  // namespace

TEST_SUITE("sway") {
    TEST_CASE("the wlroots backend keeps the desktop backends' contract") {
        WlrootsBackend backend;
        checkDesktopBackendContract(backend);
    }

    TEST_CASE("an empty workspace has no frontmost window, and the focus comes back with the window's") {
        auto connection = connect();
        WlrootsWorkspace workspace({.ownAppIDs = {}, .connection = connection});
        WlrootsAccessibility accessibility(connection);
        auto window = foot("brisko-probe-waiting", "a window on workspace 1");
        REQUIRE(activeIs(*connection, "brisko-probe-waiting"));

        swaymsg("workspace brisko-empty");
        CHECK(connection->waitForActive([](const auto& t) { return !t; }, 10s));
        CHECK_FALSE(workspace.frontmostApplication());
        CHECK_FALSE(accessibility.focusedWindowTitle(0));
        swaymsg("workspace 1");
        CHECK(activeIs(*connection, "brisko-probe-waiting"));
    }

    TEST_CASE("a window with this application's app_id is this application") {
        auto connection = connect();
        WlrootsWorkspace workspace({.ownAppIDs = {"Brisko-Desktop-Probe-Self"}, .connection = connection});
        auto self = foot("brisko-desktop-probe-self", "own window");
        REQUIRE(activeIs(*connection, "brisko-desktop-probe-self"));
        auto app = workspace.frontmostApplication();
        REQUIRE(app);
        CHECK(Workspace::isCurrentApplication(*app));
        CHECK(*app == Workspace::currentApplication());
    }

    TEST_CASE("an XWayland window's title of forty characters is read right") {
        auto connection = connect();
        WlrootsWorkspace workspace({.connection = connection});
        WlrootsAccessibility accessibility(connection);
        const std::string title = "A forty character title for XWayland: ok";
        XtermWindow window("BriskoShortTitle", title);
        REQUIRE(activeIs(*connection, "BriskoShortTitle"));
        auto app = workspace.frontmostApplication();
        REQUIRE(app);
        CHECK(app->bundleIdentifier == "BriskoShortTitle");
        CHECK(accessibility.focusedWindowTitle(app->processIdentifier) == title);
    }

    TEST_CASE("an XWayland title too long for the compositor to send leaves no stale window, and the view returns") {
        LogCapture log;
        auto connection = WaylandConnection::start({.reconnectInterval = 200ms, .longestReconnectInterval = 800ms});
        REQUIRE(connection->waitUntilSettled(5s));
        WlrootsWorkspace workspace({.connection = connection});
        WlrootsAccessibility accessibility(connection);
        auto before = foot("brisko-probe-before", "focused before the long title");
        REQUIRE(activeIs(*connection, "brisko-probe-before"));

        // sway cannot send this title in one message and stops serving the connection, silently.
        auto window = std::make_unique<XtermWindow>("BriskoLongTitle", std::string(5000, 'X'));
        CHECK(connection->waitForActive([](const auto& t) { return !t; }, 5s));
        CHECK_FALSE(workspace.frontmostApplication());
        REQUIRE(eventually([&] { return connection->unserved(); }, 5s));
        CHECK_FALSE(accessibility.isProcessTrusted());
        CHECK(accessibility.untrustedReason().find("stopped sending the app its windows") != std::string::npos);
        // What the compositor offers stays known, so that a start in this state still chooses the backend.
        CHECK(connection->offers().foreignToplevels);

        // Each attempt is cut the same way: no window all along, attempts after doubling pauses (200 ms up
        // to 800 ms here), and the cut logged once.
        const auto attempts = connection->connectionCount();
        for (int i = 0; i < 15; ++i) {
            CHECK_FALSE(workspace.frontmostApplication());
            CHECK_FALSE(accessibility.focusedWindowTitle(0));
            std::this_thread::sleep_for(200ms);
        }
        const auto more = connection->connectionCount() - attempts;
        CHECK(more >= 2);
        CHECK(more <= 6);
        CHECK(countOf(log, "does not serve it") == 1);

        window.reset();
        CHECK(activeIs(*connection, "brisko-probe-before", 10s));
        CHECK(accessibility.isProcessTrusted());
        CHECK(countOf(log, "serves the connection again") == 1);
    }

    TEST_CASE("after a short break for a title too long to send the idle seconds go on from the input before it, "
              "after a long one from the reconnect, and the desktop is asked again") {
        // Attempts after pauses up to 3 s: the last input is carried over a break up to 5 s (and the
        // attempts' answer time).
        struct Case {
            const char* name;
            std::chrono::milliseconds longTitleFor;
            bool carried;
        };
        const Case cases[] = {
            {"a short break", 0ms, true},
            {"a break longer than the pauses between attempts", 8s, false},
        };
        for (const auto& c : cases) {
            CAPTURE(c.name);
            auto connection = WaylandConnection::start(
                {.idleTimeout = 1000ms, .reconnectInterval = 200ms, .longestReconnectInterval = 3000ms});
            REQUIRE(connection->waitUntilSettled(5s));
            // A desktop that does not say how long the session has been idle, as a plain sway session.
            auto desktop = std::make_shared<AnsweringQuery>(std::nullopt);
            WaylandIdleTime idle(connection, {desktop});
            auto window = foot("brisko-probe-idle", "focused across the reconnect");
            REQUIRE(activeIs(*connection, "brisko-probe-idle"));
            swaymsg("seat seat0 cursor move 5 5");
            const auto input = std::chrono::steady_clock::now();
            REQUIRE(eventually([&] { return idle.secondsSinceLastInput().value_or(0) > 4.0; }, 10s));
            const int asked = desktop->asked;

            // No input from here on; the long title makes the app connect again once it is gone.
            auto longTitle = std::make_unique<XtermWindow>("BriskoIdleLongTitle", std::string(5000, 'X'));
            REQUIRE(eventually([&] { return connection->unserved(); }, 5s));
            std::this_thread::sleep_for(c.longTitleFor);
            longTitle.reset();
            REQUIRE(activeIs(*connection, "brisko-probe-idle", 10s));
            const auto reconnected = std::chrono::steady_clock::now();
            // At once, and after the new notification went idle.
            for (const auto wait : {0ms, 1500ms}) {
                CAPTURE(wait.count());
                std::this_thread::sleep_for(wait);
                const auto seconds = idle.secondsSinceLastInput();
                REQUIRE(seconds);
                const auto now = std::chrono::steady_clock::now();
                const double sinceInput = std::chrono::duration<double>(now - input).count();
                if (c.carried) {
                    CHECK(*seconds >= sinceInput - 1.5);
                    CHECK(*seconds <= sinceInput + 0.5);
                } else {
                    CHECK(*seconds <= std::chrono::duration<double>(now - reconnected).count() + 1.0);
                }
            }
            CHECK(desktop->asked == asked + 1);
        }
    }

    TEST_CASE("a compositor that stops answering leaves no window, and the view returns once it answers again") {
        LogCapture log;
        auto connection = WaylandConnection::start({.reconnectInterval = 200ms, .longestReconnectInterval = 800ms});
        REQUIRE(connection->waitUntilSettled(5s));
        WlrootsWorkspace workspace({.connection = connection});
        auto window = foot("brisko-probe-stalled", "before the stall");
        REQUIRE(activeIs(*connection, "brisko-probe-stalled"));

        // sway's process id is in the name of its IPC socket: sway-ipc.UID.PID.sock.
        const std::string socket = std::getenv("SWAYSOCK") ? std::getenv("SWAYSOCK") : "";
        const auto dot = socket.rfind(".sock");
        const auto start = socket.rfind('.', dot - 1);
        REQUIRE(dot != std::string::npos);
        const pid_t sway = static_cast<pid_t>(std::stol(socket.substr(start + 1, dot - start - 1)));
        // Its parent (runuser, when the tests run as root) stops itself when sway stops: both go on after.
        pid_t parent = 0;
        {
            std::ifstream stat("/proc/" + std::to_string(sway) + "/stat");
            std::string field;
            for (int i = 0; i < 4 && stat >> field; ++i) {
            }
            parent = static_cast<pid_t>(std::stol(field));
        }
        struct Resume {
            pid_t sway, parent;
            void operator()() const {
                ::kill(sway, SIGCONT);
                ::kill(parent, SIGCONT);
            }
            ~Resume() { (*this)(); }
        } resume{sway, parent};
        REQUIRE(::kill(sway, SIGSTOP) == 0);

        // The samples go on: a check they ask for goes unanswered, and from then on no window is named.
        CHECK(eventually([&] { return !workspace.frontmostApplication(); }, 8s));
        for (int i = 0; i < 10; ++i) {
            CHECK_FALSE(workspace.frontmostApplication());
            std::this_thread::sleep_for(100ms);
        }
        resume();
        CHECK(activeIs(*connection, "brisko-probe-stalled", 10s));
        CHECK(countOf(log, "stopped answering") == 1);
    }

    TEST_CASE("a title grown too long to send is found out before the next of samples taken at a steady pace") {
        auto connection = WaylandConnection::start({.reconnectInterval = 200ms, .longestReconnectInterval = 800ms});
        REQUIRE(connection->waitUntilSettled(5s));
        auto workspace = std::make_shared<WlrootsWorkspace>(WlrootsWorkspace::Options{.connection = connection});
        WlrootsAccessibility accessibility(connection, workspace);
        XtermWindow window("BriskoRetitled", "a short title");
        REQUIRE(activeIs(*connection, "BriskoRetitled"));
        struct Sample {
            std::optional<RunningApplication> app;
            std::optional<std::string> title;
        };
        const auto sample = [&] {
            Sample s{workspace->frontmostApplication(), std::nullopt};
            if (s.app) s.title = accessibility.focusedWindowTitle(s.app->processIdentifier);
            return s;
        };
        constexpr auto pace = 2500ms;
        for (int i = 0; i < 3; ++i) {
            const auto s = sample();
            REQUIRE(s.app);
            CHECK(s.app->bundleIdentifier == "BriskoRetitled");
            CHECK(s.title == "a short title");
            std::this_thread::sleep_for(pace);
        }
        // Just after a sample, the compositor stops serving the connection without a word to it: the
        // next sample names no window rather than this one with its old title.
        CHECK(sample().title == "a short title");
        window.retitle(std::string(5000, 'X'));
        std::this_thread::sleep_for(pace);
        const auto after = sample();
        CHECK_FALSE(after.app);
        CHECK_FALSE(after.title);
    }

    TEST_CASE("a sample's application and title are one window's even when the focus moves between the reads") {
        auto connection = connect();
        auto workspace = std::make_shared<WlrootsWorkspace>(WlrootsWorkspace::Options{.connection = connection});
        WlrootsAccessibility accessibility(connection, workspace);
        auto first = foot("brisko-probe-first", "the first window");
        REQUIRE(activeIs(*connection, "brisko-probe-first"));
        auto second = foot("brisko-probe-second", "the second window");
        REQUIRE(activeIs(*connection, "brisko-probe-second"));

        const auto app = workspace->frontmostApplication();
        REQUIRE(app);
        CHECK(app->bundleIdentifier == "brisko-probe-second");
        swaymsg("[app_id=\"brisko-probe-first\"] focus");
        REQUIRE(activeIs(*connection, "brisko-probe-first"));
        CHECK(accessibility.focusedWindowTitle(app->processIdentifier) == "the second window");
        // A title asked for on its own is the focused window's.
        CHECK(accessibility.focusedWindowTitle(0) == "the first window");
    }

    // Last in the suite: it ends the compositor.
    TEST_CASE("when the compositor goes away nothing stale is left: no window, no idle time, untrusted") {
        auto connection = WaylandConnection::start({.reconnectInterval = 200ms});
        REQUIRE(connection->waitUntilSettled(5s));
        WlrootsWorkspace workspace({.connection = connection});
        WlrootsAccessibility accessibility(connection);
        WaylandIdleTime idle(connection);
        auto window = foot("brisko-probe-last", "last window");
        REQUIRE(activeIs(*connection, "brisko-probe-last"));
        REQUIRE(idle.secondsSinceLastInput());

        brisko::test::run("swaymsg -q exit");
        CHECK(connection->waitForActive([](const auto& t) { return !t; }, 10s));
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (connection->offers().connected && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        CHECK_FALSE(connection->offers().connected);
        CHECK_FALSE(workspace.frontmostApplication());
        CHECK_FALSE(accessibility.isProcessTrusted());
        CHECK(accessibility.untrustedReason().find("No Wayland compositor answers") != std::string::npos);
        CHECK_FALSE(idle.secondsSinceLastInput());
        // It keeps trying (every 200 ms here) without a crash or a busy loop, and stops when asked.
        std::this_thread::sleep_for(700ms);
        connection.reset();
    }
}

TEST_SUITE("weston") {
    TEST_CASE("a compositor offering none of the interfaces gives the untrusted state with a reason, and no window") {
        auto connection = connect();
        const auto offers = connection->offers();
        CHECK(offers.connected);
        CHECK_FALSE(offers.foreignToplevels);
        checkNoWindowIsSeen(connection);
        // Weston's headless backend has no seat: no idle time rather than a made-up one.
        CHECK_FALSE(WaylandIdleTime(connection).secondsSinceLastInput());
    }
}

TEST_SUITE("cage") {
    TEST_CASE("on cage, a wlroots compositor without the window list, no window is seen and the reason names "
              "foreign-toplevel management as what is missing, while the idle time is read") {
        auto connection = connect();
        const auto offers = connection->offers();
        CHECK(offers.connected);
        CHECK_FALSE(offers.foreignToplevels);
        // Cage 0.1.4 offers KDE's idle protocol and a seat.
        CHECK(offers.kdeIdle);
        CHECK(offers.seat);
        checkNoWindowIsSeen(connection);
        WaylandIdleTime idle(connection);
        CHECK(eventually([&] { return idle.secondsSinceLastInput().has_value(); }, 5s));
    }
}
