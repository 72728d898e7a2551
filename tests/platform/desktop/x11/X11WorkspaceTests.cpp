// The X11 workspace and accessibility against a real display with openbox: the desktop backends'
// contract, and X11's own: desktop entries found by StartupWMClass, titles in every encoding, trust,
// and windows that vanish.
#include <doctest/doctest.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "platform/desktop/x11/X11Accessibility.hpp"
#include "platform/desktop/x11/X11Connection.hpp"
#include "platform/desktop/x11/X11IdleTime.hpp"
#include "platform/desktop/x11/X11Workspace.hpp"
#include "tests/platform/desktop/DesktopBackendContract.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"
#include "tests/platform/desktop/x11/X11TestWindow.hpp"

using namespace brisko::platform;
using namespace brisko::test;
using namespace std::chrono_literals;

namespace {

// A workspace that sees only the desktop entries in the folder given.
X11Workspace workspaceWith(const std::filesystem::path& applications, std::vector<std::string> languages = {}) {
    // The languages list is handed on unchanged; the StartupWMClass test passes {"ja_JP", "ja"}
    // and expects the Name[ja] value back as the localized name.
    X11Workspace::Options options;
    options.applicationDirs = {applications};
    options.languages = std::move(languages);
    return X11Workspace(std::move(options));
}

// Returns everything the command printed, or an empty string if popen fails; the xterm test treats
// an empty result as "not found yet" and keeps polling. Each fgets call takes at most 255
// characters, so a longer line is appended in several pieces.
std::string commandOutput(const std::string& command) {
    std::string out;
    if (FILE* f = ::popen(command.c_str(), "r")) {
        std::array<char, 256> buf{};
        while (std::fgets(buf.data(), buf.size(), f)) out += buf.data();
        ::pclose(f);
    }
    return out;
}

// A window of the contract: made here, and named as another process's (a waiting `sleep`) through
// _NET_WM_PID; xprop changes its title.
class X11ContractWindow : public DesktopTestWindow {
public:
    // The window carries the sleep process's pid in _NET_WM_PID, so the workspace reports that
    // process and not this test process as the window's owner.
    X11ContractWindow(const std::string& appID, const std::string& title, const std::optional<std::string>& retitle)
        : DesktopTestWindow(appID), window_({.wmClass = std::pair{appID, appID},
                                             .netWmName = title,
                                             .pid = static_cast<std::uint32_t>(process_.pid())}) {
        window_.activate();
        if (retitle) {
            // With sh -c, the first argument after the script becomes $0 and the next becomes $1.
            // So $0 is the new title and $1 is the window id. xprop sets _NET_WM_NAME in format 8u
            // (UTF-8) one second after the window is shown.
            retitler_ = std::make_unique<ChildProcess>(std::vector<std::string>{
                "sh", "-c", "sleep 1; exec xprop -id \"$1\" -f _NET_WM_NAME 8u -set _NET_WM_NAME \"$0\"", *retitle,
                std::to_string(window_.id())});
        }
    }
    pid_t pid() const override { return process_.pid(); }
    void activate() const { window_.activate(); }

private:
    // This member is declared before window_ because members are built in declaration order, and
    // window_'s initializer reads process_.pid().
    ChildProcess process_{{"sleep", "60"}};
    X11TestWindow window_;
    // Stays null when no retitle is asked for.
    std::unique_ptr<ChildProcess> retitler_;
};

class X11Backend : public DesktopBackendFixture {
public:
    X11Backend() { ensureQtApp(); }
    // Each call builds a fresh workspace that sees only the given folder and languages.
    std::shared_ptr<Workspace> workspace(const std::filesystem::path& applications,
                                         std::vector<std::string> languages) override {
        return std::make_shared<X11Workspace>(
            X11Workspace::Options{.applicationDirs = {applications}, .languages = std::move(languages)});
    }
    std::shared_ptr<Accessibility> accessibility() override { return std::make_shared<X11Accessibility>(); }
    std::unique_ptr<DesktopTestWindow> open(const std::string& appID, const std::string& title,
                                            const std::optional<std::string>& retitle) override {
        return std::make_unique<X11ContractWindow>(appID, title, retitle);
    }
    bool activate(const DesktopTestWindow& window) override {
        // The downcast holds only because every window the contract passes here was made by open()
        // above, which always makes an X11ContractWindow.
        static_cast<const X11ContractWindow&>(window).activate();
        return true;
    }
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) override {
        return processEventsUntil(condition, timeout);
    }
    // Every contract window belongs to a `sleep` process, and a window with no desktop entry is
    // named by its executable, as the scratch window check below also shows.
    std::string identifierWithoutEntry(const DesktopTestWindow&) const override { return "sleep"; }
};

}  // namespace

