// The GNOME Shell backend against a real headless GNOME Shell with Brisko Desktop's extension
// (scripts/with-gnome-shell.sh starts it): the desktop backends' contract with foot windows, and GNOME's
// own facts: the idle time from Mutter; the titles told to the app alone, never to another program on
// the bus; readings that never wait for the shell, also while it is stopped; the untrusted states with
// their hints and turning the extension on.
#include <doctest/doctest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>

#include "platform/desktop/gnome/GnomeShellAccessibility.hpp"
#include "platform/desktop/gnome/GnomeShellExtension.hpp"
#include "platform/desktop/gnome/GnomeShellServices.hpp"
#include "platform/desktop/gnome/GnomeShellWorkspace.hpp"
#include "platform/desktop/gnome/MutterIdleTime.hpp"
#include "tests/platform/desktop/DesktopBackendContract.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"
#include "tests/platform/desktop/gnome/GnomeShellTestSupport.hpp"

using namespace brisko::platform;
using namespace brisko::test;
using namespace std::chrono_literals;

namespace {

const std::string kUUID(GnomeShellExtension::kUUID);
const QString kAppBusName = QString::fromUtf8(GnomeShellExtension::kAppBusName.data());
// The tests check what the backend reads, not how fast: a shell slowed down by a busy machine must not
// turn a late answer into none.
constexpr auto kPatientTimeout = 5s;

// Calls org.gnome.Shell's extension manager as the Extensions app would.
QDBusMessage callShell(const QString& interface, const QString& method, const QVariantList& arguments) {
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.gnome.Shell"), QStringLiteral("/org/gnome/Shell"),
                                                  interface, method);
    message.setArguments(arguments);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
}

void setExtensionOn(bool on) {
    auto reply = callShell(QStringLiteral("org.gnome.Shell.Extensions"),
                           on ? QStringLiteral("EnableExtension") : QStringLiteral("DisableExtension"),
                           {QString::fromStdString(kUUID)});
    REQUIRE(reply.type() == QDBusMessage::ReplyMessage);
}

void setUserExtensionsEnabled(bool on) {
    auto reply = callShell(QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"),
                           {QStringLiteral("org.gnome.Shell.Extensions"), QStringLiteral("UserExtensionsEnabled"),
                            QVariant::fromValue(QDBusVariant(on))});
    REQUIRE(reply.type() == QDBusMessage::ReplyMessage);
}

std::string readFile(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::stringstream content;
    content << in.rdbuf();
    return content.str();
}

// Runs a shell command in a second process (another program on the session bus); its exit status and
// what it wrote.
struct Outcome {
    int status;
    std::string output;
};
Outcome runElsewhere(const std::string& command) {
    TemporaryFolder folder;
    const auto output = folder.path() / "output";
    const int status = run(command + " >'" + output.string() + "' 2>&1");
    return {status, readFile(output)};
}

// A stranger's call of the extension's method, through the bus name given (any the shell owns).
Outcome strangerAsks(const std::string& destination = "org.gnome.Shell") {
    return runElsewhere("gdbus call --session --dest " + destination +
                        " --object-path /com/brisko/desktop/FocusedWindow"
                        " --method com.brisko.desktop.FocusedWindow.GetFocusedWindow");
}

// The extension's method called from this process's connection, the app's.
std::optional<QVariantMap> appAsks() {
    auto message = QDBusMessage::createMethodCall(
        QStringLiteral("org.gnome.Shell"), QStringLiteral("/com/brisko/desktop/FocusedWindow"),
        QStringLiteral("com.brisko.desktop.FocusedWindow"), QStringLiteral("GetFocusedWindow"));
    auto reply = QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
    return qdbus_cast<QVariantMap>(reply.arguments().at(0));
}

