// What the benchmarks of the running app share: the real binary signed in against local services (a
// companion service over HTTPS with a test CA, the identity service, a tray host on the session bus),
// readings of a process's CPU time, resident memory and wakeups from /proc, and the desktop's view of the
// app's window (X11 under Xvfb, sway or GNOME Shell).
#pragma once

#include <xcb/xcb.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "tests/app/TrayMenuDriver.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"
#include "tests/platform/desktop/x11/X11TestWindow.hpp"
#include "tests/support/HttpTestServer.hpp"
#include "tests/support/identity-service/IdentityService.hpp"

namespace brisko::bench {

// The window the benchmarks keep in front while the app records: it names this process and carries a
// Japanese title, so a sample shows that it was read.
brisko::test::X11TestWindow::Properties probeWindowProperties();

// One reading of a process.
struct Usage {
    double cpuSeconds = 0;
    long rssKB = 0;
    long anonKB = 0;
    long fileKB = 0;
    long pssKB = 0;
    long privateKB = 0;
    // Wake-ups: the times a thread went to sleep (voluntary context switches), each ended by a wake-up.
    std::map<std::string, long> wakeupsByThread;
    // The times the scheduler took the CPU from a running thread (involuntary switches): the machine's
    // load, not the program's.
    std::map<std::string, long> preemptionsByThread;
    std::map<std::string, std::string> threadNames;
    std::map<std::string, double> threadCPUSeconds;
};
Usage usageOf(qint64 pid);

// One mapping of a process: its path (empty when anonymous), resident kB and written (anonymous) kB.
struct Mapping {
    std::string path;
    long residentKB = 0;
    long writtenKB = 0;
};
std::vector<Mapping> mappingsOf(qint64 pid);

// What a process did over a period.
struct Period {
    Usage before;
    Usage after;
    int seconds = 0;
    // CPU time of its threads (precise to the nanosecond, where Usage::cpuSeconds counts 10 ms ticks).
    double cpuSeconds() const;
    // Wake-ups of all its threads (those that lived through the period and those started in it).
    long wakeups() const;
    long preemptions() const;
    double wakeupsPerMinute() const { return static_cast<double>(wakeups()) * 60.0 / seconds; }
    // The same by thread: "main", "pool" (unnamed workers) or the thread's name.
    std::map<std::string, double> wakeupsPerMinuteByThread(qint64 pid) const;
};

// Where a period's wake-ups of the main thread fell: within a second of a sample (marked by another thread
// waking: the sample's trip to the disk, the Wayland thread's check before it) or between the samples.
struct MainThreadWakeups {
    std::vector<long> atSamples;  // one count per sample
    long betweenSamples = 0;
};

// Runs the event loop for `seconds` while reading `pid`'s threads' wake-ups every tenth of a second.
MainThreadWakeups watchMainThread(qint64 pid, int seconds);

// Runs the event loop until `done` is true or the time is up; true when done.
bool pump(const std::function<bool()>& done, int timeoutMs = 15000);
// Runs the event loop for `seconds` while `pid` is measured.
Period measureFor(qint64 pid, int seconds);
// Prints a period's CPU time, wakeups (also by thread) and resident memory on one line each.
void printPeriod(const char* phase, qint64 pid, const Period& period);
// Prints how the app's figures compare with the baseline's, measured the same way.
void printRatio(const char* phase, const Period& app, const Period& baseline);

// The mapped window of that title (Qt's hidden client-leader window carries the same name), or 0 (X11).
xcb_window_t shownWindow(const std::string& title = "Brisko Desktop");
// Asks the window manager to close the window as its close button does (EWMH _NET_CLOSE_WINDOW).
void closeWindow(xcb_window_t window);

class KWinScripts;

// The desktop the benchmark runs on, as the scripts set it up: X11 (scripts/with-xvfb.sh: Xvfb and
// openbox), sway or KWin (scripts/with-compositor.sh sway|kwin) or GNOME Shell (scripts/with-gnome-shell.sh).
class BenchDesktop {
public:
    enum class Kind { x11, sway, kwin, gnomeShell };
    BenchDesktop();
    ~BenchDesktop();
    BenchDesktop(const BenchDesktop&) = delete;
    BenchDesktop& operator=(const BenchDesktop&) = delete;

    Kind kind() const { return kind_; }
    const char* name() const;
    // Opens the window the benchmarks keep in front while the app records: it names the benchmark's
    // probe and carries a Japanese title, so a sample shows that it was read.
    void openProbe();
    // Gives the probe the focus again.
    void focusProbe();
    // Whether a window of that title is on screen. GNOME Shell tells no program but itself: there a window
    // counts as shown once it had a few seconds.
    bool shows(const std::string& title);
    // Closes the window as the window manager's close does.
    void close(const std::string& title);
    // What a plain Qt program (a baseline) needs to run as the app does here: Qt's Wayland platform, without
    // frames of Qt's own where the compositor draws them (as the app's start-up finds).
    std::vector<std::pair<std::string, std::string>> qtEnvironment() const;

private:
    Kind kind_;
    std::unique_ptr<KWinScripts> kwin_;
    std::unique_ptr<brisko::test::X11TestWindow> x11Probe_;
    std::unique_ptr<brisko::test::ChildProcess> probe_;
    std::map<std::string, std::chrono::steady_clock::time_point> firstAsked_;
};

// The real binary, signed in at the local identity service (a user restored from its keychain file),
// pairing with and uploading to a local companion service over HTTPS, in a home folder of its own that
// goes with this object.
class SignedInApp {
public:
    static constexpr const char* kIngestPath = "/api/mac-activity/ingest";
    static constexpr const char* kPairingPath = "/api/user/desktop-companion";

    SignedInApp();
    ~SignedInApp();
    SignedInApp(const SignedInApp&) = delete;
    SignedInApp& operator=(const SignedInApp&) = delete;

    // Signs the account in and prepares the home folder; prints why and returns false when it cannot.
    bool prepare();
    // Starts `binary` (with `extraEnvironment` on top of the app's) and waits for its tray menu.
    bool launch(const char* binary, QProcess& process,
                const std::vector<std::pair<std::string, std::string>>& extraEnvironment = {});
    // Clicks a tray menu item; false when there is none of that label.
    bool click(const char* label) { return watcher.click(QString::fromUtf8(label)); }
    // The samples file's text, where the app records.
    std::string bufferText() const;
    // Says on stderr what went wrong and what the app recorded and wrote to its log meanwhile.
    void fail(const char* what, QProcess& app) const;
    std::size_t uploads() const { return server.requestsTo(kIngestPath).size(); }

    brisko::testing::HttpTestServer server{brisko::testing::HttpTestServer::Mode::https};
    brisko::testing::IdentityService identity;
    brisko::app::test::StatusNotifierWatcher watcher;
    std::string home;
    QProcessEnvironment environment;
};

}  // namespace brisko::bench
