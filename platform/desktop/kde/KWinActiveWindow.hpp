// KDE Plasma's active window, as our KWin script reports it: the app owns a D-Bus name, loads the
// script into KWin (org.kde.KWin /Scripting) and receives the active window's resource class, caption
// and process id whenever they change. Create, use and destroy on the thread running Qt's event loop.
//
// Starting asks the bus and KWin one step at a time, each step answered on the event loop, so that a
// hung KWin never holds the main thread:
//   GetNameOwner(org.kde.KWin) -> GetConnectionUnixUser(KWin) -> private copy of the script with a
//   new secret -> unloadScript (leftovers, under each of our names) -> loadScript(copy) -> run -> the
//   script's first Update
// Only the first Update counts as running. KWin 5.27 numbers a new script by how many are loaded, so
// after another program unloaded one, the number KWin answers may be a live script's, whose `run` runs
// nothing new. With no report after a few seconds, another copy (with a secret of its own) is loaded
// under a further name without unloading the first: each load raises KWin's count, so a few reach a
// number no live script holds. The load that reports first is kept; the others are unloaded. When none
// of them reports, KWin does not run the script (a file it cannot read, a script it drops): that is
// logged once and tried again less and less often.
// Only calls of `Update` from KWin's bus name that carry a secret of ours are taken: any program may
// have KWin run a script of its own, but only ours holds the secret. The script is loaded again when it
// is found gone: when KWin's bus name changes owner (a KWin restart), and when a sample finds that KWin
// no longer has it loaded (unloaded by another program).
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QDBusMessage>
#include <QObject>
#include <QString>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/desktop/kde/KWinWindowFacts.hpp"

class QDBusServiceWatcher;

namespace brisko::platform {

class KWinScriptCopy;

class KWinActiveWindow : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "com.brisko.desktop.ActiveWindow")

public:
    static constexpr const char* kServiceName = "com.brisko.desktop.ActiveWindow";
    static constexpr const char* kObjectPath = "/ActiveWindow";
    static constexpr const char* kPluginName = "brisko-desktop-active-window";

    // The script file KWin is to load (a copy of it), and the session bus (empty: the session bus of
    // the process).
    KWinActiveWindow(QString scriptPath, QString busAddress = {});
    // Unloads the script.
    ~KWinActiveWindow() override;

    // Owns the name and sets off loading and running the script; true while that goes on or once it
    // runs, false (with the reason kept) when the bus or the name fails at once. A step that fails
    // later keeps its reason too. A failed start is tried again a few times, a second apart; called
    // again after a failure, it tries again.
    bool start();
    // Called before each sample and each permission check. Starts again when not running and the last
    // attempt is `interval` old (KWin may come up after the app at login, or another process held the
    // name), doubled for each attempt in a row that KWin did not run the script (up to a minute). While the script
    // runs, asks KWin whether it still has it loaded, at most once a second and without waiting: when it has not, the
    // window is dropped and the script loaded again. True when running.
    bool keepRunning(std::chrono::milliseconds interval = std::chrono::milliseconds(2000));
    // Unloads the script from KWin (also done at destruction), waiting only for the bus to pass the
    // request on.
    void stop();
    bool isRunning() const;

    // The active window as last reported; none before the first report or with no active window.
    std::optional<KWinWindow> activeWindow() const;
    // True once the script reported at least once (it does so right after it runs).
    bool hasReported() const;
    // Why the active window is not known, in a sentence for the user; empty once the running script
    // reported.
    std::string untrustedReason() const;

public slots:
    // Called by the script with the secret it was given and the window's facts as JSON
    // ({"resourceClass", "resourceName", "caption", "pid"}, or null for no active window).
    Q_SCRIPTABLE void Update(const QString& secret, const QString& facts);

private:
    bool attemptStart();
    bool fail(std::string reason);
    // Sends the call and hands its reply to `then` on this object's thread, unless the attempt it
    // belongs to was ended (stop, a new start, the script found gone) before it came.
    void send(const QDBusMessage& call, std::function<void(const QDBusMessage&)> then);
    void findKWin();
    void copyScript(const QString& kwinOwner);
    // Makes a copy with a secret of its own for the next load; false (failed) when it cannot be made.
    bool addLoad();
    void loadScript();
    void runScript(int id, std::size_t candidate);
    void awaitReport();
    // Loads a further copy under the next name, or gives up when every name was tried.
    void loadAgain();
    // The load that reported first is the one that runs; the others are unloaded.
    void scriptRuns(std::size_t load);
    void checkScriptLoaded();
    void kwinOwnerChanged(const QString& owner);
    // Ends the attempt and forgets the window at once; `reason` is the user's until the script reports again.
    void forget(std::string reason);
    // The load whose secret the report carries; none for a report to ignore.
    std::optional<std::size_t> reportingLoad(const QString& secret);
    void unload(const QString& plugin);
    void retire(std::string secret);

    QDBusConnection bus_;
    QString scriptPath_;
    QDBusServiceWatcher* kwinWatcher_ = nullptr;
    QString kwinOwner_;  // KWin's unique bus name, the only sender taken
    uid_t kwinUser_ = 0;
    struct Load {
        QString plugin;
        std::string secret;
        std::unique_ptr<KWinScriptCopy> copy;  // until the script reported
    };
    // This attempt's loads, in order; once one reported, that one alone.
    std::vector<Load> loads_;
    // Secrets of loads unloaded unreported, whose late reports are dropped without a word.
    std::vector<std::string> retired_;
    std::uint64_t attempt_ = 0;
    bool wanted_ = false;  // between start() and stop()
    std::atomic<bool> starting_{false};
    std::atomic<bool> running_{false};
    bool registered_ = false;
    bool checking_ = false;
    bool noticedForeignReport_ = false;
    int retriesLeft_ = 0;
    int notRunRounds_ = 0;  // attempts in a row whose every load KWin did not run
    std::string lastFailure_;
    std::optional<std::chrono::steady_clock::time_point> lastAttempt_;
    std::optional<std::chrono::steady_clock::time_point> lastCheck_;
    mutable std::mutex mutex_;  // readers may be on other threads
    std::optional<KWinWindow> active_;
    bool reported_ = false;
    std::string reason_;
};

}  // namespace brisko::platform
