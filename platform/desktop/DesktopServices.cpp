// The start-up choice of the desktop backend and the installation of its services.
#include "platform/desktop/DesktopServices.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "platform/base/Log.hpp"
#include "platform/desktop/Accessibility.hpp"
#include "platform/desktop/CompositorFrames.hpp"
#include "platform/desktop/DBusIdleQuery.hpp"
#include "platform/desktop/IdleTime.hpp"
#include "platform/desktop/Workspace.hpp"
#include "platform/desktop/gnome/GnomeShellServices.hpp"
#include "platform/desktop/kde/KWinAccessibility.hpp"
#include "platform/desktop/kde/KWinActiveWindow.hpp"
#include "platform/desktop/kde/KWinWorkspace.hpp"
#include "platform/desktop/wayland/WaylandConnection.hpp"
#include "platform/desktop/wayland/WaylandIdleTime.hpp"
#include "platform/desktop/wlroots/WlrootsAccessibility.hpp"
#include "platform/desktop/wlroots/WlrootsWorkspace.hpp"
#include "platform/desktop/x11/X11Services.hpp"
#include "platform/storage/Bundle.hpp"

namespace brisko::platform {

namespace {
constexpr const char* kQtPlatformVariable = "QT_QPA_PLATFORM";
// Qt tries each in turn.
constexpr const char* kWaylandFirst = "wayland;xcb";
// Read by Qt's Wayland platform when it shows the first window: with it set, Qt never draws a window's
// frame, and never loads the GL client buffer integration it asks whether frames can be drawn (Qt 6.4
// offers its own frames only with one: Mesa's EGL with LLVM, some 50 MB resident for good).
constexpr const char* kNoClientFramesVariable = "QT_WAYLAND_DISABLE_WINDOWDECORATION";
constexpr auto kCompositorWait = std::chrono::milliseconds(2000);
constexpr std::string_view kNoKWinScriptReason =
    "The KWin script (kwin-active-window.js) is missing from the app's resources, so the active window cannot "
    "be seen.";

constexpr const char* kKWinBusName = "org.kde.KWin";
constexpr const char* kGnomeShellBusName = "org.gnome.Shell";

// Asks the session bus whether a name has an owner, without waiting for the answer.
QDBusPendingCall askNameHasOwner(QDBusConnection& bus, const char* name, std::chrono::milliseconds timeout) {
    auto message =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameHasOwner"));
    message << QString::fromUtf8(name);
    return bus.asyncCall(message, static_cast<int>(timeout.count()));
}

// The answer to askNameHasOwner, waiting at most the call's own time-out; false when none came.
bool nameHasOwner(QDBusPendingCall& call) {
    call.waitForFinished();
    QDBusPendingReply<bool> reply = call;
    return reply.isValid() && reply.value();
}

bool& setQtPlatformHere() {
    static bool set = false;
    return set;
}

bool& setNoClientFramesHere() {
    static bool set = false;
    return set;
}

// Whether the variable holds a value: Qt reads an empty one as unset.
bool holdsValue(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Takes back a variable set here for Qt, for the programs the app starts: emptied, which Qt reads as unset.
// Other threads read the environment meanwhile (the HTTP transfers their proxy settings, GLib its bus
// address): removing the variable would shift the entries after it in place, so that a concurrent
// getenv could miss one that is there; a new value takes its entry's place alone.
void takeBack(const char* name) {
    ::setenv(name, "", 1);
}

// Whether Qt will run the app as a native Wayland client (its platform list starts with Wayland).
bool qtRunsOnWayland() {
    const char* platform = std::getenv(kQtPlatformVariable);
    return platform && std::string_view(platform).starts_with("wayland");
}

// The Wayland idle time, with the desktop's answers for the time before the app watched: logind's idle
// hint everywhere, and KDE's screen saver under KWin.
std::shared_ptr<IdleTime> waylandIdleTime(bool kwin) {
    std::vector<std::shared_ptr<SessionIdleQuery>> queries;
    if (kwin) queries.push_back(DBusIdleQuery::screenSaver());
    queries.push_back(DBusIdleQuery::logind());
    return std::make_shared<WaylandIdleTime>(nullptr, std::move(queries));
}

void installUntrusted(std::string reason, const WaylandOffers& offers) {
    Workspace::setShared(nullptr);
    Accessibility::setShared(Accessibility::untrusted(std::move(reason)));
    // The idle time needs no window: take it where the compositor offers it.
    IdleTime::setShared(offers.seat && (offers.extIdle || offers.kdeIdle) ? waylandIdleTime(false) : nullptr);
}

void installKWin(const WaylandOffers& offers) {
    auto script = Bundle::main()->pathForResource("kwin/kwin-active-window", "js");
    if (!script) {
        installUntrusted(std::string(kNoKWinScriptReason), offers);
        return;
    }
    auto activeWindow = std::make_shared<KWinActiveWindow>(QString::fromStdString(script->string()));
    activeWindow->start();
    // KWin runs the script until it is unloaded: do so before the app leaves.
    if (auto* application = QCoreApplication::instance()) {
        QObject::connect(application, &QCoreApplication::aboutToQuit, activeWindow.get(),
                         [raw = activeWindow.get()] { raw->stop(); });
    }
    Workspace::setShared(std::make_shared<KWinWorkspace>(activeWindow, KWinWorkspace::Options{}));
    Accessibility::setShared(std::make_shared<KWinAccessibility>(activeWindow));
    IdleTime::setShared(waylandIdleTime(true));
}

std::vector<std::string> ownAppIDs() {
    std::vector<std::string> ids;
    for (const QString& id : {QGuiApplication::desktopFileName(), QCoreApplication::applicationName()}) {
        if (!id.isEmpty()) ids.push_back(id.toStdString());
    }
    ids.push_back(Workspace::currentApplication().localizedName.value_or(""));
    return ids;
}
}  // namespace

void prepareDesktopSession(std::string_view appID) {
    if (!DesktopSessionFacts::fromEnvironment().waylandSession) return;
    if (!holdsValue(kQtPlatformVariable)) {
        ::setenv(kQtPlatformVariable, kWaylandFirst, 1);
        setQtPlatformHere() = true;
    }
    // Where the compositor frames the windows (sway, KWin), Qt's own frame would never be drawn anyway:
    // only its question would cost the GL stack. Where it leaves frames to the client (GNOME Shell,
    // weston), Qt draws them, with the GL stack loaded at the first window.
    if (qtRunsOnWayland() && !holdsValue(kNoClientFramesVariable) &&
        compositorDrawsWindowFrames(appID, kCompositorWait)) {
        ::setenv(kNoClientFramesVariable, "1", 1);
        setNoClientFramesHere() = true;
    }
}

void forgetQtWindowSettings() {
    // Qt has read it by the first window's show; programs the app starts (the browser) choose for themselves.
    if (setNoClientFramesHere()) takeBack(kNoClientFramesVariable);
    setNoClientFramesHere() = false;
}

DesktopBackendChoice installDesktopServices() {
    // The choice was for this process: programs it starts (the browser) choose for themselves.
    if (setQtPlatformHere()) takeBack(kQtPlatformVariable);

    auto facts = DesktopSessionFacts::fromEnvironment();
    if (facts.waylandSession) {
        // The compositor and the session bus are asked at once, so the waits overlap.
        auto connection = WaylandConnection::shared();
        auto bus = QDBusConnection::sessionBus();
        std::optional<QDBusPendingCall> kwin, gnomeShell;
        if (bus.isConnected()) {
            kwin = askNameHasOwner(bus, kKWinBusName, kCompositorWait);
            gnomeShell = askNameHasOwner(bus, kGnomeShellBusName, kCompositorWait);
        }
        connection->waitUntilSettled(kCompositorWait);
        facts.offers = connection->offers();
        facts.kwinAnswers = kwin && nameHasOwner(*kwin);
        facts.gnomeShellAnswers = gnomeShell && nameHasOwner(*gnomeShell);
    }
    auto choice = chooseDesktopBackend(facts);
    switch (choice.backend) {
    case DesktopBackend::x11:
        installX11Services();
        break;
    case DesktopBackend::wlroots: {
        auto workspace = std::make_shared<WlrootsWorkspace>(WlrootsWorkspace::Options{.ownAppIDs = ownAppIDs()});
        Workspace::setShared(workspace);
        Accessibility::setShared(std::make_shared<WlrootsAccessibility>(nullptr, workspace));
        IdleTime::setShared(waylandIdleTime(false));
        break;
    }
    case DesktopBackend::kwin:
        installKWin(facts.offers);
        break;
    case DesktopBackend::gnomeShell:
        // GNOME on Wayland: Brisko Desktop's shell extension and Mutter's idle monitor.
        installGnomeShellServices();
        break;
    case DesktopBackend::none:
        installUntrusted(choice.reason, facts.offers);
        break;
    }
    log(LogLevel::info, "platform",
        "[Desktop] backend " + std::string(caseName(choice.backend)) +
            (choice.reason.empty() ? std::string() : ": " + choice.reason));
    return choice;
}

}  // namespace brisko::platform
