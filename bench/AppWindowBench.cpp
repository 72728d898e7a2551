// The open window's cost: the running app, signed in, on X11 (Xvfb with a window manager), sway or GNOME
// Shell, with a tray host on a private session bus, its window open and on screen, first while recording
// (the status dot breathes) and then stopped (nothing moves), each over 120 s: CPU time and wake-ups
// (the times its threads went to sleep), with the threads that woke. Then a plain Qt window with the
// same breathing dot (AppWindowBaseline.cpp, no code of ours) is measured the same way in the same run,
// and the app's figures are set beside its. Goals, recording: within 1.15x of the baseline's CPU and
// wake-ups, and per 120 s at most 0.3 s of CPU and 2,000 wake-ups a minute where the baseline itself stays
// within them; stopped: at most 0.05 s of CPU per 120 s.
// Where the baseline itself wakes far more often, on Wayland, Qt's Wayland platform spends the wake-ups on
// each frame of the dot (25 a second; the app adds nothing to a frame): the main thread wakes for the
// frame's timer, commits the surface with a frame callback, and wakes again for the compositor's answer.
// Both of Qt's Wayland event threads (the display queue's and the frame callbacks') poll the one
// connection, so both wake for every batch of messages the compositor sends: one reads it while the
// other waits on libwayland's read lock and wakes once more, and the display's thread wakes again once
// the main thread has dispatched. Sway answers a frame in one batch (the buffer's release, the frame
// callback, the deletion of its id): about seven wake-ups a frame, 10,500 a minute. GNOME Shell sends
// the release apart from the frame callback: about eleven, 17,000 a minute. Only fewer frames would
// cut them; the dot's frame rate is the app's one lever there.
// Usage: dbus-run-session -- scripts/with-xvfb.sh app_window_bench [SECONDS]
//        dbus-run-session -- scripts/with-compositor.sh sway app_window_bench [SECONDS]
//        scripts/with-gnome-shell.sh --extension BUILD/gnome-shell/legacy/brisko-desktop@brisko.example \
//          --enable brisko-desktop@brisko.example app_window_bench [SECONDS]
#include <signal.h>

#include <QCoreApplication>
#include <cstdio>
#include <string>

#include "bench/AppBenchSupport.hpp"

using namespace brisko::bench;

namespace {
constexpr const char* kAppTitle = "Brisko Desktop";
constexpr const char* kBaselineTitle = "Brisko Window Baseline";
constexpr double kRecordingCPUGoal = 0.3;  // seconds per 120 s
constexpr double kRecordingWakeupGoal = 2000;
constexpr double kStoppedCPUGoal = 0.05;  // seconds per 120 s
constexpr double kBaselineRatioGoal = 1.15;

double cpuPer120(const Period& period) {
    return period.cpuSeconds() * 120.0 / period.seconds;
}

bool report(const char* phase, qint64 pid, const Period& period, double cpuGoal, double wakeupGoal) {
    printPeriod(phase, pid, period);
    const bool met = cpuPer120(period) <= cpuGoal && period.wakeupsPerMinute() <= wakeupGoal;
    std::printf("  %.3f s CPU per 120 s (goal %.2f), %.0f wakeups/min (goal %.0f): %s\n", cpuPer120(period), cpuGoal,
                period.wakeupsPerMinute(), wakeupGoal, met ? "met" : "NOT met");
    return met;
}
}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::atoi(argv[1]) : 120;
    BenchDesktop desktop;
    std::printf("desktop: %s\n", desktop.name());
    SignedInApp bench;
    if (!bench.prepare()) return 1;
    QProcess process;
    if (!bench.launch(BRISKO_APP_BINARY, process)) return 1;
    const qint64 pid = process.processId();
    // The window opens at launch; recording samples the probe, which stays in front of it.
    if (!pump([&] { return desktop.shows(kAppTitle); }, 5000)) {
        std::fprintf(stderr, "the window did not open\n");
        return 1;
    }
    desktop.openProbe();
    if (!bench.click("記録を開始") ||
        !pump([&] { return bench.bufferText().find("作業中のウィンドウ") != std::string::npos; })) {
        bench.fail("recording did not start", process);
        return 1;
    }
    pump([] { return false; }, 2000);  // let start-up settle
    const auto recording = measureFor(pid, seconds);
    report("window open, recording", pid, recording, kRecordingCPUGoal, kRecordingWakeupGoal);

    // Stopping uploads what was recorded; then the window only waits.
    if (!bench.click("記録を停止") || !pump([&] { return bench.uploads() > 0; }, 30000)) {
        std::fprintf(stderr, "recording did not stop with an upload\n");
        return 1;
    }
    pump([] { return false; }, 2000);
    const bool stoppedMet = report("window open, stopped", pid, measureFor(pid, seconds), kStoppedCPUGoal, 1e9);

    ::kill(static_cast<pid_t>(pid), SIGTERM);
    process.waitForFinished(5000);

    // The same window and dot in plain Qt, for what the toolkit itself costs here.
    QProcess baseline;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (const auto& [key, value] : desktop.qtEnvironment())
        environment.insert(QString::fromStdString(key), QString::fromStdString(value));
    baseline.setProcessEnvironment(environment);
    baseline.start(QStringLiteral(BRISKO_BASELINE_BINARY), {});
    if (!baseline.waitForStarted(5000) || !pump([&] { return desktop.shows(kBaselineTitle); }, 10000)) {
        std::fprintf(stderr, "the baseline did not show its window\n");
        return 1;
    }
    desktop.focusProbe();
    pump([] { return false; }, 2000);
    const auto base = measureFor(baseline.processId(), seconds);
    const bool baselineMet = report("baseline (a Qt window with the same dot, no code of ours)", baseline.processId(),
                                    base, kRecordingCPUGoal, kRecordingWakeupGoal);
    baseline.kill();
    baseline.waitForFinished(5000);

    std::printf("\n%s, window open and recording, beside the baseline:\n", desktop.name());
    printRatio("wake-ups and CPU", recording, base);
    const bool withinBaseline = cpuPer120(recording) <= kBaselineRatioGoal * cpuPer120(base) &&
                                recording.wakeupsPerMinute() <= kBaselineRatioGoal * base.wakeupsPerMinute();
    const bool absoluteMet =
        cpuPer120(recording) <= kRecordingCPUGoal && recording.wakeupsPerMinute() <= kRecordingWakeupGoal;
    std::printf("within %.2fx of the baseline: %s; at most %.0f wake-ups a minute and %.2f s CPU per 120 s: %s%s\n",
                kBaselineRatioGoal, withinBaseline ? "met" : "NOT met", kRecordingWakeupGoal, kRecordingCPUGoal,
                absoluteMet ? "met" : "NOT met",
                baselineMet ? "" : " (the baseline itself does not stay within them here)");
    return withinBaseline && (absoluteMet || !baselineMet) && stoppedMet ? 0 : 3;
}
