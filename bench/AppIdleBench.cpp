// The running app's idle footprint while recording, on X11 (Xvfb with a window manager), sway or KWin,
// with a tray host on a private session bus: resident memory, CPU time and wake-ups (the times its
// threads went to sleep) over 240 s, first with the window closed (the app in the tray), then with it
// open, each with where the resident pages come from and which threads woke, and where the main thread's
// wake-ups fell: at each sample or between the samples. The app runs signed in (a user restored from its
// keychain file, tokens from the local identity service) against a companion service over HTTPS with a
// test CA, and has delivered uploads before the measures start, the last one after its window closed (as
// the tray app's uploads are), so libcurl, OpenSSL and the CA store are loaded as they are in use. Besides RSS it
// prints the proportional (PSS) and private (USS) figures: most of RSS is library pages that other processes share.
// Then the baseline, a minimal tray app made of the same libraries without any code of ours that samples the desktop as
// the recorder does (AppIdleBaseline.cpp), goes through the same steps (window shown, closed, an upload over HTTPS with
// the window closed, recording) and is measured the same way, over as long, and the mappings where the app keeps more
// resident than it are listed. On sway and KWin the same app runs at the same time on a private X display of its own
// (this benchmark again, out of the Wayland session) and the resident figures in the tray are set side by side. Goals,
// window closed: at most 40 MiB and 0.1 s of CPU per 120 s; at most 3 MiB resident and 3 wake-ups a minute beyond the
// baseline (whose wake-ups are its samples: a timer, the desktop's answers and the file's trip to the disk; the main
// thread's counted between the samples and at the median sample); on Wayland, at most 1.25x the resident memory of the
// same app on X11.
// Usage: dbus-run-session -- scripts/with-xvfb.sh app_idle_bench [SECONDS]
//        dbus-run-session -- scripts/with-compositor.sh sway|kwin app_idle_bench [SECONDS]
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bench/AppBenchSupport.hpp"

using namespace brisko::bench;

namespace {
constexpr const char* kAppTitle = "Brisko Desktop";
constexpr const char* kBaselineTitle = "Brisko Baseline";
constexpr double kResidentGoalMiB = 3;
constexpr double kWakeupGoalPerMinute = 3;
// Longer than the service keeps an idle connection open (5 s), so that its closing falls before the measure.
constexpr int kSettleMilliseconds = 8000;
// The app's and the baseline's sample period.
constexpr int kSampleSeconds = 30;
constexpr double kWaylandResidentGoalRatio = 1.25;
// The argument that runs the X11 side of a Wayland run: the app in the tray only, its resident kB last.
constexpr const char* kX11SideArgument = "--x11-side";
constexpr const char* kX11SideResidentLabel = "x11-side resident kB:";

// Where a mapping's pages come from, by its path.
std::string originOf(const std::string& path) {
    const auto has = [&path](const char* part) { return path.find(part) != std::string::npos; };
    if (path.empty() || path.front() == '[') return "heap, stacks, anonymous";
    if (path == BRISKO_APP_BINARY || path == BRISKO_BASELINE_BINARY) return "the app binary";
    if (has("/fonts/") || has("/fontconfig/")) return "font files and caches";
    if (has("libQt6") || has("/qt6/plugins/")) return "Qt libraries and plugins";
    if (has(".so")) return "other libraries";
    return "other files and shared memory";
}

// Resident kB by where the pages come from.
std::map<std::string, long> residentByOrigin(const std::vector<Mapping>& mappings) {
    std::map<std::string, long> kB;
    for (const auto& m : mappings) {
        const std::string origin = originOf(m.path);
        kB[origin] += m.residentKB;
        if (origin != "heap, stacks, anonymous") {
            // Written pages of a file mapping (libraries' relocated data) are the process's own.
            kB[origin] -= m.writtenKB;
            kB["libraries' written data"] += m.writtenKB;
        }
    }
    return kB;
}

// Resident kB of each mapped file, and of the anonymous mappings by kind; either binary is "[executable]".
std::map<std::string, long> residentByMapping(const std::vector<Mapping>& mappings) {
    std::map<std::string, long> kB;
    for (const auto& m : mappings) {
        const bool executable = m.path == BRISKO_APP_BINARY || m.path == BRISKO_BASELINE_BINARY;
        kB[executable ? "[executable]" : m.path.empty() ? "[anonymous]" : m.path] += m.residentKB;
    }
    return kB;
}

// What a measure found: the period, where the main thread's wake-ups fell, and what was resident at its
// end, by mapping.
struct Measure {
    Period period;
    MainThreadWakeups main;
    double otherThreadsPerMinute = 0;  // the wake-ups of all threads but the main one
    std::map<std::string, long> resident;