TEST_SUITE("X11 desktop") {
    TEST_CASE("the X11 backend keeps the desktop backends' contract") {
        X11Backend backend;
        checkDesktopBackendContract(backend);
    }

    TEST_CASE("an entry is found by its StartupWMClass, and a window without one is named by its class") {
        ensureQtApp();
        TemporaryFolder apps;
        // The bundle identifier comes from the file name, "org.example.Notes". The entry is
        // matched through StartupWMClass=NotesWindow against the window's class, not its instance
        // "notes".
        std::ofstream(apps.path() / "org.example.Notes.desktop") << "[Desktop Entry]\nType=Application\nName=Notes\n"
                                                                    "Name[ja]=ノート\nExec=/opt/notes/bin/notes %U\n"
                                                                    "StartupWMClass=NotesWindow\n";
        ChildProcess notesProcess({"sleep", "60"});
        ChildProcess scratchProcess({"sleep", "60"});
        auto workspace = workspaceWith(apps.path(), {"ja_JP", "ja"});
        X11Accessibility accessibility;

        X11TestWindow notes({.wmClass = std::pair{"notes", "NotesWindow"},
                             .netWmName = "メモ — 買い物",
                             .pid = static_cast<std::uint32_t>(notesProcess.pid())});
        // This window has no _NET_WM_NAME, so its title must come from WM_NAME, whose byte \xe9 is
        // é in Latin-1.
        X11TestWindow scratch({.wmClass = std::pair{"scratch", "Scratch"},
                               .wmName = "caf\xe9 menu",
                               .pid = static_cast<std::uint32_t>(scratchProcess.pid())});

        notes.activate();
        auto app = workspace.frontmostApplication();
        REQUIRE(app);
        CHECK(app->processIdentifier == notesProcess.pid());
        CHECK(app->localizedName == "ノート");
        CHECK(app->bundleIdentifier == "org.example.Notes");
        CHECK(accessibility.focusedWindowTitle(notesProcess.pid()) == "メモ — 買い物");

        scratch.activate();
        app = workspace.frontmostApplication();
        REQUIRE(app);
        CHECK(app->processIdentifier == scratchProcess.pid());
        CHECK(app->localizedName == "Scratch");   // no desktop entry: the window class, not its instance
        CHECK(app->bundleIdentifier == "sleep");  // no desktop entry: the executable
        CHECK(accessibility.focusedWindowTitle(scratchProcess.pid()) == "café menu");  // WM_NAME in Latin-1
    }

    TEST_CASE("this application's own window is reported as the current application") {
        ensureQtApp();
        TemporaryFolder apps;
        // The identifier is cleared at 145, right after the query and before any REQUIRE, so a
        // failing check cannot leave it set for later tests.
        Workspace::setCurrentBundleIdentifier("com.brisko.desktop");
        X11TestWindow own({.wmClass = std::pair{"brisko-desktop", "Brisko Desktop"},
                           .netWmName = "Brisko Desktop",
                           .pid = static_cast<std::uint32_t>(::getpid())});
        own.activate();
        auto app = workspaceWith(apps.path()).frontmostApplication();
        Workspace::setCurrentBundleIdentifier(std::nullopt);
        REQUIRE(app);
        CHECK(Workspace::isCurrentApplication(*app));
        CHECK(app->bundleIdentifier == "com.brisko.desktop");
        CHECK(app->processIdentifier == ::getpid());
    }

    TEST_CASE("window titles are read in each encoding clients use, and always come back as UTF-8") {
        ensureQtApp();
        auto connection = X11Connection::open();
        REQUIRE(connection);
        struct Case {
            const char* what;
            X11TestWindow::Properties properties;
            std::optional<std::string> title;
        };
        Case cases[] = {
            {"UTF-8 _NET_WM_NAME", {.netWmName = "タイトル"}, "タイトル"},
            {"_NET_WM_NAME wins over WM_NAME", {.netWmName = "new", .wmName = "old"}, "new"},
            {"COMPOUND_TEXT WM_NAME",
             {.wmName = X11TestWindow::compoundText("タイトル — 日本語 x"), .wmNameType = "COMPOUND_TEXT"},
             "タイトル — 日本語 x"},
            {"Latin-1 STRING WM_NAME", {.wmName = "na\xefve", .wmNameType = "STRING"}, "naïve"},
            {"UTF8_STRING WM_NAME", {.wmName = "é", .wmNameType = "UTF8_STRING"}, "é"},
            {"ill-formed UTF-8 is replaced", {.netWmName = "ab\xff"}, "ab\xEF\xBF\xBD"},
            {"an empty _NET_WM_NAME falls back to WM_NAME", {.netWmName = "", .wmName = "fallback"}, "fallback"},
            {"no title at all", {}, std::nullopt},
        };
        for (const auto& c : cases) {
            CAPTURE(c.what);
            // A new window for each case, destroyed at the end of the iteration.
            X11TestWindow window(c.properties);
            auto info = connection->windowInfo(window.id(), true);
            REQUIRE(info);
            CHECK(info->title == c.title);
        }
    }

    TEST_CASE("an xterm's COMPOUND_TEXT title is the frontmost window's title") {
        ensureQtApp();
        TemporaryFolder apps;
        // LC_ALL=C.UTF-8 lets xterm take the Japanese title; the test expects xterm to publish it
        // as COMPOUND_TEXT.
        ChildProcess xterm({"xterm", "-T", "タイトル", "-e", "sleep", "60"}, {"LC_ALL=C.UTF-8"});
        std::string id;
        // Polls until xdotool lists a window of the xterm's pid; head -n1 keeps the first one if
        // there are several.
        processEventsUntil([&] {
            id = commandOutput("xdotool search --pid " + std::to_string(xterm.pid()) + " 2>/dev/null | head -n1");
            return !id.empty();
        });
        REQUIRE_FALSE(id.empty());
        // std::stoul stops at the trailing newline from xdotool's output.
        std::uint32_t window = static_cast<std::uint32_t>(std::stoul(id));
        // timeout 5 bounds how long --sync may wait. The REQUIRE below then waits until the active
        // window is actually this one.
        run("timeout 5 xdotool windowactivate --sync " + std::to_string(window) + " 2>/dev/null");
        REQUIRE(processEventsUntil([&] { return X11TestWindow::activeWindow() == window; }, 5000ms));

        auto app = workspaceWith(apps.path()).frontmostApplication();
        REQUIRE(app);
        CHECK(app->processIdentifier == xterm.pid());
        CHECK(app->localizedName == "XTerm");
        CHECK(app->bundleIdentifier == "xterm");
        CHECK(X11Accessibility().focusedWindowTitle(xterm.pid()) == "タイトル");
    }

    TEST_CASE("a window that vanishes mid-query gives no title and the connection keeps working") {
        ensureQtApp();
        auto connection = X11Connection::open();
        REQUIRE(connection);
        std::uint32_t gone = 0;
        {
            X11TestWindow window({.netWmName = "short-lived"});
            gone = window.id();
        }
        CHECK_FALSE(connection->windowInfo(gone, true));
        CHECK(connection->isUsable());

        // Windows come, take focus and go while another thread samples as the recorder does.
        X11Workspace workspace;
        X11Accessibility accessibility;
        std::atomic<bool> stop{false};
        std::atomic<int> samples{0};
        // Queries the workspace and accessibility continuously while the main thread creates and
        // destroys windows. Any query may meet a window destroyed between its steps.
        std::thread sampler([&] {
            while (!stop) {
                if (auto app = workspace.frontmostApplication())
                    (void)accessibility.focusedWindowTitle(app->processIdentifier);
                ++samples;
            }
        });
        // Each window lives for a single iteration, so focus changes and windows vanish twenty
        // times in quick succession.
        for (int i = 0; i < 20; ++i) {
            X11TestWindow window(
                {.netWmName = "flicker " + std::to_string(i), .pid = static_cast<std::uint32_t>(::getpid())});
        }
        // The loop is stopped and the thread joined before `samples` is read, so the count is
        // final.
        stop = true;
        sampler.join();
        CHECK(samples > 0);
        CHECK(connection->isUsable());
        X11TestWindow survivor({.netWmName = "still here"});
        // The result is dereferenced without a REQUIRE; it relies on the connection still
        // answering after the churn above.
        CHECK(connection->windowInfo(survivor.id(), true)->title == "still here");
    }

    TEST_CASE("trust needs a window manager that publishes the active window") {
        ensureQtApp();
        X11Accessibility onDesktop;
        CHECK(onDesktop.isProcessTrusted());
        CHECK(onDesktop.untrustedReason().empty());
        CHECK(onDesktop.promptForTrust());

        // A bare X server: it answers, but nothing says which window is active.
        TemporaryFolder folder;
        auto displayFile = folder.path() / "display";
        // Xvfb -displayfd 3 writes the display number it picked to descriptor 3, which the shell
        // redirects into displayFile. This avoids picking a free number in the test.
        ChildProcess bare(
            {"sh", "-c", "exec Xvfb -displayfd 3 -nolisten tcp 3>'" + displayFile.string() + "' 2>/dev/null"});
        std::string number;
        // Polls until Xvfb has written a non-empty line; an empty or half-written file keeps the
        // loop going.
        REQUIRE(processEventsUntil([&] {
            std::ifstream in(displayFile);
            return static_cast<bool>(std::getline(in, number)) && !number.empty();
        }));
        // The number is turned into a display name, for example "1" becomes ":1".
        auto connection = X11Connection::open((":" + number).c_str());
        REQUIRE(connection);
        X11Accessibility accessibility(connection);
        CHECK_FALSE(accessibility.isProcessTrusted());
        CHECK(accessibility.untrustedReason().find("_NET_ACTIVE_WINDOW") != std::string::npos);
        CHECK_FALSE(accessibility.promptForTrust());
        // Without _NET_ACTIVE_WINDOW there is no frontmost application, while the idle time at 264
        // still has a value on the same connection.
        CHECK_FALSE(X11Workspace({.connection = connection}).frontmostApplication());
        CHECK(X11IdleTime(connection).secondsSinceLastInput());

        // No server is expected at display :4999, so open must return nothing rather than a
        // connection.
        CHECK_FALSE(X11Connection::open(":4999"));
    }
}
