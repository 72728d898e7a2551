// Helpers of the KWin tests: our script's path, test windows, KWin's scripting over D-Bus (load and
// look up scripts, activate a window through a script of the test's own), and KWin's process stopped.
#pragma once

#include <QString>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

#include "platform/desktop/kde/KWinActiveWindow.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"

namespace brisko::test {

QString kwinScriptPath();
// A native Wayland window with the app_id and title (see QtTestWindow.cpp), retitled a second later
// when asked.
std::unique_ptr<ChildProcess> qtWindow(const std::string& appID, const std::string& title,
                                       const std::optional<std::string>& retitle = std::nullopt);
// Runs Qt events until the reported active window has the resource class.
bool waitForActiveClass(const platform::KWinActiveWindow& activeWindow, const std::string& resourceClass);
// Activates the window whose resource class is given, through a script run in KWin.
void activateKWinWindow(const std::string& resourceClass);
int loadKWinScript(const QString& path, const char* pluginName);
bool isKWinScriptLoaded(const char* pluginName);
// The process KWin runs as (the owner of org.kde.KWin on the session bus).
pid_t kwinProcess();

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

}  // namespace brisko::test