struct Backend {
    TemporaryFolder apps;
    std::shared_ptr<GnomeShellExtension> extension =
        std::make_shared<GnomeShellExtension>(GnomeShellExtension::Options{.callTimeout = kPatientTimeout});
    std::unique_ptr<GnomeShellWorkspace> workspace;
    GnomeShellAccessibility accessibility{extension};

    Backend() {
        ensureQtApp();
        std::ofstream(apps.path() / "org.example.Notes.desktop")
            << "[Desktop Entry]\nType=Application\nName=Notes\nName[ja]=ノート\nExec=notes %U\n";
        workspace = std::make_unique<GnomeShellWorkspace>(
            extension, GnomeShellWorkspace::Options{.applicationDirs = {apps.path()}, .languages = {{"ja_JP", "ja"}}});
    }

    // Runs events (the extension's signal) until the frontmost application is the process given.
    bool frontmostBecomes(pid_t pid, std::chrono::milliseconds timeout = 15s) {
        return processEventsUntil(
            [&] {
                auto app = workspace->frontmostApplication();
                return app && app->processIdentifier == pid;
            },
            timeout);
    }
};

// The GNOME Shell backend over the extension, for the contract. The shell names the window's process;
// a test has no way to activate a window, so the focus moves as windows open and close.
class GnomeShellBackend : public DesktopBackendFixture {
public:
    GnomeShellBackend() { ensureQtApp(); }
    std::shared_ptr<Workspace> workspace(const std::filesystem::path& applications,
                                         std::vector<std::string> languages) override {
        return std::make_shared<GnomeShellWorkspace>(
            extension_,
            GnomeShellWorkspace::Options{.applicationDirs = {applications}, .languages = std::move(languages)});
    }
    std::shared_ptr<Accessibility> accessibility() override {
        return std::make_shared<GnomeShellAccessibility>(extension_);
    }
    std::unique_ptr<DesktopTestWindow> open(const std::string& appID, const std::string& title,
                                            const std::optional<std::string>& retitle) override {
        auto window = std::make_unique<ProcessWindow>(
            appID, foot(appID, title, retitle ? retitleAfterASecond(*retitle) : "sleep 600"));
        REQUIRE(processEventsUntil(
            [&] {
                auto focused = extension_->focusedWindow();
                return focused && focused->pid == window->pid();
            },
            kShellPatience));
        return window;
    }
    bool activate(const DesktopTestWindow&) override { return false; }
    bool waitUntil(const std::function<bool()>& condition, std::chrono::milliseconds timeout) override {
        return processEventsUntil(condition, std::max(timeout, kShellPatience));
    }
    std::string identifierWithoutEntry(const DesktopTestWindow&) const override { return "foot"; }
    // Mutter drops a title that is not valid UTF-8.
    std::optional<std::string> titleOfIllFormed(const std::string&) const override { return std::nullopt; }

private:
    // A shell slowed down by a busy machine may take longer than the other desktops.
    static constexpr std::chrono::milliseconds kShellPatience{15000};
    std::shared_ptr<GnomeShellExtension> extension_ =
        std::make_shared<GnomeShellExtension>(GnomeShellExtension::Options{.callTimeout = kPatientTimeout});
};

}  // namespace

