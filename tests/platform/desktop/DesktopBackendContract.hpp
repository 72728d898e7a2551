// The behaviour every desktop backend shares, checked on a real X server, sway, KWin and GNOME Shell
// alike: the frontmost application and its focused window's title follow the focus, named by the
// desktop entries in the user's language, read in any script and as valid UTF-8, and read anew when they
// change; no title of a window that is not the focused one.
#pragma once

#include <doctest/doctest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <unistd.h>

#include "platform/base/Text.hpp"
#include "platform/desktop/Accessibility.hpp"
#include "platform/desktop/Workspace.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"

namespace brisko::test {

// A window the contract opened, of a process of its own; closed when the object goes.
class DesktopTestWindow {
public:
    explicit DesktopTestWindow(std::string appID) : appID_(std::move(appID)) {}
    virtual ~DesktopTestWindow() = default;
    DesktopTestWindow(const DesktopTestWindow&) = delete;
    DesktopTestWindow& operator=(const DesktopTestWindow&) = delete;

    // The app_id (on X11 the window class) it was opened with.
    const std::string& appID() const { return appID_; }
    virtual pid_t pid() const = 0;

private:
    std::string appID_;
};

// A window shown by a process started for it (foot, Qt's test window), closed as the process ends.
class ProcessWindow : public DesktopTestWindow {
public:
    ProcessWindow(std::string appID, std::unique_ptr<ChildProcess> process)
        : DesktopTestWindow(std::move(appID)), process_(std::move(process)) {}
    pid_t pid() const override { return process_->pid(); }

private:
    std::unique_ptr<ChildProcess> process_;
};

// One backend in its session, as the contract drives it, with the facts in which the backends differ.
class DesktopBackendFixture {
public:
    virtual ~DesktopBackendFixture() = default;

    // The backend's workspace, naming applications by the desktop entries in the folder in the first of
    // the languages an entry has (none: the entries' plain Name).
    virtual std::shared_ptr<platform::Workspace> workspace(const std::filesystem::path& applications,
                                                           std::vector<std::string> languages) = 0;
    virtual std::shared_ptr<platform::Accessibility> accessibility() = 0;

    // Opens a window of a new process with the app_id (on X11 the window class) and the title, which the
    // window changes to `retitle` a second later when given; returns once the desktop made it active.
    virtual std::unique_ptr<DesktopTestWindow> open(const std::string& appID, const std::string& title,
                                                    const std::optional<std::string>& retitle = std::nullopt) = 0;
    // Makes the window the active one and returns once the desktop says so; false where a test cannot
    // (GNOME Shell: there the focus moves only as windows open and close).
    virtual bool activate(const DesktopTestWindow& window) = 0;
    // Runs the session's events until the condition holds; false when it did not in time.
    virtual bool waitUntil(const std::function<bool()>& condition,
                           std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;

    // The process id the workspace reports for the window: the window's own, or 0 where the desktop
    // names no process (wlroots).
    virtual std::int64_t reportedProcess(const DesktopTestWindow& window) const { return window.pid(); }
    // The identifier of an application that no desktop entry names: its executable's name, or its app_id
    // where the desktop names no process.
    virtual std::string identifierWithoutEntry(const DesktopTestWindow& window) const = 0;
    // The title read for a window titled with ill-formed UTF-8: the title with the ill-formed bytes
    // replaced, or none where the desktop drops such a title.
    virtual std::optional<std::string> titleOfIllFormed(const std::string& title) const {
        return platform::sanitizeUTF8(title);
    }
};

// Runs the shared checks. Each leaves no window of its own open.
inline void checkDesktopBackendContract(DesktopBackendFixture& backend) {
    TemporaryFolder applications;
    std::ofstream(applications.path() / "brisko-probe-alpha.desktop")
        << "[Desktop Entry]\nType=Application\nName=Probe Alpha\nName[ja]=探査アルファ\n"
           "Exec=/opt/brisko-probe/alpha %U\n";
    auto workspace = backend.workspace(applications.path(), {"ja_JP", "ja"});
    auto accessibility = backend.accessibility();

    SUBCASE("the frontmost application and its window's title follow the focus, named by the desktop entries") {
        REQUIRE(backend.waitUntil([&] { return accessibility->isProcessTrusted(); }));
        CHECK(accessibility->untrustedReason().empty());

        // What the frontmost application and its title are to be while a window has the focus.
        struct Expected {
            std::string name;
            std::optional<std::string> title;
        };
        // A window of an application with a desktop entry, its title in Japanese with an emoji.
        const std::string japanese = "日本語のウィンドウ 🎉 — 絵文字";
        const Expected alphaSeen{"探査アルファ", japanese};
        auto alpha = backend.open("brisko-probe-alpha", japanese);
        const auto isFrontmost = [&](const DesktopTestWindow& window, const Expected& expected) {
            CAPTURE(window.appID());
            auto app = workspace->frontmostApplication();
            REQUIRE(app);
            CHECK(app->localizedName == expected.name);
            CHECK(app->processIdentifier == backend.reportedProcess(window));
            const auto title = accessibility->focusedWindowTitle(app->processIdentifier);
            CHECK(title == expected.title);
            if (title) CHECK(platform::isValidUTF8(*title));
            return app;
        };
        auto app = isFrontmost(*alpha, alphaSeen);
        CHECK(app->bundleIdentifier == "brisko-probe-alpha");
        // Without the user's language, the entry's plain Name.
        app = backend.workspace(applications.path(), {})->frontmostApplication();
        REQUIRE(app);
        CHECK(app->localizedName == "Probe Alpha");

        // A window of an application without one, titled with ill-formed bytes.
        const std::string illFormed = "broken \xff\xfe bytes \xe6\x97";
        auto beta = backend.open("brisko-probe-beta", illFormed);
        const Expected betaSeen{"brisko-probe-beta", backend.titleOfIllFormed(illFormed)};
        app = isFrontmost(*beta, betaSeen);
        CHECK(app->bundleIdentifier == backend.identifierWithoutEntry(*beta));
        // A process owning no window, or none that has the focus, has no focused window's title.
        CHECK_FALSE(accessibility->focusedWindowTitle(::getpid()));
        if (backend.reportedProcess(*alpha) != backend.reportedProcess(*beta))
            CHECK_FALSE(accessibility->focusedWindowTitle(backend.reportedProcess(*alpha)));

        // The focus goes back to the first window: activated where the test can, else as the second closes.
        auto* closing = &beta;
        auto* remaining = &alpha;
        const Expected* remainingSeen = &alphaSeen;
        if (backend.activate(*alpha)) {
            isFrontmost(*alpha, alphaSeen);
            std::swap(closing, remaining);
            remainingSeen = &betaSeen;
        }
        // The active window closes: the other one takes the focus, never a closed one.
        closing->reset();
        REQUIRE(backend.waitUntil([&] {
            auto front = workspace->frontmostApplication();
            return front && front->localizedName == remainingSeen->name;
        }));
        isFrontmost(**remaining, *remainingSeen);

        // Every window closed: none is frontmost, and no title is read.
        const auto last = backend.reportedProcess(**remaining);
        remaining->reset();
        CHECK(backend.waitUntil([&] { return !workspace->frontmostApplication(); }));
        CHECK_FALSE(accessibility->focusedWindowTitle(last));
    }

    SUBCASE("a title the window changes is read anew") {
        auto window = backend.open("brisko-probe-retitled", "before", "after 変更");
        const auto pid = backend.reportedProcess(*window);
        CHECK(backend.waitUntil([&] { return accessibility->focusedWindowTitle(pid) == "after 変更"; }));
    }
}

}  // namespace brisko::test