    double betweenSamplesPerMinute() const {
        return static_cast<double>(main.betweenSamples) * 60.0 / std::max(period.seconds, 1);
    }
    // The median sample's wake-ups of the main thread: a few odd samples do not move it.
    double medianPerSample() const {
        std::vector<long> counts = main.atSamples;
        if (counts.empty()) return 0;
        std::sort(counts.begin(), counts.end());
        const std::size_t middle = counts.size() / 2;
        return counts.size() % 2 ? static_cast<double>(counts[middle])
                                 : static_cast<double>(counts[middle - 1] + counts[middle]) / 2;
    }
};

// Measures over `seconds`, with the main thread's wake-ups sample by sample.
Measure measure(const char* phase, qint64 pid, int seconds) {
    Measure m;
    m.period.before = usageOf(pid);
    m.period.seconds = seconds;
    m.main = watchMainThread(pid, seconds);
    m.period.after = usageOf(pid);
    m.otherThreadsPerMinute = m.period.wakeupsPerMinute() - m.period.wakeupsPerMinuteByThread(pid)["main"];
    printPeriod(phase, pid, m.period);
    // With the window open other threads wake all the time: there are no samples to tell apart.
    if (m.main.atSamples.size() > 1) {
        std::printf("  main thread: %.1f wakeups/min between samples; at its %zu samples:", m.betweenSamplesPerMinute(),
                    m.main.atSamples.size());
        for (long count : m.main.atSamples) std::printf(" %ld", count);
        std::printf(" (the median sample %.1f)\n", m.medianPerSample());
    }
    const auto mappings = mappingsOf(pid);
    std::printf("  resident:");
    for (const auto& [origin, kB] : residentByOrigin(mappings)) {
        std::printf(" %s %.1f MiB;", origin.c_str(), kB / 1024.0);
    }
    std::printf("\n");
    m.resident = residentByMapping(mappings);
    return m;
}

// Where the app keeps more (or less) resident than the baseline: the mappings that differ by 64 kB or more.
// Returns the difference in kB.
long compare(const std::map<std::string, long>& app, const std::map<std::string, long>& baseline) {
    std::vector<std::pair<long, std::string>> differences;
    long total = 0;
    for (const auto& [mapping, kB] : app) {
        const auto it = baseline.find(mapping);
        differences.emplace_back(kB - (it == baseline.end() ? 0 : it->second), mapping);
    }
    for (const auto& [mapping, kB] : baseline) {
        if (!app.contains(mapping)) differences.emplace_back(-kB, mapping);
    }
    std::sort(differences.begin(), differences.end(), std::greater<>());
    for (const auto& d : differences) total += d.first;
    std::printf("the app beyond the baseline: %+.1f MiB resident; by mapping (64 kB or more):\n", total / 1024.0);
    for (const auto& [kB, mapping] : differences) {
        if (std::abs(kB) >= 64) std::printf("  %+7.0f kB  %s\n", static_cast<double>(kB), mapping.c_str());
    }
    return total;
}

// The share of the resident difference a mapping belongs to, by what keeps it (see explainShares).
const char* shareOf(const std::string& mapping) {
    const auto has = [&mapping](const char* part) { return mapping.find(part) != std::string::npos; };
    if (mapping == "[executable]") return "the app binary";
    if (mapping.front() == '[') return "heap, stacks, anonymous";
    for (const char* library : {"libsecret", "libgio", "libgobject", "libglib", "libgmodule", "libmount", "libblkid",
                                "libselinux", "libffi", "libpcre2"}) {
        if (has(library)) return "libsecret and the GLib it loads";
    }
    return "other libraries and files";
}

// Says what keeps the resident memory the app has beyond the baseline, share by share, and why each
// stays.
void explainShares(const std::map<std::string, long>& app, const std::map<std::string, long>& baseline) {
    std::map<std::string, long> kB;
    for (const auto& [mapping, resident] : app) kB[shareOf(mapping)] += resident;
    for (const auto& [mapping, resident] : baseline) kB[shareOf(mapping)] -= resident;
    std::printf("where the rest stays:");
    for (const auto& [share, difference] : kB) std::printf(" %s %+.1f MiB;", share.c_str(), difference / 1024.0);
    std::printf("\n  the app binary: the tray gives back its code and constants, again after each sample and upload;\n"
                "  what runs after that (the sample's trip to the disk on the pool) comes back a fault-around window\n"
                "  (64 kB) at a time;\n"
                "  libsecret and the GLib it loads: the keychain's Secret Service client, opened only once a Secret\n"
                "  Service answers (none with BRISKO_KEYCHAIN=file, as here); a desktop's GLib programs map the same\n"
                "  pages, so they cost the app little beyond its RSS (see PSS);\n"
                "  heap, stacks, anonymous: the app's own services (account, buffer, uploader) and the stacks of its\n"
                "  network, pool and desktop threads, which the baseline does not have.\n");
}

// Starts recording and waits for a sample of the probe in the samples file.
bool startRecording(SignedInApp& bench, const std::function<std::string()>& samples) {
    return bench.click("記録を開始") && pump([&] { return samples().find("作業中のウィンドウ") != std::string::npos; });
}

// Launches the app, has it record and deliver over HTTPS, closes its window (the tray app), has it
// deliver again and record on, and measures it there. Says on stderr what failed.
std::optional<Measure> measureInTray(BenchDesktop& desktop, SignedInApp& bench, QProcess& process, int seconds) {
    if (!bench.launch(BRISKO_APP_BINARY, process)) return std::nullopt;
    desktop.openProbe();
    if (!startRecording(bench, [&] { return bench.bufferText(); })) {
        bench.fail("recording did not start", process);
        return std::nullopt;
    }
    const qint64 pid = process.processId();
    pump([] { return false; }, 2000);  // let start-up settle

    // Stopping uploads what was recorded: the first delivery over HTTPS. Then recording goes on.
    const long before = usageOf(pid).rssKB;
    if (!pump([&] { return !bench.server.requestsTo(SignedInApp::kPairingPath).empty(); }) ||
        !bench.click("記録を停止") || !pump([&] { return bench.uploads() > 0; }, 30000)) {
        std::fprintf(stderr, "the app delivered nothing over HTTPS (pairing %zu, uploads %zu)\n",
                     bench.server.requestsTo(SignedInApp::kPairingPath).size(), bench.uploads());
        return std::nullopt;
    }
    pump([] { return false; }, 1000);
    std::printf("RSS before the first upload %.1f MiB, after it %.1f MiB\n", before / 1024.0,
                usageOf(pid).rssKB / 1024.0);
    if (!bench.click("記録を開始")) {
        std::fprintf(stderr, "recording did not start again\n");
        return std::nullopt;
    }

    // The app in the tray: close its window with the window manager's close.
    desktop.close(kAppTitle);
    if (!pump([&] { return !desktop.shows(kAppTitle); }, 5000)) {
        std::fprintf(stderr, "the window did not close\n");
        return std::nullopt;
    }
    desktop.focusProbe();
    // The tray app's uploads happen with its window closed: stopping uploads, then recording goes on.
    const std::size_t delivered = bench.uploads();
    if (!bench.click("記録を停止") || !pump([&] { return bench.uploads() > delivered; }, 30000) ||
        !bench.click("記録を開始")) {
        std::fprintf(stderr, "the app delivered nothing over HTTPS with its window closed\n");
        return std::nullopt;
    }
    // What follows a click and an upload (the menu's export, the closing connection) settles first.
    pump([] { return false; }, kSettleMilliseconds);
    return measure("recording, window closed", pid, seconds);
}

// The same app on X11 at the same time as a Wayland run: this benchmark again, on a private Xvfb with a
// session bus of its own, out of the Wayland session, in a process group of its own that ends with the
// object when it has not finished.
struct X11Side {
    QProcess process;

