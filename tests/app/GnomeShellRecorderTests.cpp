// The recorder, the permission monitor, the tray and the window on a real headless GNOME Shell with
// Brisko Desktop's extension (scripts/with-gnome-shell.sh starts it): samples of foot windows reach the
// local companion service with the application, the title and the idle seconds; an extension the user
// turned off stays off when recording starts, until 許可する; and with the shell stopped the tray and the
// window answer at once.
#include <doctest/doctest.h>

#include <fstream>

#include <QAbstractButton>
#include <QAction>
#include <QDBusConnection>
#include <QDBusMessage>
#include <nlohmann/json.hpp>

#include "app/AccessibilityPermissionMonitor.hpp"
#include "app/AppDelegate.hpp"
#include "app/views/AccessibilityStatusLine.hpp"
#include "app/views/CompanionContentView.hpp"
#include "app/views/HeroStatus.hpp"
#include "app/views/MainWindow.hpp"
#include "platform/desktop/gnome/GnomeShellAccessibility.hpp"
#include "platform/desktop/gnome/GnomeShellWorkspace.hpp"
#include "platform/desktop/gnome/MutterIdleTime.hpp"
#include "tests/app/AppTestSupport.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"
#include "tests/platform/desktop/gnome/GnomeShellTestSupport.hpp"

using namespace brisko;
using namespace brisko::app;
using namespace brisko::app::test;
using namespace std::chrono_literals;

namespace {

std::unique_ptr<brisko::test::ChildProcess> foot(const std::string& appId, const std::string& title) {
    return std::make_unique<brisko::test::ChildProcess>(
        std::vector<std::string>{"foot", "--app-id=" + appId, "--title=" + title, "sleep", "120"});
}

// The GNOME services over one view of the extension, as installGnomeShellServices makes them, but
// patient: the test checks what they read, and a busy machine may slow the shell's answers.
constexpr auto kPatientTimeout = 5s;
struct GnomeServices {
    TempDir apps;
    std::shared_ptr<platform::GnomeShellExtension> extension = std::make_shared<platform::GnomeShellExtension>(
        platform::GnomeShellExtension::Options{.callTimeout = kPatientTimeout});
    std::shared_ptr<platform::GnomeShellWorkspace> workspace;
    std::shared_ptr<platform::GnomeShellAccessibility> accessibility =
        std::make_shared<platform::GnomeShellAccessibility>(extension);
    std::shared_ptr<platform::MutterIdleTime> idle = std::make_shared<platform::MutterIdleTime>(kPatientTimeout);

    GnomeServices() {
        std::ofstream(apps / "org.example.Notes.desktop")
            << "[Desktop Entry]\nType=Application\nName=Notes\nName[ja]=ノート\nExec=notes\n";
        workspace = std::make_shared<platform::GnomeShellWorkspace>(
            extension, platform::GnomeShellWorkspace::Options{.applicationDirs = {apps.path()}, .languages = {{"ja"}}});
    }

    // Runs Qt's events (the extension's signal) until the focused window is the process's.
    bool focusIs(pid_t pid) {
        return brisko::test::processEventsUntil([&] {
            auto app = workspace->frontmostApplication();
            return app && app->processIdentifier == pid;
        });
    }

    // Runs Qt's events until Mutter has told the idle time.
    bool idleKnown() {
        return brisko::test::processEventsUntil([&] { return idle->secondsSinceLastInput().has_value(); });
    }

    // Runs Qt's events (Mutter's watches) until the idle seconds read as `holds` wants.
    bool idleReaches(const std::function<bool(double)>& holds) {
        return brisko::test::processEventsUntil([&] {
            auto seconds = idle->secondsSinceLastInput();
            return seconds && holds(*seconds);
        });
    }

    std::shared_ptr<ActivityTrackingService> recorder(RecorderFixture& f) const {
        return ActivityTrackingService::make(ActivityTrackingService::Dependencies{
            .workspace = workspace,
            .accessibility = accessibility,
            .idleTime = idle,
            .mainBundleIdentifier = std::string("com.brisko.desktop"),
            .buffer = f.buffer,
            .uploader = std::make_shared<ActivityUploader>(f.buffer, f.auth, f.session, f.service.baseURL()),
            .authService = f.auth,
        });
    }
};

// Runs Qt's events (the shell's signals and replies) and the main queue's work (the permission poll,
// the window's updates) until `done` holds; false when it did not within the timeout.
bool runUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        platform::MainLoop::runFor(10ms);
    }
    return true;
}