TEST_SUITE("GNOME Shell desktop") {
    TEST_CASE("the GNOME Shell backend keeps the desktop backends' contract") {
        GnomeShellBackend backend;
        checkDesktopBackendContract(backend);
    }

    TEST_CASE("installed at start-up, the services read the shell's answer at once") {
        ensureQtApp();
        installGnomeShellServices();
        CHECK(Accessibility::shared()->isProcessTrusted());
        CHECK(Accessibility::shared()->untrustedReason().empty());
        Workspace::setShared(nullptr);
        Accessibility::setShared(nullptr);
        IdleTime::setShared(nullptr);
    }

    TEST_CASE("the idle seconds come from Mutter: they grow without input and start again at input") {
        MutterIdleTime idle(kPatientTimeout);
        REQUIRE(processEventsUntil([&] { return idle.secondsSinceLastInput().has_value(); }));
        auto before = idle.secondsSinceLastInput();
        REQUIRE(before);
        CHECK(*before >= 0);
        processEventsFor(1200ms);  // Mutter's watches tell when the input stopped
        auto after = idle.secondsSinceLastInput();
        REQUIRE(after);
        CHECK(*after >= *before + 1.0);
        CHECK(*after < *before + 5.0);

        // Input (Mutter's own stand-in for a key press, from another program): the readings start again
        // near 0, and grow once the input has stopped.
        REQUIRE(runElsewhere("gdbus call --session --dest org.gnome.Mutter.IdleMonitor"
                             " --object-path /org/gnome/Mutter/IdleMonitor/Core"
                             " --method org.gnome.Mutter.IdleMonitor.ResetIdletime")
                    .status == 0);
        CHECK(processEventsUntil([&] { return idle.secondsSinceLastInput() < 1.0; }));
        CHECK(processEventsUntil([&] { return idle.secondsSinceLastInput() >= 1.5; }));
        CHECK(idle.secondsSinceLastInput() < 5.0);
    }

    TEST_CASE("the extension tells the focused window to the app alone") {
        Backend backend;
        auto notes = foot("org.example.Notes", "秘密の計画 — secret-plan");
        REQUIRE(backend.frontmostBecomes(notes->pid()));

        // Another program is refused, through the shell's own name and through any other it owns.
        for (const std::string destination : {"org.gnome.Shell", "org.gnome.Mutter.IdleMonitor"}) {
            CAPTURE(destination);
            auto stranger = strangerAsks(destination);
            CHECK(stranger.status != 0);
            CHECK(stranger.output.find("org.freedesktop.DBus.Error.AccessDenied") != std::string::npos);
            CHECK(stranger.output.find("secret-plan") == std::string::npos);
        }
        // The app, which owns its bus name, is served.
        auto served = appAsks();
        REQUIRE(served);
        CHECK(served->value(QStringLiteral("title")).toString() == QStringLiteral("秘密の計画 — secret-plan"));

        // Nor can another program plant a window with a signal of the extension's name addressed to the app.
        const auto app = QDBusConnection::sessionBus().baseService().toStdString();
        REQUIRE(runElsewhere("gdbus emit --session --dest " + app +
                             " --object-path /com/brisko/desktop/FocusedWindow"
                             " --signal com.brisko.desktop.FocusedWindow.FocusedWindowChanged"
                             " \"{'wmClass': <'PLANTED'>, 'title': <'PLANTED'>, 'pid': <int64 1>}\"")
                    .status == 0);
        processEventsFor(500ms);
        auto window = backend.extension->focusedWindow();
        REQUIRE(window);
        CHECK(window->pid == notes->pid());
        CHECK(window->title == "秘密の計画 — secret-plan");

        // Without the app on the bus the object is not served at all, and it is again once the app is back.
        const auto introspect = "gdbus introspect --session --dest org.gnome.Shell"
                                " --object-path /com/brisko/desktop/FocusedWindow";
        REQUIRE(QDBusConnection::sessionBus().unregisterService(kAppBusName));
        CHECK(processEventsUntil([&] {
            return runElsewhere(introspect).output.find("com.brisko.desktop.FocusedWindow") == std::string::npos;
        }));
        CHECK(strangerAsks().output.find("secret-plan") == std::string::npos);
        REQUIRE(QDBusConnection::sessionBus().registerService(kAppBusName));
        CHECK(processEventsUntil([&] {
            auto again = appAsks();
            return again && again->value(QStringLiteral("title")).toString().contains(QStringLiteral("secret-plan"));
        }));
    }

    TEST_CASE("a program that holds the app's bus name first keeps the app untrusted until it lets go") {
        ensureQtApp();
        auto notes = foot("org.example.Notes", "ノート — 名前の取り合い");
        QDBusConnection::sessionBus().unregisterService(kAppBusName);
        auto squatter = QDBusConnection::connectToBus(QDBusConnection::SessionBus, QStringLiteral("squatter"));
        REQUIRE(squatter.registerService(kAppBusName));

        auto extension =
            std::make_shared<GnomeShellExtension>(GnomeShellExtension::Options{.callTimeout = kPatientTimeout});
        GnomeShellAccessibility accessibility(extension);
        processEventsFor(1s);
        CHECK_FALSE(accessibility.isProcessTrusted());
        CHECK_FALSE(extension->focusedWindow());
        CHECK(accessibility.untrustedReason().find("Another process owns com.brisko.desktop") != std::string::npos);

        squatter.unregisterService(kAppBusName);
        QDBusConnection::disconnectFromBus(QStringLiteral("squatter"));
        CHECK(processEventsUntil(
            [&] { return accessibility.focusedWindowTitle(notes->pid()) == "ノート — 名前の取り合い"; }));
    }

    TEST_CASE("a program eavesdropping on the shell's signals sees no window titles") {
        Backend backend;
        REQUIRE(processEventsUntil([&] { return backend.accessibility.isProcessTrusted(); }));
        TemporaryFolder folder;
        const auto log = folder.path() / "monitor.log";
        // stdbuf keeps the lines coming as they are printed; the monitor says once it listens.
        ChildProcess monitor(
            {"sh", "-c", "exec stdbuf -oL gdbus monitor --session --dest org.gnome.Shell >\"$0\"", log.string()});
        REQUIRE(processEventsUntil([&] { return readFile(log).find("is owned by") != std::string::npos; }));

        auto notes = foot("org.example.Notes", "overheard-title-1", retitleAfterASecond("overheard-title-2"));
        REQUIRE(backend.frontmostBecomes(notes->pid()));
        REQUIRE(processEventsUntil(
            [&] { return backend.accessibility.focusedWindowTitle(notes->pid()) == "overheard-title-2"; }));
        processEventsFor(500ms);
        const auto overheard = readFile(log);
        CHECK(overheard.find("overheard-title") == std::string::npos);
        CHECK(overheard.find("FocusedWindowChanged") == std::string::npos);
    }

    TEST_CASE("with the shell stopped, the readings and the untrusted state answer at once") {
        Backend backend;
        MutterIdleTime idle(kPatientTimeout);
        auto notes = foot("org.example.Notes", "ノート 止まった殻");
        REQUIRE(backend.frontmostBecomes(notes->pid()));
        REQUIRE(processEventsUntil([&] { return idle.secondsSinceLastInput().has_value(); }));

        // Each call to the stopped shell would wait out its whole timeout (kPatientTimeout) without an answer.
        std::optional<brisko::test::ShellStopped> stopped(std::in_place);
        const auto started = std::chrono::steady_clock::now();
        for (int i = 0; i < 10; ++i) {
            auto app = backend.workspace->frontmostApplication();
            REQUIRE(app);
            CHECK(app->processIdentifier == notes->pid());
            CHECK(backend.accessibility.focusedWindowTitle(notes->pid()) == "ノート 止まった殻");
            CHECK(backend.accessibility.isProcessTrusted());
            CHECK(idle.secondsSinceLastInput().has_value());
            processEventsFor(10ms);
        }
        // A view of the extension made while the shell cannot answer: untrusted with a reason, and the
        // request to turn it on is sent, not awaited.
        auto late = std::make_shared<GnomeShellExtension>(GnomeShellExtension::Options{.callTimeout = kPatientTimeout});
        GnomeShellAccessibility lateAccessibility(late);
        MutterIdleTime lateIdle(kPatientTimeout);
        CHECK_FALSE(lateAccessibility.isProcessTrusted());
        CHECK(lateAccessibility.untrustedReason().find("GNOME Shell has not answered yet") != std::string::npos);
        CHECK_FALSE(lateAccessibility.grantTrust());
        CHECK_FALSE(lateIdle.secondsSinceLastInput());
        CHECK(std::chrono::steady_clock::now() - started < kPatientTimeout);

        // Going on, the shell answers what was asked meanwhile.
        stopped.reset();
        CHECK(processEventsUntil([&] { return lateAccessibility.isProcessTrusted(); }));
        CHECK(processEventsUntil([&] { return lateIdle.secondsSinceLastInput().has_value(); }));
        CHECK(late->focusedWindow() == backend.extension->focusedWindow());
    }

    TEST_CASE("with the extension off: untrusted with a hint; the prompt leaves it off, the request turns it on") {
        Backend backend;
        auto notes = foot("org.example.Notes", "ノート 1");
        REQUIRE(backend.frontmostBecomes(notes->pid()));

        // The user turns it off in the Extensions app: the state signal drops what was known.
        setExtensionOn(false);
        REQUIRE(processEventsUntil([&] { return !backend.accessibility.isProcessTrusted(); }));
        CHECK_FALSE(backend.workspace->frontmostApplication());
        CHECK_FALSE(backend.accessibility.focusedWindowTitle(notes->pid()));
        auto reason = backend.accessibility.untrustedReason();
        CHECK(reason.find("is turned off") != std::string::npos);
        CHECK(reason.find("gnome-extensions enable " + kUUID) != std::string::npos);
        CHECK(reason.find("許可する") != std::string::npos);

        // The trust prompt of the recording switch tells why, and leaves the extension off.
        CHECK_FALSE(backend.accessibility.promptForTrust());
        processEventsFor(500ms);
        CHECK_FALSE(backend.accessibility.isProcessTrusted());

        // 許可する: the shell turns it on, and it answers.
        backend.accessibility.grantTrust();
        REQUIRE(processEventsUntil([&] { return backend.accessibility.isProcessTrusted(); }));
        CHECK(backend.accessibility.untrustedReason().empty());
        REQUIRE(backend.frontmostBecomes(notes->pid()));
        CHECK(backend.accessibility.focusedWindowTitle(notes->pid()) == "ノート 1");
    }

    TEST_CASE("with extensions switched off as a whole, the hint says so and the prompt cannot help") {
        Backend backend;
        setUserExtensionsEnabled(false);
        REQUIRE(processEventsUntil([&] { return !backend.accessibility.isProcessTrusted(); }));
        CHECK(processEventsUntil([&] {
            return backend.accessibility.untrustedReason().find("Extensions are switched off") != std::string::npos;
        }));
        backend.accessibility.grantTrust();
        processEventsFor(1s);
        CHECK_FALSE(backend.accessibility.isProcessTrusted());

        setUserExtensionsEnabled(true);
        CHECK(processEventsUntil([&] { return backend.accessibility.isProcessTrusted(); }));
    }

    TEST_CASE("an extension the shell has not found: the hint names the package and logging in again") {
        ensureQtApp();
        // Ours is off, so nothing answers; the backend looks for one by a uuid the shell never found.
        setExtensionOn(false);
        auto extension = std::make_shared<GnomeShellExtension>(
            GnomeShellExtension::Options{.uuid = "not-installed@brisko.example", .callTimeout = kPatientTimeout});
        GnomeShellAccessibility accessibility(extension);
        CHECK(processEventsUntil(
            [&] { return accessibility.untrustedReason().find("not-installed@brisko.example") != std::string::npos; }));
        auto reason = accessibility.untrustedReason();
        CHECK(reason.find("install the brisko-desktop package") != std::string::npos);
        CHECK(reason.find("log out and in again") != std::string::npos);
        accessibility.grantTrust();
        processEventsFor(1s);
        CHECK_FALSE(accessibility.isProcessTrusted());
        setExtensionOn(true);
    }
}