    void start(int seconds) {
        process.setChildProcessModifier([] { ::setpgid(0, 0); });
        process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        process.start(
            QStringLiteral("env"),
            {QStringLiteral("-u"), QStringLiteral("WAYLAND_DISPLAY"), QStringLiteral("-u"), QStringLiteral("SWAYSOCK"),
             QStringLiteral("-u"), QStringLiteral("XDG_SESSION_TYPE"), QStringLiteral("-u"),
             QStringLiteral("XDG_CURRENT_DESKTOP"), QStringLiteral("-u"), QStringLiteral("DISPLAY"),
             QStringLiteral("BRISKO_PRIVATE_DISPLAY=1"), QStringLiteral("dbus-run-session"), QStringLiteral("--"),
             QStringLiteral(BRISKO_SOURCE_DIR "/scripts/with-xvfb.sh"), QCoreApplication::applicationFilePath(),
             QString::fromUtf8(kX11SideArgument), QString::number(seconds)});
    }
    ~X11Side() {
        if (process.state() == QProcess::NotRunning) return;
        ::kill(-static_cast<pid_t>(process.processId()), SIGTERM);
        process.waitForFinished(10000);
    }
};

// The X11 side's figure: its report, printed here, and its resident kB (0 when it failed).
long finishX11Side(X11Side& x11Side, int seconds) {
    QProcess& side = x11Side.process;
    if (!pump([&] { return side.state() == QProcess::NotRunning; }, (seconds + 180) * 1000)) side.kill();
    side.waitForFinished(5000);
    const std::string out = side.readAllStandardOutput().toStdString();
    std::printf("\nthe same app on X11 at the same time (a private Xvfb with openbox):\n");
    long residentKB = 0;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        if (line.rfind(kX11SideResidentLabel, 0) == 0)
            residentKB = std::atol(line.c_str() + std::strlen(kX11SideResidentLabel));
        else
            std::printf("  %s\n", line.c_str());
    }
    return residentKB;
}