void runFor(std::chrono::milliseconds duration) {
    runUntil([] { return false; }, duration);
}

// Turns the extension on again at the end of a test that turned it off, whatever the test's outcome.
struct ExtensionOnAtEnd {
    ~ExtensionOnAtEnd() {
        brisko::test::run("gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell"
                          " --method org.gnome.Shell.Extensions.EnableExtension " +
                          std::string(platform::GnomeShellExtension::kUUID) + " >/dev/null");
    }
};

// The app as launched on GNOME Shell: the tray and the window over the GNOME services, with the
// permission monitor the app makes from the desktop's accessibility service.
struct GnomeApp {
    std::shared_ptr<platform::Accessibility> previous = platform::Accessibility::shared();
    std::shared_ptr<ActivityTrackingService> recorder;
    std::shared_ptr<AccessibilityPermissionMonitor> monitor;
    std::unique_ptr<AppDelegate> delegate;

    GnomeApp(RecorderFixture& f, GnomeServices& gnome) : recorder(gnome.recorder(f)) {
        platform::Accessibility::setShared(gnome.accessibility);
        monitor = AccessibilityPermissionMonitor::make(AccessibilityPermissionMonitor::desktopOperations());
        delegate = std::make_unique<AppDelegate>(AppServices{f.auth, recorder, monitor}, false);
        delegate->applicationWillFinishLaunching();
        delegate->applicationDidFinishLaunching();
        // Signed in after the launch, as in the app: the window then shows the recording panel.
        f.signInUser();
        REQUIRE(runUntil([&] { return delegate->window()->content()->showsSignedInContent(); }));
    }
    ~GnomeApp() {
        delegate.reset();
        platform::Accessibility::setShared(previous);
    }

    AccessibilityStatusLine* permissionLine() const {
        return delegate->window()->content()->heroStatus()->accessibilityLine();
    }
    // Clicks the permission line's visible button.
    void clickPermissionButton() const {
        for (auto* button : permissionLine()->findChildren<QAbstractButton*>()) {
            if (!button->isHidden()) {
                button->click();
                return;
            }
        }
        FAIL("the permission line shows no button");
    }
};

// The extension's state as the shell reports it (1: on, 2: off).
int extensionState() {
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
                                                  QStringLiteral("org.gnome.Shell.Extensions"),
                                                  QStringLiteral("GetExtensionInfo"));
    message.setArguments({QString::fromStdString(std::string(platform::GnomeShellExtension::kUUID))});
    auto reply = QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
    REQUIRE(reply.type() == QDBusMessage::ReplyMessage);
    return static_cast<int>(qdbus_cast<QVariantMap>(reply.arguments().at(0)).value(QStringLiteral("state")).toDouble());
}

}  // namespace

TEST_CASE("recording on GNOME Shell uploads the focused window's application, title and idle seconds") {
    qtApp();
    RecorderFixture f;
    f.signInUser();
    GnomeServices gnome;
    auto recorder = gnome.recorder(f);

    auto notes = foot("org.example.Notes", "メモ — 買い物 😀");
    REQUIRE(gnome.focusIs(notes->pid()));
    REQUIRE(gnome.idleKnown());
    // Input just now, then a second without: the sample reads what Mutter's watches told meanwhile.
    REQUIRE(brisko::test::run("gdbus call --session --dest org.gnome.Mutter.IdleMonitor"
                              " --object-path /org/gnome/Mutter/IdleMonitor/Core"
                              " --method org.gnome.Mutter.IdleMonitor.ResetIdletime >/dev/null") == 0);
    REQUIRE(gnome.idleReaches([](double seconds) { return seconds < 1.0; }));
    REQUIRE(gnome.idleReaches([](double seconds) { return seconds >= 1.0; }));
    recorder->start();
    CHECK(recorder->latestAppName() == "ノート");
    CHECK(recorder->latestWindowTitle() == "メモ — 買い物 😀");

    auto scratch = foot("scratch.tool", "二つ目 ✨");
    REQUIRE(gnome.focusIs(scratch->pid()));
    recorder->captureEntry();
    recorder->stop();
    REQUIRE(waitFor([&] { return !f.service.ingests().empty(); }));

    auto entries = nlohmann::json::parse(f.service.ingests().at(0).body)["entries"];
    REQUIRE(entries.size() == 2);
    CHECK(entries[0]["appName"] == "ノート");
    CHECK(entries[0]["windowTitle"] == "メモ — 買い物 😀");
    CHECK(entries[0]["idleSeconds"].get<int>() >= 1);
    CHECK(entries[0]["isAwake"] == true);
    CHECK(entries[1]["appName"] == "scratch.tool");
    CHECK(entries[1]["windowTitle"] == "二つ目 ✨");
}

