// The KDE Plasma backend against a real kwin_wayland --virtual (scripts/with-compositor.sh kwin) with
// our KWin script loaded over D-Bus, native Wayland windows whose app_id and title the tests set, and
// the focus moved by a small KWin script of the test's: the desktop backends' contract, and KWin's own
// facts (the script's loading, guarding and reloading). Suites "kwin" and "kwin-restart".
#include <doctest/doctest.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QTimer>
#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "platform/base/Log.hpp"
#include "platform/desktop/kde/KWinAccessibility.hpp"
#include "platform/desktop/kde/KWinActiveWindow.hpp"
#include "platform/desktop/kde/KWinScriptCopy.hpp"
#include "platform/desktop/kde/KWinWorkspace.hpp"
#include "platform/desktop/wayland/WaylandConnection.hpp"
#include "platform/desktop/wayland/WaylandIdleTime.hpp"
#include "tests/platform/desktop/DesktopBackendContract.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"
#include "tests/platform/desktop/kde/KWinTestSupport.hpp"

using namespace brisko::platform;
using namespace brisko::test;
using namespace std::chrono_literals;

namespace {

std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::filesystem::path> filesIn(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) files.push_back(entry.path());
    return files;
}

// Sets (none: unsets) an environment variable for the object's life.
class EnvironmentVariable {
public:
    EnvironmentVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value) {
            ::setenv(name, value->c_str(), 1);
        } else {
            ::unsetenv(name);
        }
    }
    ~EnvironmentVariable() {
        if (old_) {
            ::setenv(name_, old_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The backend as the app installs it: the script's reports, the workspace and the accessibility over
// them (with no desktop entries, so that applications are named by their window class).
struct Backend {
    TemporaryFolder apps;
    std::shared_ptr<KWinActiveWindow> activeWindow;
    KWinWorkspace workspace;
    KWinAccessibility accessibility;

    Backend()
        : activeWindow((ensureKWinTestSession(), std::make_shared<KWinActiveWindow>(kwinScriptPath()))),
          workspace(activeWindow, {.applicationDirs = {apps.path()}}), accessibility(activeWindow) {}

    // Started, with a window of the test's in front.
    std::unique_ptr<ChildProcess> startWithWindow(const std::string& appID) {
        REQUIRE(activeWindow->start());
        auto window = qtWindow(appID, appID.substr(appID.rfind('-') + 1));
        REQUIRE(waitForActiveClass(*activeWindow, appID));
        return window;
    }
};

// The KDE backend over a started script, for the contract: KWin names the window's process, the test
// window's own.
class KWinBackend : public DesktopBackendFixture {
public:
    KWinBackend() : activeWindow_((ensureKWinTestSession(), std::make_shared<KWinActiveWindow>(kwinScriptPath()))) {
        REQUIRE(activeWindow_->start());
        REQUIRE(processEventsUntil([&] { return activeWindow_->hasReported(); }));
    }
    std::shared_ptr<Workspace> workspace(const std::filesystem::path& applications,
                                         std::vector<std::string> languages) override {
        return std::make_shared<KWinWorkspace>(
            activeWindow_,
            KWinWorkspace::Options{.applicationDirs = {applications}, .languages = std::move(languages)});
    }
    std::shared_ptr<Accessibility> accessibility() override {
        return std::make_shared<KWinAccessibility>(activeWindow_);
    }
    std::unique_ptr<DesktopTestWindow> open(const std::string& appID, const std::string& title,
                                            const std::optional<std::string>& retitle) override {
        auto window = std::make_unique<ProcessWindow>(appID, qtWindow(appID, title, retitle));
        REQUIRE(waitForActiveClass(*activeWindow_, appID));
        return window;
    }
    bool activate(const DesktopTestWindow& window) override {
        activateKWinWindow(window.appID());
        REQUIRE(waitForActiveClass(*activeWindow_, window.appID()));
        return true;
    }
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) override {
        return processEventsUntil(condition, timeout);
    }
    std::string identifierWithoutEntry(const DesktopTestWindow&) const override { return "qt_test_window"; }

private:
    std::shared_ptr<KWinActiveWindow> activeWindow_;
};

}  // namespace

TEST_SUITE("kwin") {
    TEST_CASE("the KDE backend keeps the desktop backends' contract") {
        KWinBackend backend;
        checkDesktopBackendContract(backend);
    }

    TEST_CASE("the script is loaded at start and unloaded at stop, after which no window is named") {
        Backend backend;
        auto& [apps, activeWindow, workspace, accessibility] = backend;
        auto window = backend.startWithWindow("brisko-probe-alpha");
        CHECK(isKWinScriptLoaded(KWinActiveWindow::kPluginName));
        CHECK(activeWindow->untrustedReason().empty());
        CHECK(accessibility.isProcessTrusted());
        REQUIRE(workspace.frontmostApplication());

        // Unloaded at stop, so that KWin runs nothing of ours once the app is gone.
        activeWindow->stop();
        CHECK(processEventsUntil([] { return !isKWinScriptLoaded(KWinActiveWindow::kPluginName); }));
        CHECK_FALSE(accessibility.isProcessTrusted());
        CHECK_FALSE(workspace.frontmostApplication());
    }

    TEST_CASE("reports from anyone but KWin are ignored") {
        Backend backend;
        auto& activeWindow = backend.activeWindow;
        auto window = backend.startWithWindow("brisko-probe-reported");

        // A forged report from another client on the bus, with a secret of its own.
        auto forger = QDBusConnection::connectToBus(QString::fromLocal8Bit(qgetenv("DBUS_SESSION_BUS_ADDRESS")),
                                                    QStringLiteral("forger"));
        auto forged = QDBusMessage::createMethodCall(KWinActiveWindow::kServiceName, KWinActiveWindow::kObjectPath,
                                                     KWinActiveWindow::kServiceName, QStringLiteral("Update"));
        forged.setArguments(
            {QStringLiteral("guessed"), QStringLiteral(R"({"resourceClass":"forged","caption":"forged","pid":1})")});
        // Delivered and answered (the reply comes from this process's own main loop), but not taken.
        auto pending = forger.asyncCall(forged, 3000);
        REQUIRE(processEventsUntil([&] { return pending.isFinished(); }));
        CHECK_FALSE(pending.isError());
        REQUIRE(activeWindow->activeWindow());
        CHECK(activeWindow->activeWindow()->resourceClass == "brisko-probe-reported");
        QDBusConnection::disconnectFromBus(QStringLiteral("forger"));
    }

    TEST_CASE("a start after an unclean end replaces the script that run left loaded in KWin") {
        ensureKWinTestSession();
        // As if the app had been killed: KWin still holds a script under our name (once it let go of the
        // last test's).
        REQUIRE(processEventsUntil([] { return !isKWinScriptLoaded(KWinActiveWindow::kPluginName); }));
        REQUIRE(loadKWinScript(kwinScriptPath(), KWinActiveWindow::kPluginName) >= 0);
        REQUIRE(isKWinScriptLoaded(KWinActiveWindow::kPluginName));
        KWinActiveWindow activeWindow(kwinScriptPath());
        CHECK(activeWindow.start());
        CHECK(processEventsUntil([&] { return activeWindow.hasReported(); }));
    }

    TEST_CASE("a start that failed is tried again when the permission is next checked") {
        ensureKWinTestSession();
        auto first = std::make_unique<KWinActiveWindow>(kwinScriptPath());
        REQUIRE(first->start());
        // The name is taken (as by an instance on its way out): this one cannot start yet.
        auto second = std::make_shared<KWinActiveWindow>(kwinScriptPath());
        CHECK_FALSE(second->start());
        KWinAccessibility accessibility(second);
        CHECK_FALSE(accessibility.isProcessTrusted());
        CHECK(accessibility.untrustedReason().find("owns com.brisko.desktop.ActiveWindow") != std::string::npos);
        first.reset();
        CHECK(processEventsUntil([&] { return accessibility.isProcessTrusted(); }, 15s));
        CHECK(second->isRunning());
    }

    TEST_CASE("a script KWin cannot load leaves the untrusted state with the reason") {
        ensureKWinTestSession();
        KWinActiveWindow activeWindow(QStringLiteral("/nonexistent/brisko-kwin-script.js"));
        activeWindow.start();
        processEventsFor(500ms);
        CHECK_FALSE(activeWindow.hasReported());
        CHECK_FALSE(activeWindow.untrustedReason().empty());
        KWinAccessibility accessibility(std::shared_ptr<KWinActiveWindow>(&activeWindow, [](auto*) {}));
        CHECK_FALSE(accessibility.isProcessTrusted());
    }

    TEST_CASE("a script file without its one secret mark is not given to KWin") {
        ensureKWinTestSession();
        std::ifstream in(kwinScriptPath().toStdString());
        const std::string script((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string mark(KWinScriptCopy::kSecretMark);
        REQUIRE(script.find(mark) != std::string::npos);
        auto replaced = [&](const std::string& by) {
            auto text = script;
            return text.replace(text.find(mark), mark.size(), by);
        };
        const std::pair<const char*, std::string> cases[] = {
            // A script that reports without a secret would be trusted with anything another script says.
            {"without the mark", replaced("")},
            {"with the mark twice", replaced(mark + mark)},
        };
        for (const auto& [name, text] : cases) {
            CAPTURE(name);
            TemporaryFolder folder;
            ::chmod(folder.path().c_str(), 0755);
            const auto path = folder.path() / "kwin-active-window.js";
            std::ofstream(path) << text;
            ::chmod(path.c_str(), 0644);
            LogCapture quiet;
            KWinActiveWindow activeWindow(QString::fromStdString(path.string()));
            activeWindow.start();
            CHECK(processEventsUntil(
                [&] { return activeWindow.untrustedReason().find("is not the app's own") != std::string::npos; }));
            processEventsFor(300ms);
            CHECK_FALSE(activeWindow.hasReported());
        }
    }

    TEST_CASE("a window report from a script another program had KWin run is not taken") {
        Backend backend;
        auto focused = backend.startWithWindow("brisko-probe-focused");

        // Loaded through KWin's scripting as any session program may, its calls come from KWin's own bus
        // name: without a secret, with an empty one, with the mark the script file holds, and with a guess.
        KWinScriptProbe probe;
        LogCapture log;
        std::string planting =
            R"(const planted = JSON.stringify({resourceClass: "org.example.alpha", caption: "PLANTED", pid: 0});)"
            "\n";
        for (const std::string& secret :
             {std::string(), std::string(R"("", )"), "\"" + std::string(KWinScriptCopy::kSecretMark) + "\", ",
              "\"" + std::string(64, '0') + "\", "}) {
            planting += R"(callDBus("com.brisko.desktop.ActiveWindow", "/ActiveWindow", )"
                        R"("com.brisko.desktop.ActiveWindow", "Update", )" +
                        secret + "planted);\n";
        }
        runKWinScript(planting + probe.doneCall(), "brisko-desktop-test-planted");
        REQUIRE(processEventsUntil([&] { return probe.calls() == 1; }));
        // The reports came before the probe's call; let their events run.
        processEventsFor(200ms);

        auto app = backend.workspace.frontmostApplication();
        REQUIRE(app);
        CHECK(app->processIdentifier == focused->pid());
        CHECK(app->localizedName == "brisko-probe-focused");
        CHECK(backend.accessibility.focusedWindowTitle(app->processIdentifier) == "focused");
        CHECK(backend.accessibility.isProcessTrusted());
        CHECK(log.contains("Ignored a window report that did not come from the app's script"));
    }

    TEST_CASE("a script unloaded by another program is noticed at the next sample, its window dropped, and loaded "
              "again") {
        Backend backend;
        auto& [apps, activeWindow, workspace, accessibility] = backend;
        auto before = backend.startWithWindow("brisko-probe-before");

        LogCapture log;
        ChildProcess unload({"dbus-send", "--session", "--print-reply", "--dest=org.kde.KWin", "/Scripting",
                             "org.kde.kwin.Scripting.unloadScript",
                             std::string("string:") + KWinActiveWindow::kPluginName});
        REQUIRE(unload.wait() == 0);
        REQUIRE_FALSE(isKWinScriptLoaded(KWinActiveWindow::kPluginName));
        // The focus moves to a new window, which no script of ours reports.
        auto after = qtWindow("brisko-probe-after", "after");
        KWinScriptProbe probe;
        REQUIRE(probe.waitForKWinActiveClass("brisko-probe-after"));

        // A sample asks; once KWin's answer came the old window is never named again.
        (void)workspace.frontmostApplication();
        const char* gone = "The window script was unloaded by another program; loading it again.";
        REQUIRE(processEventsUntil([&] { return log.contains(gone); }, 5s));
        std::vector<std::string> named;
        CHECK(processEventsUntil(
            [&] {
                auto app = workspace.frontmostApplication();
                named.push_back(app ? app->localizedName.value_or("?") : "");
                return named.back() == "brisko-probe-after";
            },
            5s));
        CHECK(std::find(named.begin(), named.end(), "brisko-probe-before") == named.end());
        CHECK(isKWinScriptLoaded(KWinActiveWindow::kPluginName));
        CHECK(accessibility.isProcessTrusted());
        CHECK(accessibility.focusedWindowTitle(after->pid()) == "after");

        // Every window closes: none is named.
        before.reset();
        after.reset();
        CHECK(processEventsUntil([&] { return !workspace.frontmostApplication(); }));
        const auto lines = log.messages();
        CHECK(std::count(lines.begin(), lines.end(), std::string("[KWin] ") + gone) == 1);
    }

    TEST_CASE("the window script reports after other programs' scripts took the number KWin gives it, at the "
              "first start, after a restart and after a reload") {
        ensureKWinTestSession();
        using Scripts = std::vector<std::unique_ptr<OtherProgramsKWinScript>>;
        const std::string quiet = "// another program's script, which runs and stays loaded\n";
        struct Case {
            const char* name;
            // Leaves KWin as the case has it, the other program's scripts loaded until the case ends.
            std::function<Scripts(Backend&)> before;
        };
        const Case cases[] = {
            {"another program ran a script while the app ran; the app quit and started again",
             [&](Backend&) {
                 auto first = std::make_unique<KWinActiveWindow>(kwinScriptPath());
                 REQUIRE(first->start());
                 REQUIRE(processEventsUntil([&] { return first->hasReported(); }));
                 Scripts scripts;
                 scripts.push_back(std::make_unique<OtherProgramsKWinScript>(quiet, "brisko-desktop-test-other"));
                 first.reset();
                 return scripts;
             }},
            {"the app ended without unloading its script, another program ran one, and the app started again",
             [&](Backend&) {
                 REQUIRE(loadKWinScript(kwinScriptPath(), KWinActiveWindow::kPluginName) >= 0);
                 Scripts scripts;
                 scripts.push_back(std::make_unique<OtherProgramsKWinScript>(quiet, "brisko-desktop-test-other"));
                 return scripts;
             }},
            {"another program loaded two scripts and unloaded the first before the app's first start",
             [&](Backend&) {
                 Scripts scripts;
                 scripts.push_back(std::make_unique<OtherProgramsKWinScript>(quiet, "brisko-desktop-test-first"));
                 scripts.push_back(std::make_unique<OtherProgramsKWinScript>(quiet, "brisko-desktop-test-second"));
                 scripts.front()->unload();
                 return scripts;
             }},
            {"another program ran a script, then unloaded the app's, which the app loads again",
             [&](Backend& backend) {
                 REQUIRE(backend.activeWindow->start());
                 REQUIRE(processEventsUntil([&] { return backend.activeWindow->hasReported(); }));
                 Scripts scripts;
                 scripts.push_back(std::make_unique<OtherProgramsKWinScript>(quiet, "brisko-desktop-test-other"));
                 unloadKWinScript(KWinActiveWindow::kPluginName);
                 return scripts;
             }},
        };
        for (const auto& c : cases) {
            CAPTURE(std::string(c.name));
            REQUIRE(processEventsUntil([] { return !isKWinScriptLoaded(KWinActiveWindow::kPluginName); }));
            Backend backend;
            const auto others = c.before(backend);
            backend.activeWindow->start();
            auto window = qtWindow("brisko-probe-renumbered", "renumbered");
            // Samples as the app takes them, until they name the new window.
            CHECK(processEventsUntil(
                [&] {
                    auto app = backend.workspace.frontmostApplication();
                    return app && app->localizedName == "brisko-probe-renumbered";
                },
                60s));
            CHECK(backend.accessibility.isProcessTrusted());
            CHECK(backend.accessibility.focusedWindowTitle(window->pid()) == "renumbered");
            // Every load of ours is unloaded at stop, the other program's scripts stay.
            backend.activeWindow->stop();
            const std::string second = std::string(KWinActiveWindow::kPluginName) + "-2";
            CHECK(processEventsUntil([&] {
                return !isKWinScriptLoaded(KWinActiveWindow::kPluginName) && !isKWinScriptLoaded(second.c_str());
            }));
            CHECK(isKWinScriptLoaded(others.back()->pluginName().c_str()));
        }
    }

    TEST_CASE("a window script KWin does not run is said once as such, never blamed on another program, and leaves "
              "nothing in the temporary folder") {
        ensureKWinTestSession();
        const std::string script = fileText(kwinScriptPath().toStdString());
        const bool kwinIsAnotherUser = kwinUser() != ::geteuid();
        struct Case {
            const char* name;
            std::optional<mode_t> runtimeMode;  // none: no runtime folder
            mode_t temporaryMode;
            std::string text;    // of the script given to the app
            const char* said;    // the line logged once; none: the script runs
            bool asAnotherUser;  // only where KWin runs as another user than the tests
        };
        const Case cases[] = {
            {"a script KWin drops at once", 0711, 0711, "throw new Error(\"dropped\");\n" + script,
             "[KWin] KWin does not run the window script", false},
            {"no runtime folder", std::nullopt, 0711, script, nullptr, false},
            {"a runtime folder closed to KWin's user", 0700, 0711, script, nullptr, true},
            {"no folder KWin's user can pass into", 0700, 0700, script, "KWin's user cannot pass into", true},
        };
        for (const auto& c : cases) {
            CAPTURE(std::string(c.name));
            if (c.asAnotherUser && !kwinIsAnotherUser) continue;
            TemporaryFolder runtime;
            TemporaryFolder temporary;
            TemporaryFolder source;
            ::chmod(runtime.path().c_str(), c.runtimeMode.value_or(0700));
            ::chmod(temporary.path().c_str(), c.temporaryMode);
            const auto path = source.path() / "kwin-active-window.js";
            std::ofstream(path) << c.text;
            EnvironmentVariable runtimeVariable("XDG_RUNTIME_DIR",
                                                c.runtimeMode ? std::optional(runtime.path().string()) : std::nullopt);
            EnvironmentVariable temporaryVariable("TMPDIR", temporary.path().string());
            LogCapture log;
            auto activeWindow = std::make_shared<KWinActiveWindow>(QString::fromStdString(path.string()));
            KWinAccessibility accessibility(activeWindow);
            activeWindow->start();
            // Samples and permission checks as the app takes them.
            auto sampleUntil = [&](const std::function<bool()>& done, std::chrono::milliseconds timeout) {
                return processEventsUntil(
                    [&] {
                        (void)accessibility.untrustedReason();
                        return done();
                    },
                    timeout);
            };
            if (c.said) {
                CHECK(sampleUntil([&] { return log.contains(c.said); }, 90s));
                // Tried again meanwhile, without another word.
                sampleUntil([] { return false; }, 8s);
                CHECK(countOf(log, c.said) == 1);
                CHECK_FALSE(activeWindow->hasReported());
                CHECK_FALSE(accessibility.isProcessTrusted());
            } else {
                CHECK(sampleUntil([&] { return activeWindow->hasReported(); }, 30s));
                // Checked at the samples, the script stays loaded.
                sampleUntil([] { return false; }, 3s);
                CHECK(accessibility.isProcessTrusted());
            }
            CHECK_FALSE(log.contains("unloaded by another program"));
            activeWindow->stop();
            CHECK(filesIn(temporary.path()).empty());
        }
    }

    TEST_CASE("the main loop keeps turning while KWin is stopped, as the backend starts and samples") {
        Backend backend;
        auto& [apps, activeWindow, workspace, accessibility] = backend;
        std::optional<StoppedKWin> stopped(std::in_place);

        // A timer of the main loop, as the window's and the tray's events are.
        using Clock = std::chrono::steady_clock;
        Clock::duration longestWait{};
        auto lastTick = Clock::now();
        QTimer timer;
        timer.setInterval(20ms);
        QObject::connect(&timer, &QTimer::timeout, [&] {
            longestWait = std::max(longestWait, Clock::now() - lastTick);
            lastTick = Clock::now();
        });
        timer.start();
        activeWindow->start();
        // Longer than one call's time-out; samples and permission checks as the app takes them.
        const auto until = Clock::now() + 4s;
        while (Clock::now() < until) {
            processEventsFor(250ms);
            if (auto app = workspace.frontmostApplication())
                (void)accessibility.focusedWindowTitle(app->processIdentifier);
            (void)accessibility.untrustedReason();
        }
        timer.stop();
        CHECK(longestWait < 500ms);
        CHECK_FALSE(accessibility.isProcessTrusted());

        stopped.reset();
        CHECK(processEventsUntil([&] { return accessibility.isProcessTrusted(); }, 15s));
    }

    TEST_CASE("KWin gets a private copy of the script with a secret of the run, removed once the script reports") {
        ensureKWinTestSession();
        const auto folder = KWinScriptCopy::folder();
        // Left by a run killed before its script reported: a copy, and a link planted in a copy's name.
        std::filesystem::create_directories(folder);
        const auto leftover = folder / "kwin-active-window-0123456789abcdef.js";
        const auto link = folder / "kwin-active-window-fedcba9876543210.js";
        std::ofstream(leftover) << "the secret of a run gone";
        TemporaryFolder elsewhere;
        const auto victim = elsewhere.path() / "victim";
        std::ofstream(victim) << "kept";
        std::filesystem::create_symlink(victim, link);

        KWinActiveWindow activeWindow(kwinScriptPath());
        std::optional<StoppedKWin> stopped(std::in_place);
        REQUIRE(activeWindow.start());
        // With KWin stopped, the start waits at its first call to KWin with the copy made.
        std::vector<std::filesystem::path> copies;
        REQUIRE(processEventsUntil([&] {
            copies = filesIn(folder);
            return copies.size() == 1 && copies.front() != leftover && copies.front() != link;
        }));
        std::ifstream kept(victim);
        CHECK(std::string(std::istreambuf_iterator<char>(kept), std::istreambuf_iterator<char>()) == "kept");
        struct stat st {};
        REQUIRE(::lstat(folder.c_str(), &st) == 0);
        CHECK(S_ISDIR(st.st_mode));
        CHECK((st.st_mode & 07777) == 0700);
        CHECK(st.st_uid == kwinUser());
        REQUIRE(::lstat(copies.front().c_str(), &st) == 0);
        CHECK(S_ISREG(st.st_mode));
        CHECK((st.st_mode & 07777) == 0600);
        CHECK(st.st_uid == kwinUser());
        std::ifstream in(copies.front());
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        CHECK(text.find(KWinScriptCopy::kSecretMark) == std::string::npos);
        CHECK(text.find("const secret = \"") != std::string::npos);

        stopped.reset();
        REQUIRE(processEventsUntil([&] { return activeWindow.hasReported(); }));
        CHECK(filesIn(folder).empty());
    }

    TEST_CASE("a planted or open folder in the runtime folder is refused for the copy, or closed first") {
        ensureKWinTestSession();
        struct Case {
            const char* name;
            std::function<void(const std::filesystem::path& folder, const std::filesystem::path& elsewhere)> plant;
            const char* reason;                    // none: KWin runs the script
            rlim_t fileSizeLimit = RLIM_INFINITY;  // a disk that takes no more
        };
        const Case cases[] = {
            {"a link to another folder",
             [](const auto& folder, const auto& elsewhere) {
                 std::filesystem::create_directory_symlink(elsewhere, folder);
             },
             "is not a folder of the app's own"},
            {"a file", [](const auto& folder, const auto&) { std::ofstream(folder) << "x"; },
             "is not a folder of the app's own"},
            {"a folder of another user",
             [](const auto& folder, const auto&) {
                 std::filesystem::create_directory(folder);
                 REQUIRE(::chown(folder.c_str(), 4242, 4242) == 0);
                 ::chmod(folder.c_str(), 0700);
             },
             "belongs to another user"},
            {"a folder open to everyone",
             [](const auto& folder, const auto&) {
                 std::filesystem::create_directory(folder);
                 ::chmod(folder.c_str(), 0777);
             },
             nullptr},
            {"a full disk", [](const auto&, const auto&) {}, "cannot be written", 100},
        };
        // A write past the limit fails with EFBIG instead of ending the process.
        ::signal(SIGXFSZ, SIG_IGN);
        for (const auto& c : cases) {
            CAPTURE(std::string(c.name));
            TemporaryFolder runtime;
            TemporaryFolder elsewhere;
            ::chmod(runtime.path().c_str(), 0711);
            ::chmod(elsewhere.path().c_str(), 0777);
            EnvironmentVariable variable("XDG_RUNTIME_DIR", runtime.path().string());
            const auto folder = KWinScriptCopy::folder();
            c.plant(folder, elsewhere.path());
            LogCapture quiet;
            rlimit unlimited{};
            ::getrlimit(RLIMIT_FSIZE, &unlimited);
            rlimit limited = unlimited;
            limited.rlim_cur = c.fileSizeLimit;
            ::setrlimit(RLIMIT_FSIZE, &limited);
            KWinActiveWindow activeWindow(kwinScriptPath());
            activeWindow.start();
            if (c.reason) {
                CHECK(processEventsUntil(
                    [&] { return activeWindow.untrustedReason().find(c.reason) != std::string::npos; }));
                ::setrlimit(RLIMIT_FSIZE, &unlimited);
                CHECK_FALSE(activeWindow.hasReported());
                CHECK(filesIn(elsewhere.path()).empty());
                // Nothing half written is left behind.
                if (std::filesystem::is_directory(folder) && !std::filesystem::is_symlink(folder)) {
                    CHECK(filesIn(folder).empty());
                }
            } else {
                CHECK(processEventsUntil([&] { return activeWindow.hasReported(); }));
                struct stat st {};
                REQUIRE(::lstat(folder.c_str(), &st) == 0);
                CHECK((st.st_mode & 07777) == 0700);
            }
        }
    }

    TEST_CASE("the idle seconds come from the compositor's ext-idle-notify") {
        // No input comes in this session: the idle time runs from the notification's set-up, just after.
        const auto started = std::chrono::steady_clock::now();
        auto connection = WaylandConnection::start({.idleTimeout = 1000ms});
        REQUIRE(connection->waitUntilSettled(5s));
        CHECK(connection->offers().extIdle);
        WaylandIdleTime idle(connection);
        std::this_thread::sleep_for(2500ms);
        const double quiet = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        auto seconds = idle.secondsSinceLastInput();
        REQUIRE(seconds);
        CHECK(*seconds >= quiet - 1.5);
        CHECK(*seconds <= quiet + 0.5);
    }
}

// KWin restarted under the app: a suite of its own, since the KWin it starts is the test's.
TEST_SUITE("kwin-restart") {
    TEST_CASE("after a KWin restart the window it reported is dropped at once and the script runs in the new "
              "KWin") {
        Backend backend;
        auto& [apps, activeWindow, workspace, accessibility] = backend;
        auto before = backend.startWithWindow("brisko-probe-before");

        LogCapture log;
        auto kwin = restartKWin();
        // The old KWin took the window and the script with it.
        CHECK_FALSE(activeWindow->activeWindow());
        CHECK_FALSE(workspace.frontmostApplication());
        before.reset();

        // Loaded into the new KWin without a sample or a permission check asking, the script reports its
        // windows.
        CHECK(processEventsUntil([&] { return activeWindow->hasReported(); }));
        CHECK(accessibility.isProcessTrusted());
        CHECK(isKWinScriptLoaded(KWinActiveWindow::kPluginName));
        auto after = qtWindow("brisko-probe-after", "after");
        CHECK(waitForActiveClass(*activeWindow, "brisko-probe-after"));
        CHECK(log.contains("[KWin] KWin came onto the session bus; loading the window script into it."));
        // Unloaded from the new KWin at stop.
        activeWindow->stop();
        CHECK(processEventsUntil([] { return !isKWinScriptLoaded(KWinActiveWindow::kPluginName); }));
    }
}