// Says how the app in the tray on this compositor compares with the same app on X11.
void compareWithX11(const BenchDesktop& desktop, const Measure& closed, long x11ResidentKB) {
    if (x11ResidentKB <= 0) {
        std::printf("the X11 side measured nothing: no comparison\n");
        return;
    }
    const double ratio = static_cast<double>(closed.period.after.rssKB) / static_cast<double>(x11ResidentKB);
    std::printf("%s beside X11, recording with the window closed: %.1f MiB resident against %.1f MiB: %.2fx "
                "(goal at most %.2fx): %s\n",
                desktop.name(), closed.period.after.rssKB / 1024.0, x11ResidentKB / 1024.0, ratio,
                kWaylandResidentGoalRatio, ratio <= kWaylandResidentGoalRatio ? "met" : "NOT met");
    std::printf(
        "  Qt's Wayland platform loads a GL client buffer integration (Mesa's EGL, its software rasteriser and\n"
        "  LLVM, some 50 MiB resident that stay once loaded) only to ask whether it may draw window frames of\n"
        "  its own; the app tells it not to offer them where the compositor draws the frames (as %s does), so\n"
        "  its widgets, drawn in shared memory, never load it. Where a compositor leaves frames to the client\n"
        "  (GNOME Shell, weston), Qt draws them, and the GL stack loads with the first window and stays.\n",
        desktop.name());
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const bool x11Side = argc > 1 && std::strcmp(argv[1], kX11SideArgument) == 0;
    const int secondsArgument = x11Side ? 2 : 1;
    const int seconds = argc > secondsArgument ? std::atoi(argv[secondsArgument]) : 240;
    BenchDesktop desktop;
    if (!x11Side) std::printf("desktop: %s\n", desktop.name());
    if (desktop.kind() == BenchDesktop::Kind::gnomeShell) {
        std::fprintf(stderr, "runs on X11, sway or KWin: GNOME Shell lets no other program close the app's window\n");
        return 2;
    }
    X11Side x11SideRun;
    if (!x11Side && desktop.kind() != BenchDesktop::Kind::x11) x11SideRun.start(seconds);
    SignedInApp bench;
    if (!bench.prepare()) return 1;
    QProcess process;
    const auto closed = measureInTray(desktop, bench, process, seconds);
    if (!closed) return 1;
    const qint64 pid = process.processId();
    if (x11Side) {
        ::kill(static_cast<pid_t>(pid), SIGTERM);
        process.waitForFinished(5000);
        std::printf("%s %ld\n", kX11SideResidentLabel, closed->period.after.rssKB);
        return 0;
    }

    bench.click("アプリを開く");
    if (!pump([&] { return desktop.shows(kAppTitle); }, 5000)) {
        std::fprintf(stderr, "the window did not open again\n");
        return 1;
    }
    desktop.focusProbe();
    pump([] { return false; }, 1000);
    measure("recording, window open", pid, seconds);

    ::kill(static_cast<pid_t>(pid), SIGTERM);
    process.waitForFinished(5000);
    std::printf("deliveries over HTTPS during the run: %zu POSTs\n", bench.uploads());

    // The baseline through the same steps: its window shown at launch and closed, an upload over HTTPS
    // with the window closed, then recording, measured as long as the app.
    QProcess baseline;
    if (!bench.launch(BRISKO_BASELINE_BINARY, baseline, desktop.qtEnvironment()) ||
        !pump([&] { return desktop.shows(kBaselineTitle); })) {
        std::fprintf(stderr, "the baseline did not show its tray item and window\n");
        return 1;
    }
    pump([] { return false; }, 2000);
    desktop.close(kBaselineTitle);
    desktop.focusProbe();
    const std::size_t uploadsBefore = bench.uploads();
    const auto baselineSamples = [&] {
        std::ifstream file(bench.home + "/data/baseline-samples.jsonl");
        return std::string(std::istreambuf_iterator<char>(file), {});
    };
    if (!pump([&] { return !desktop.shows(kBaselineTitle); }, 5000) || !bench.click("記録を停止") ||
        !pump([&] { return bench.uploads() > uploadsBefore; }, 30000) ||
        // On Wayland its samples name no window: any line is a sample.
        !(desktop.kind() == BenchDesktop::Kind::x11
              ? startRecording(bench, baselineSamples)
              : bench.click("記録を開始") && pump([&] { return !baselineSamples().empty(); }))) {
        std::fprintf(stderr, "the baseline did not close its window, upload over HTTPS and record\n");
        return 1;
    }
    pump([] { return false; }, 1000);
    const auto base =
        measure("baseline (Qt tray app with libcurl and OpenSSL, no code of ours), recording, window closed",
                baseline.processId(), seconds);
    baseline.kill();
    baseline.waitForFinished(5000);

    std::printf("\n%s, recording with the window closed:\n", desktop.name());
    const long beyondKB = compare(closed->resident, base.resident);
    printRatio("wake-ups and CPU", closed->period, base.period);
    // The wake-ups beyond the baseline's: the other threads' over the period, the main thread's between
    // the samples and at the median sample (a few odd samples, see below, move neither).
    const double samplesPerMinute = 60.0 / kSampleSeconds;
    const double beyondOthers = closed->otherThreadsPerMinute - base.otherThreadsPerMinute;
    const double beyondBetween = closed->betweenSamplesPerMinute() - base.betweenSamplesPerMinute();
    const double beyondAtSamples = (closed->medianPerSample() - base.medianPerSample()) * samplesPerMinute;
    const double beyondWakeups = beyondOthers + beyondBetween + beyondAtSamples;
    std::printf("wake-ups beyond the baseline's: %+.1f a minute on the other threads; on the main thread %+.1f between "
                "samples, %+.1f at the samples (the median sample's, %.0f a minute)\n",
                beyondOthers, beyondBetween, beyondAtSamples, samplesPerMinute);
    const bool met = beyondKB / 1024.0 <= kResidentGoalMiB && beyondWakeups <= kWakeupGoalPerMinute;
    std::printf("beyond the baseline: %+.1f MiB resident (goal at most %.0f), %+.1f wake-ups a minute (goal at most "
                "%.0f): %s\n",
                beyondKB / 1024.0, kResidentGoalMiB, beyondWakeups, kWakeupGoalPerMinute, met ? "met" : "NOT met");
    if (beyondKB / 1024.0 > kResidentGoalMiB) explainShares(closed->resident, base.resident);
    if (desktop.kind() == BenchDesktop::Kind::x11) {
        std::printf(
            "on X11 the main thread of either wakes for its samples alone: the timer, then the sample's questions\n"
            "to the X server (the active window and its process and class, the active window again and its\n"
            "title, the idle time: five round trips, the same for both). Each reply the thread waits for is a\n"
            "wake-up unless it came before the wait, and the X server writes a round trip's replies at once or\n"
            "one by one: from 1 to about 17 wake-ups a sample, for either, as timing and the machine's load fall\n"
            "(which a mean over a few samples cannot tell from a cost of the app's), hence the median sample\n");
    }
    if (desktop.kind() == BenchDesktop::Kind::sway) {
        std::printf(
            "on sway a sample trusts the compositor's account only once it has answered since (sway stops serving\n"
            "a connection, silently, after a title too long to send): the baseline makes that round trip as it\n"
            "samples, waiting on its main thread (one wake-up a sample); the app's main thread never waits, so its\n"
            "Wayland thread sends the check a second before each expected sample (two wake-ups a sample: one\n"
            "a sample, two a minute, more than the baseline)\n");
    }
    if (desktop.kind() == BenchDesktop::Kind::kwin) {
        std::printf(
            "on KWin the Wayland thread checks the compositor before each sample as on sway, and each sample\n"
            "also asks KWin over D-Bus whether it still runs the app's window script (so that a script another\n"
            "program unloaded is loaded again): the session bus's thread wakes for the question and its answer,\n"
            "two a sample, where the baseline, which has no script, asks nothing\n");
    }
    if (desktop.kind() != BenchDesktop::Kind::x11) compareWithX11(desktop, *closed, finishX11Side(x11SideRun, seconds));
    return 0;
}
