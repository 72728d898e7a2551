// The start-up choice of the desktop backend and the installation of its services.
#include "platform/desktop/DesktopServices.hpp"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCall>
#include <QDBusPendingReply>
#include <QGuiApplication>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Dispatch.hpp"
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
#include "platform/desktop/wlroots/SwayWindowBorder.hpp"
#include "platform/desktop/wlroots/WlrootsAccessibility.hpp"
#include "platform/desktop/wlroots/WlrootsWorkspace.hpp"
#include "platform/desktop/x11/X11Services.hpp"
#include "platform/storage/Bundle.hpp"
#include "platform/storage/UserDefaults.hpp"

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

// Whether the variable holds a value: Qt reads an empty one as unset.
bool holdsValue(const char* name) {
    const char* value = std::getenv(name);
    return value && *value;
}

// Who frames the app's windows was decided here, at start-up, for the windows of this app_id; whether Qt
// was told to offer no frames of its own.
struct FramesDecision {
    std::string appID;
    bool qtFramesOff = false;
};
std::optional<FramesDecision>& framesDecision() {
    static std::optional<FramesDecision> decision;
    return decision;
}

// sway applies its for_window rules only to a window it shows, so the question at start-up never meets
// them. What a rule did to the app's shown window is kept for the next start: "sway leaves the window's
// frame to the app".
constexpr std::string_view kSwayLeavesFramesKey = "SwayLeavesWindowFramesToApp";
constexpr auto kShownWindowWait = std::chrono::seconds(10);
constexpr auto kShownWindowPollInterval = std::chrono::milliseconds(200);
constexpr auto kSwayAnswerWait = std::chrono::seconds(1);

UserDefaults windowFramesMemory() {
    return UserDefaults(UserDefaults::standardDomainName() + ".window-frames");
}

bool inSwaySession() {
    return holdsValue("SWAYSOCK");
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
    if (!qtRunsOnWayland() || holdsValue(kNoClientFramesVariable)) return;
    auto& decision = framesDecision().emplace(FramesDecision{std::string(appID)});
    const bool ruleLeavesFrames = inSwaySession() && windowFramesMemory().boolForKey(kSwayLeavesFramesKey) == true;
    if (!ruleLeavesFrames && compositorDrawsWindowFrames(appID, kCompositorWait)) {
        ::setenv(kNoClientFramesVariable, "1", 1);
        decision.qtFramesOff = true;
    }
}

std::future<std::optional<std::string>> learnShownWindowFrames() {
    struct Watch : std::enable_shared_from_this<Watch> {
        FramesDecision decision;
        std::chrono::steady_clock::time_point deadline;
        std::shared_ptr<DispatchQueue> queue = DispatchQueue::make("brisko.desktop.window-frames");
        std::promise<std::optional<std::string>> learnt;

        void look() {
            auto border = swayWindowBorder(decision.appID, ::getpid(), kSwayAnswerWait);
            if (!border && std::chrono::steady_clock::now() < deadline) {
                queue->after(kShownWindowPollInterval, [self = shared_from_this()] { self->look(); });
                return;
            }
            // A window Qt frames itself reads "csd" with the rule or without it: only another border shows
            // that no rule leaves the frame to the app any more.
            auto memory = windowFramesMemory();
            if (border == "csd") {
                // Written only when it changes: most starts under the rule find it kept already.
                if (memory.boolForKey(kSwayLeavesFramesKey) != true) memory.setBool(true, kSwayLeavesFramesKey);
                if (decision.qtFramesOff) {
                    log(LogLevel::notice, "platform",
                        "[Desktop] sway leaves the window's frame to the app (a for_window rule): the window "
                        "shows without one now, and with the app's own from the next start");
                }
            } else if (border) {
                memory.removeObjectForKey(kSwayLeavesFramesKey);
            }
            learnt.set_value(std::move(border));
        }
    };
    auto watch = std::make_shared<Watch>();
    auto learnt = watch->learnt.get_future();
    if (!framesDecision() || !inSwaySession()) {
        watch->learnt.set_value(std::nullopt);
        return learnt;
    }
    watch->decision = *framesDecision();
    watch->deadline = std::chrono::steady_clock::now() + kShownWindowWait;
    watch->queue->async([watch] { watch->look(); });
    return learnt;
}

void forgetQtWindowSettings() {
    // Qt has read it by the first window's show; programs the app starts (the browser) choose for themselves.
    if (framesDecision() && framesDecision()->qtFramesOff) takeBack(kNoClientFramesVariable);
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
