// Helpers of the KWin tests: our script's path, test windows, KWin's scripting over D-Bus (load, look
// up, run scripts of the test's own), and KWin's process (stopped, or restarted as KWin restarts).
#pragma once

#include <QDBusVirtualObject>
#include <QString>
#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/desktop/kde/KWinActiveWindow.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"

namespace brisko::test {

QString kwinScriptPath();
// The Qt application and, once for the process, a runtime folder that KWin (run as another user when
// the tests run as root) can pass through to the script's private copy.
void ensureKWinTestSession();
// A native Wayland window with the app_id and title (see QtTestWindow.cpp), retitled a second later
// when asked.
std::unique_ptr<ChildProcess> qtWindow(const std::string& appID, const std::string& title,
                                       const std::optional<std::string>& retitle = std::nullopt);
// Runs Qt events until the reported active window has the resource class.
bool waitForActiveClass(const platform::KWinActiveWindow& activeWindow, const std::string& resourceClass);
// Activates the window whose resource class is given, through a script run in KWin.
void activateKWinWindow(const std::string& resourceClass);
// Has KWin load and run the script text under the plugin name, as any program on the session bus may.
void runKWinScript(const std::string& source, const char* pluginName);
// A script of another program's, loaded into KWin (and run when asked) until unloaded or the object
// goes.
class OtherProgramsKWinScript {
public:
    OtherProgramsKWinScript(const std::string& source, const char* pluginName, bool run = true);
    ~OtherProgramsKWinScript();
    OtherProgramsKWinScript(const OtherProgramsKWinScript&) = delete;
    OtherProgramsKWinScript& operator=(const OtherProgramsKWinScript&) = delete;
    void unload();
    const std::string& pluginName() const { return pluginName_; }

private:
    TemporaryFolder folder_;
    std::string pluginName_;
};
int loadKWinScript(const QString& path, const char* pluginName);
void unloadKWinScript(const std::string& pluginName);
bool isKWinScriptLoaded(const char* pluginName);
// The user and process KWin runs as (the owner of org.kde.KWin on the session bus).
uid_t kwinUser();
pid_t kwinProcess();

// An object of the test's on the session bus whose method `Done` a script run in KWin calls, with a text
// or none: a script calls it last, so once it counted, KWin has sent the script's earlier calls.
class KWinScriptProbe : public QDBusVirtualObject {
public:
    static constexpr const char* kPath = "/BriskoTestProbe";
    static constexpr const char* kInterface = "com.brisko.desktop.TestProbe";
    KWinScriptProbe();
    ~KWinScriptProbe() override;
    // The JavaScript statement that calls `Done` with the value of the expression, if any.
    std::string doneCall(const std::string& expression = {}) const;
    int calls() const { return calls_; }
    std::string lastText() const;
    // Runs Qt events until KWin's active window has the resource class, as a script run in KWin sees it.
    bool waitForKWinActiveClass(const std::string& resourceClass);
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;
    QString introspect(const QString& path) const override;

private:
    std::atomic<int> calls_{0};
    mutable std::mutex mutex_;  // QtDBus may call it on its own thread
    std::string lastText_;
};

// KWin stopped (SIGSTOP) until resumed or the object goes, with its parent process; a watchdog process
// resumes them anyway after half a minute, should the test process die first.
class StoppedKWin {
public:
    StoppedKWin();
    ~StoppedKWin();
    StoppedKWin(const StoppedKWin&) = delete;
    StoppedKWin& operator=(const StoppedKWin&) = delete;
    void resume();

private:
    pid_t pid_;
    pid_t parent_;
    std::unique_ptr<ChildProcess> watchdog_;
};

// A KWin started by the test: ended with the object, and killed when the test process ends first
// (no script would end it otherwise).
class RestartedKWin {
public:
    explicit RestartedKWin(pid_t pid) : pid_(pid) {}
    ~RestartedKWin();
    RestartedKWin(const RestartedKWin&) = delete;
    RestartedKWin& operator=(const RestartedKWin&) = delete;

private:
    pid_t pid_;
};

// Kills KWin and starts it again as it was started (program, arguments, environment and user), as a
// KWin restart that D-Bus clients survive; returns once the new KWin answers on the bus.
std::unique_ptr<RestartedKWin> restartKWin();

}  // namespace brisko::test