TEST_CASE("on GNOME Shell an extension the user turned off stays off when recording starts, until 許可する") {
    qtApp();
    RecorderFixture f;
    GnomeServices gnome;
    REQUIRE(brisko::test::processEventsUntil([&] { return gnome.accessibility->isProcessTrusted(); }));
    GnomeApp app(f, gnome);
    ExtensionOnAtEnd extensionOnAtEnd;

    // The user turns it off, from another program, as the Extensions app does.
    REQUIRE(brisko::test::run("gdbus call --session --dest org.gnome.Shell --object-path /org/gnome/Shell"
                              " --method org.gnome.Shell.Extensions.DisableExtension " +
                              std::string(platform::GnomeShellExtension::kUUID) + " >/dev/null") == 0);
    REQUIRE(brisko::test::processEventsUntil([&] { return !gnome.accessibility->isProcessTrusted(); }));

    // 記録を開始 in the tray: recording starts, the extension stays off, and the window's permission line
    // shows the untrusted state with its hint and still offers 許可する.
    app.delegate->startStopItem()->trigger();
    CHECK(app.recorder->isTracking());
    runFor(2500ms);  // the shell's answers, and a tick of the permission poll
    CHECK(extensionState() == 2);
    CHECK(app.monitor->state() == AccessibilityPermissionState::untrustedRequested);
    auto* line = app.permissionLine();
    CHECK(line->statusText().toStdString() == "アクセシビリティ 未許可 — ウィンドウタイトルを記録できません");
    CHECK(line->showsHint());
    CHECK(line->hintText().toStdString().find("is turned off") != std::string::npos);
    CHECK(line->buttonText().toStdString() == "許可する");

    // 許可する turns it on; the poll then finds the app trusted.
    app.clickPermissionButton();
    CHECK(runUntil([&] { return line->statusText().toStdString() == "アクセシビリティ 許可済み"; }));
    CHECK(app.monitor->state() == AccessibilityPermissionState::trusted);
    CHECK(extensionState() == 1);

    app.delegate->startStopItem()->trigger();
    CHECK_FALSE(app.recorder->isTracking());
}

TEST_CASE("on GNOME Shell the tray and the window answer at once while the shell is stopped") {
    qtApp();
    RecorderFixture f;
    GnomeServices gnome;
    auto notes = foot("org.example.Notes", "メモ — 止まった殻");
    REQUIRE(gnome.focusIs(notes->pid()));
    REQUIRE(gnome.idleKnown());
    GnomeApp app(f, gnome);

    // Each call to the stopped shell would wait out its whole timeout (kPatientTimeout).
    std::optional<brisko::test::ShellStopped> stopped(std::in_place);
    const auto started = std::chrono::steady_clock::now();
    app.delegate->startStopItem()->trigger();  // 記録を開始: the permission check and a sample
    app.monitor->pollTick();
    app.delegate->refreshMenuHeader();
    app.recorder->captureEntry();
    runFor(100ms);
    CHECK(std::chrono::steady_clock::now() - started < kPatientTimeout);
    CHECK(app.recorder->isTracking());
    CHECK(app.recorder->latestAppName() == "ノート");
    CHECK(app.recorder->latestWindowTitle() == "メモ — 止まった殻");
    CHECK(app.monitor->state() == AccessibilityPermissionState::trusted);
    stopped.reset();

    app.delegate->startStopItem()->trigger();
    REQUIRE(waitFor([&] { return !f.service.ingests().empty(); }));
    auto entries = nlohmann::json::parse(f.service.ingests().at(0).body)["entries"];
    REQUIRE(entries.size() == 2);
    CHECK(entries[1]["windowTitle"] == "メモ — 止まった殻");
}
