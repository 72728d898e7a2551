// The running app's benchmark support: the launch against local services and the readings from /proc.
#include "bench/AppBenchSupport.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVirtualObject>
#include <QDir>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>

#include "auth/Auth.hpp"
#include "auth/backend/AuthBackend.hpp"
#include "auth/providers/EzevarAuthProvider.hpp"
#include "core/App.hpp"
#include "core/Options.hpp"
#include "platform/base/Async.hpp"
#include "platform/desktop/CompositorFrames.hpp"
#include "platform/storage/FileKeychain.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"

namespace brisko::bench {

using brisko::testing::HttpTestServer;
using brisko::testing::IdentityService;
namespace platform = brisko::platform;

namespace {
// Reads the app's options from the plist in the source tree on every call; storeSignedInUser and
// identityOptions both use it, so the local identity service and the client agree on the API key.
std::shared_ptr<brisko::core::Options> appOptions() {
    return brisko::core::Options::initWithContentsOfFile(
        std::string(BRISKO_SOURCE_DIR "/resources/EzevarService-Info.plist"));
}

// Signs in with an Ezevar credential at the local identity service, as the app would, and leaves the
// user in the app's keychain file, where the app finds it at launch.
bool storeSignedInUser(const std::string& keychainFile, const IdentityService& identity) {
    ::setenv("BRISKO_KEYCHAIN", "memory", 1);
    // The app is configured in this process so that Auth::make has a default app; the user is then
    // kept through the FileKeychain built on keychainFile, which the client is given explicitly.
    brisko::core::App::configureWithOptions(appOptions());
    auto keychain = std::make_shared<platform::FileKeychain>(keychainFile);
    auto client = brisko::auth::Auth::make(brisko::core::App::defaultApp(),
                                           std::make_shared<brisko::auth::AuthKeychainStorageReal>(keychain),
                                           std::make_shared<brisko::auth::AuthBackend>(), {});
    // Fails when no client could be made or when it cannot be pointed at the local identity
    // service on its port.
    if (!client || !client->useEmulator("127.0.0.1", identity.port())) return false;
    const auto now = identity.now();
    // An unsigned token whose claims name the bench account, issued at the identity service's
    // now() and expiring an hour later (exp = iat + 3600).
    const auto idToken = IdentityService::unsignedJWT({{"iss", "https://accounts.ezevar.com"},
                                                       {"sub", "bench-account"},
                                                       {"email", "bench-account@example.com"},
                                                       {"iat", now},
                                                       {"exp", now + 3600}});
    // The sign-in is run through platform::runOnMainLoop; it counts as done only when the result
    // exists and holds a user.
    auto result =
        platform::runOnMainLoop(client->signIn(brisko::auth::EzevarAuthProvider::credential(idToken, "ezevar-access")));
    return result && result->user();
}

// The system's certificate authorities and the test CA in one file: the app trusts the local server
// while loading the whole store, as it does in use.
std::string trustedCAFile(const std::string& home) {
    const std::string path = home + "/trusted-cas.pem";
    std::ofstream out(path);
    // The newline after each source keeps the last certificate of one file and the first of the
    // next on separate lines.
    for (const char* source : {"/etc/ssl/certs/ca-certificates.crt", HttpTestServer::caCertificatePath().c_str()}) {
        std::ifstream in(source);
        out << in.rdbuf() << "\n";
    }
    return path;
}

IdentityService::Options identityOptions() {
    IdentityService::Options options;
    // The local identity service gets the same API key the app reads from its plist, or the empty
    // text when the plist has none.
    options.apiKey = appOptions()->APIKey().value_or("");
    return options;
}
}  // namespace

// Walks /proc/<pid>/smaps: each header line opens a new mapping, and the Rss and Anonymous lines
// after it fill that mapping's sizes in kB.
std::vector<Mapping> mappingsOf(qint64 pid) {
    std::vector<Mapping> mappings;
    std::ifstream smaps("/proc/" + std::to_string(pid) + "/smaps");
    for (std::string l; std::getline(smaps, l);) {
        const auto space = l.find(' ');
        // Header lines start with an address range such as "7f12a000-7f12b000", so a '-' comes
        // before the first blank; attribute lines such as "Rss:  12 kB" have no '-' there.
        if (space != std::string::npos && l.find('-') < space) {  // a mapping's header line
            std::istringstream fields(l);
            std::string range, perms, offset, device, inode, path;
            // An anonymous mapping has no sixth field, so its extraction fails and path stays the
            // empty text.
            fields >> range >> perms >> offset >> device >> inode >> path;
            mappings.push_back({path});
        } else if (!mappings.empty() && l.rfind("Rss:", 0) == 0) {
            // std::stol skips the leading blanks and stops at " kB", so "Rss:     1024 kB" gives
            // 1024; lines before any header are ignored by the emptiness check.
            mappings.back().residentKB = std::stol(l.substr(4));
        } else if (!mappings.empty() && l.rfind("Anonymous:", 0) == 0) {
            mappings.back().writtenKB = std::stol(l.substr(10));
        }
    }
    return mappings;
}

// Takes one snapshot of the process: CPU time from stat, memory from status and smaps_rollup, and
// per thread its name, context switches and CPU time, each thread keyed by its ID under task/.
Usage usageOf(qint64 pid) {
    Usage u;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name in parentheses may itself hold blanks or ')', so parsing starts two
    // characters after the last ')', at field 3 (the state).
    std::istringstream fields(line.substr(line.rfind(')') + 2));
    std::string skip;
    long utime = 0, stime = 0;
    // Skips fields 3 to 13, so the next two reads are utime (field 14) and stime (field 15), both
    // in clock ticks.
    for (int i = 3; i <= 13; ++i) fields >> skip;
    fields >> utime >> stime;
    // Ticks become seconds through the system's tick rate: 250 utime and 50 stime ticks at 100
    // ticks a second give 3.0 s.
    u.cpuSeconds = static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(status, l);) {
        // Each prefix is cut by its own length ("VmRSS:" is 6 characters, "RssAnon:" and
        // "RssFile:" are 8) before std::stol reads the kB value.
        if (l.rfind("VmRSS:", 0) == 0) u.rssKB = std::stol(l.substr(6));
        if (l.rfind("RssAnon:", 0) == 0) u.anonKB = std::stol(l.substr(8));
        if (l.rfind("RssFile:", 0) == 0) u.fileKB = std::stol(l.substr(8));
    }
    std::ifstream rollup("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string l; std::getline(rollup, l);) {
        if (l.rfind("Pss:", 0) == 0) u.pssKB = std::stol(l.substr(4));
        // "Private_Clean:" and "Private_Dirty:" are both 14 characters long, so one cut serves
        // both, and their sum is the private memory.
        if (l.rfind("Private_Clean:", 0) == 0 || l.rfind("Private_Dirty:", 0) == 0)
            u.privateKB += std::stol(l.substr(14));
    }
    // The directory names under task/ are thread IDs; the main thread's ID equals the pid, which
    // wakeupsPerMinuteByThread relies on.
    QDir tasks(QString::fromStdString("/proc/" + std::to_string(pid) + "/task"));
    for (const auto& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        std::ifstream ts("/proc/" + std::to_string(pid) + "/task/" + task.toStdString() + "/status");
        std::ifstream comm("/proc/" + std::to_string(pid) + "/task/" + task.toStdString() + "/comm");
        // The comm file holds the thread's name; operator[] creates the entry even when the file
        // cannot be read, so every listed thread has a name.
        std::getline(comm, u.threadNames[task.toStdString()]);
        for (std::string l; std::getline(ts, l);) {
            if (l.rfind("voluntary_ctxt_switches:", 0) == 0)
                u.wakeupsByThread[task.toStdString()] = std::stol(l.substr(24));
            if (l.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                u.preemptionsByThread[task.toStdString()] = std::stol(l.substr(27));
        }
        // Time on the CPU in nanoseconds, where /proc/<pid>/stat counts 10 ms ticks.
        std::ifstream schedstat("/proc/" + std::to_string(pid) + "/task/" + task.toStdString() + "/schedstat");
        double ns = 0;
        // The first number in schedstat is the time on the CPU in nanoseconds; when it cannot be
        // read the thread gets no entry and adds nothing to Period::cpuSeconds.
        if (schedstat >> ns) u.threadCPUSeconds[task.toStdString()] = ns / 1e9;
    }
    return u;
}

double Period::cpuSeconds() const {
    // Summed over the threads that lived through the period (and those started in it), in nanoseconds.
    double total = 0;
    // A thread missing from before counts with all of its time; one that ended during the period
    // is missing from after and counts not at all. Before {100: 1.5}, after {100: 2.0, 105: 0.3}
    // gives 0.5 + 0.3 = 0.8 s.
    for (const auto& [thread, seconds] : after.threadCPUSeconds) {
        auto it = before.threadCPUSeconds.find(thread);
        total += seconds - (it == before.threadCPUSeconds.end() ? 0 : it->second);
    }
    return total;
}

namespace {
// What the threads counted over a period (those that lived through it and those started in it).
long countedOver(const std::map<std::string, long>& before, const std::map<std::string, long>& after) {
    // Same rule as Period::cpuSeconds: before {100: 40}, after {100: 55, 107: 5} gives 15 + 5 =
    // 20.
    long total = 0;
    for (const auto& [thread, count] : after) {
        auto it = before.find(thread);
        total += count - (it == before.end() ? 0 : it->second);
    }
    return total;
}
}  // namespace

long Period::wakeups() const {
    // Voluntary switches: the thread gave up the CPU to wait and later woke again.
    return countedOver(before.wakeupsByThread, after.wakeupsByThread);
}

long Period::preemptions() const {
    // Involuntary switches: the scheduler took the CPU from a runnable thread, which depends more
    // on the machine's other load than on the app.
    return countedOver(before.preemptionsByThread, after.preemptionsByThread);
}

// Rates are grouped by name: the thread whose ID is the pid is "main", other threads named like it
// are "pool", and the rest keep their own names, so several threads of one name add up.
std::map<std::string, double> Period::wakeupsPerMinuteByThread(qint64 pid) const {
    std::map<std::string, double> byName;
    for (const auto& [thread, count] : after.wakeupsByThread) {
        auto it = before.wakeupsByThread.find(thread);
        const long delta = count - (it == before.wakeupsByThread.end() ? 0 : it->second);
        // Threads nobody named carry the process's name: the dispatch pool's workers.
        const std::string& name = after.threadNames.at(thread);
        const bool isMain = thread == std::to_string(pid);
        const bool isPool = !isMain && name == after.threadNames.at(std::to_string(pid));
        // A delta of 30 wake-ups over a 10 s period is 30 × 60 / 10 = 180 a minute.
        byName[isMain ? "main" : isPool ? "pool" : name] += static_cast<double>(delta) * 60.0 / seconds;
    }
    return byName;
}

bool pump(const std::function<bool()>& done, int timeoutMs) {
    // Keeps the Qt event loop running until done() holds or the timeout passes, and returns what
    // processEventsUntil reports.
    return brisko::test::processEventsUntil(done, std::chrono::milliseconds(timeoutMs));
}

Period measureFor(qint64 pid, int seconds) {
    Period period{.before = usageOf(pid), .seconds = seconds};
    // The predicate never holds, so the pump runs for the full period and the app is measured
    // while this process keeps serving its events.
    pump([] { return false; }, seconds * 1000);
    period.after = usageOf(pid);
    return period;
}

namespace {
// The main thread's wake-ups and those of all other threads together, from /proc.
std::pair<long, long> wakeupsOfThreads(qint64 pid) {
    // A process that is gone makes the directory iterator fail quietly through ec, and the result
    // is {0, 0}.
    long main = 0, others = 0;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
        std::ifstream status(task.path() / "status");
        for (std::string l; std::getline(status, l);) {
            if (l.rfind("voluntary_ctxt_switches:", 0) != 0) continue;
            (task.path().filename() == std::to_string(pid) ? main : others) += std::stol(l.substr(24));
        }
    }
    return {main, others};
}
}  // namespace

// Samples every 100 ms how often the main thread woke, and whether any other thread woke, then
// splits the main thread's wake-ups into those near the other threads' activity and those between.
MainThreadWakeups watchMainThread(qint64 pid, int seconds) {
    constexpr auto kTick = std::chrono::milliseconds(100);
    constexpr long kNearTicks = 10;  // a second
    std::vector<long> mainByTick;
    std::vector<bool> othersWoke;
    auto last = wakeupsOfThreads(pid);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // Ticks follow a fixed schedule from the start, so time spent pumping does not push later
    // ticks back; a wait already overdue is clamped to 0 ms. Five seconds give 50 ticks.
    for (auto next = std::chrono::steady_clock::now() + kTick; next <= end; next += kTick) {
        pump([] { return false; },
             static_cast<int>(std::max<std::int64_t>(
                 0, std::chrono::duration_cast<std::chrono::milliseconds>(next - std::chrono::steady_clock::now())
                        .count())));
        const auto now = wakeupsOfThreads(pid);
        mainByTick.push_back(now.first - last.first);
        // Only whether the other threads woke counts, not how often.
        othersWoke.push_back(now.second > last.second);
        last = now;
    }
    // A sample: a run of ticks where other threads woke, give or take a second.
    MainThreadWakeups wakeups;
    // Each tick where others woke either continues the sample the previous tick already belongs to
    // or opens a new one, then claims the unclaimed ticks within 10 on either side. Others waking
    // at ticks 20 and 25 give one sample covering 10 to 35; a later wake at tick 50 finds tick 49
    // unclaimed and opens sample 1 over 40 to 60.
    const long ticks = static_cast<long>(mainByTick.size());
    std::vector<long> sampleOf(mainByTick.size(), -1);
    for (long t = 0; t < ticks; ++t) {
        if (!othersWoke[static_cast<std::size_t>(t)]) continue;
        const bool continues = t > 0 && sampleOf[static_cast<std::size_t>(t - 1)] >= 0;
        if (!continues) wakeups.atSamples.push_back(0);
        for (long n = std::max(0L, t - kNearTicks); n <= std::min(ticks - 1, t + kNearTicks); ++n) {
            if (sampleOf[static_cast<std::size_t>(n)] < 0)
                sampleOf[static_cast<std::size_t>(n)] = static_cast<long>(wakeups.atSamples.size()) - 1;
        }
    }
    // Each tick's main-thread wake-ups go to its sample, or to betweenSamples when no sample
    // claimed it.
    for (long t = 0; t < ticks; ++t) {
        const long s = sampleOf[static_cast<std::size_t>(t)];
        (s >= 0 ? wakeups.atSamples[static_cast<std::size_t>(s)] : wakeups.betweenSamples) +=
            mainByTick[static_cast<std::size_t>(t)];
    }
    return wakeups;
}

// Prints the after snapshot's memory in MiB (kB / 1024), the period's CPU and wake-up rate, the
// preemptions scaled to a minute, and the per-thread rates.
void printPeriod(const char* phase, qint64 pid, const Period& period) {
    const Usage& after = period.after;
    std::printf(
        "%s: RSS %.1f MiB (anonymous %.1f MiB, files and libraries %.1f MiB), CPU %.3f s over %d s, %.0f wakeups/min\n",
        phase, after.rssKB / 1024.0, after.anonKB / 1024.0, after.fileKB / 1024.0, period.cpuSeconds(), period.seconds,
        period.wakeupsPerMinute());
    std::printf("  PSS %.1f MiB, private %.1f MiB, %zu threads, preempted %.0f times a minute (the machine's load)\n",
                after.pssKB / 1024.0, after.privateKB / 1024.0, after.threadNames.size(),
                static_cast<double>(period.preemptions()) * 60.0 / period.seconds);
    std::printf("  wakeups/min by thread:");
    for (const auto& [name, rate] : period.wakeupsPerMinuteByThread(pid)) std::printf(" %s %.1f;", name.c_str(), rate);
    std::printf("\n");
}

void printRatio(const char* phase, const Period& app, const Period& baseline) {
    // The baseline's CPU is scaled to the app's period length before the ratio: 0.2 s over 10 s
    // becomes 0.6 s for a 30 s app period, so 0.9 s of app CPU reads 1.50x. The 1e-9 floor keeps a
    // zero baseline from dividing by zero.
    const double cpu = app.cpuSeconds() / std::max(baseline.cpuSeconds() * app.seconds / baseline.seconds, 1e-9);
    const double wakeups = app.wakeupsPerMinute() / std::max(baseline.wakeupsPerMinute(), 1e-9);
    std::printf("%s: the app %.3f s CPU and %.0f wakeups/min per %d s, the baseline %.3f s and %.0f: %.2fx the CPU, "
                "%.2fx the wakeups (%+.1f a minute)\n",
                phase, app.cpuSeconds(), app.wakeupsPerMinute(), app.seconds,
                baseline.cpuSeconds() * app.seconds / baseline.seconds, baseline.wakeupsPerMinute(), cpu, wakeups,
                app.wakeupsPerMinute() - baseline.wakeupsPerMinute());
}

xcb_window_t shownWindow(const std::string& title) {
    // xdotool prints the IDs of visible windows whose name matches the anchored pattern; only the
    // first is read.
    std::FILE* out = ::popen(("xdotool search --onlyvisible --name '^" + title + "$' 2>/dev/null").c_str(), "r");
    if (!out) return 0;
    unsigned long id = 0;
    // No match, or a failed xdotool, yields window 0.
    if (std::fscanf(out, "%lu", &id) != 1) id = 0;
    ::pclose(out);
    return static_cast<xcb_window_t>(id);
}

void closeWindow(xcb_window_t window) {
    // Opens its own connection to the display named by the environment; when that fails nothing is
    // sent.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) {
        xcb_disconnect(c);
        return;
    }
    static constexpr char kName[] = "_NET_CLOSE_WINDOW";
    auto* atom = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, sizeof(kName) - 1, kName), nullptr);
    if (atom) {
        xcb_client_message_event_t event{};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = window;
        event.type = atom->atom;
        event.data.data32[0] = XCB_CURRENT_TIME;
        event.data.data32[1] = 2;  // sent on the user's behalf, as pagers and taskbars do
        // Per the EWMH convention, a close request goes to the root window with the substructure
        // masks so that the window manager receives it, not the client.
        const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
        // Checked, so the server has taken the message before the connection goes.
        std::free(xcb_request_check(
            c, xcb_send_event_checked(c, 0, root,
                                      XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                                      reinterpret_cast<const char*>(&event))));
        // The atom reply is allocated by XCB and freed here once its value has been copied into
        // the event.
        std::free(atom);
    }
    xcb_disconnect(c);
}
namespace {
// The probe's identity: kProbeAppID is its app ID on Wayland and the class in
// probeWindowProperties, and the title is what shows() and close() look for.
constexpr const char* kProbeAppID = "BenchProbe";
constexpr const char* kProbeTitle = "作業中のウィンドウ";
// GNOME Shell shows a window within this much of its launch.
constexpr auto kGnomeShellShowTime = std::chrono::seconds(3);

// A variable counts only when set and not empty. Without WAYLAND_DISPLAY the session is X11; sway
// is checked before KDE, and any other Wayland session is taken as GNOME Shell.
BenchDesktop::Kind desktopOfEnvironment() {
    const auto has = [](const char* name) { return std::getenv(name) && *std::getenv(name); };
    if (!has("WAYLAND_DISPLAY")) return BenchDesktop::Kind::x11;
    if (has("SWAYSOCK")) return BenchDesktop::Kind::sway;
    if (has("XDG_CURRENT_DESKTOP") && std::string_view(std::getenv("XDG_CURRENT_DESKTOP")) == "KDE")
        return BenchDesktop::Kind::kwin;
    return BenchDesktop::Kind::gnomeShell;
}

// swaymsg's answer to a command, or its tree as JSON text.
std::string swaymsg(const std::string& arguments) {
    std::string out;
    // Reads all of swaymsg's output in 4 KiB chunks; its errors are discarded, and a failed popen
    // gives the empty text.
    if (std::FILE* pipe = ::popen(("swaymsg " + arguments + " 2>/dev/null").c_str(), "r")) {
        char chunk[4096];
        for (std::size_t n; (n = std::fread(chunk, 1, sizeof chunk, pipe)) > 0;) out.append(chunk, n);
        ::pclose(pipe);
    }
    return out;
}

// Whether sway's tree holds a visible window of that title.
bool swayShows(const nlohmann::json& node, const std::string& title) {
    // Depth-first over tiled and floating children; the title must match exactly and the node must
    // be visible, a missing key counting as no match.
    if (node.value("name", std::string()) == title && node.value("visible", false)) return true;
    for (const char* children : {"nodes", "floating_nodes"}) {
        if (!node.contains(children)) continue;
        for (const auto& child : node[children]) {
            if (swayShows(child, title)) return true;
        }
    }
    return false;
}

// A title as a sway criterion matches it: the whole of it, its regular-expression characters escaped.
std::string swayTitleCriterion(const std::string& title) {
    std::string escaped;
    for (char c : title) {
        // Escapes the regular-expression characters and the double quote that closes the
        // criterion: "a.b (1)" becomes [title="^a\.b \(1\)$"].
        if (std::strchr("\\^$.|?*+()[]{}\"", c)) escaped += '\\';
        escaped += c;
    }
    return "[title=\"^" + escaped + "$\"]";
}

// A JavaScript string literal of the text.
std::string scriptString(const std::string& text) {
    // A JSON string is a valid JavaScript string literal, quotes and escapes included: he said
    // "hi" becomes "he said \"hi\"".
    return nlohmann::json(text).dump();
}
}  // namespace

// Scripts run in KWin (loaded from a file over D-Bus) that report to this object on the session bus. KWin
// 5.27 may give a newly loaded script the number of one still loaded: each script gets a fresh plugin name
// and reports when done, and one that does not report is loaded again under another name.
class KWinScripts : public QDBusVirtualObject {
public:
    // The path and interface appear in each script's callDBus, so they must match where the object
    // is registered and what handleMessage expects.
    static constexpr const char* kPath = "/BriskoBenchScripts";
    static constexpr const char* kInterface = "com.brisko.desktop.BenchScripts";

    // Registering a virtual object routes every call to kPath on the session bus to handleMessage.
    KWinScripts() { QDBusConnection::sessionBus().registerVirtualObject(QString::fromUtf8(kPath), this); }
    // Unloads every name ever loaded, including those whose run failed, so no script of this
    // process stays in KWin.
    ~KWinScripts() override {
        QDBusConnection::sessionBus().unregisterObject(QString::fromUtf8(kPath));
        for (const auto& name : loaded_) scripting("unloadScript", {QString::fromStdString(name)});
    }

    // Runs the script text, whose value (`result`, a string) comes back; empty when KWin ran none of it.
    std::string run(const std::string& body) {
        // The appended statement reports `result` back to this process's unique bus name with the
        // Done method.
        const std::string report = "callDBus(" +
                                   scriptString(QDBusConnection::sessionBus().baseService().toStdString()) + ", \"" +
                                   kPath + "\", \"" + kInterface + "\", \"Done\", String(result));\n";
        // Up to five tries; each loads the script under a new name and waits 3 s for a Done call
        // beyond those counted before it.
        for (int attempt = 0; attempt < 5; ++attempt) {
            const int before = calls_;
            if (!load("let result = \"\";\n" + body + "\n" + report)) continue;
            // Only a rise of calls_ counts, so a report from an earlier try arriving late still
            // ends the wait; lastText_ is read under the lock the handler writes it under.
            if (pump([&] { return calls_ > before; }, 3000)) {
                std::lock_guard lock(mutex_);
                return lastText_;
            }
        }
        return {};
    }

    // QtDBus may call it on its own thread.
    bool handleMessage(const QDBusMessage& message, const QDBusConnection&) override {
        // Other members are left unhandled by returning false.
        if (message.member() != QStringLiteral("Done")) return false;
        {
            std::lock_guard lock(mutex_);
            lastText_ =
                message.arguments().isEmpty() ? std::string() : message.arguments().first().toString().toStdString();
        }
        // The counter rises only after the text is stored, so a waiter that sees the new count
        // finds the matching text.
        ++calls_;
        return true;
    }
    // The object offers no introspection data.
    QString introspect(const QString&) const override { return {}; }

private:
    // A blocking call to KWin's scripting interface, waiting at most 5 s for the reply.
    static QDBusMessage scripting(const char* method, const QVariantList& arguments) {
        auto call = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"),
                                                   QStringLiteral("org.kde.kwin.Scripting"), QString::fromUtf8(method));
        call.setArguments(arguments);
        return QDBusConnection::sessionBus().call(call, QDBus::Block, 5000);
    }

    bool load(const std::string& source) {
        // KWin may run as another user: the folder and the file are readable to all.
        const std::string name = "brisko-bench-" + std::to_string(::getpid()) + "-" + std::to_string(loaded_.size());
        const std::string path = folder_.path().string() + "/" + name + ".js";
        ::chmod(folder_.path().c_str(), 0755);
        std::ofstream(path) << source;
        ::chmod(path.c_str(), 0644);
        const auto answer = scripting("loadScript", {QString::fromStdString(path), QString::fromStdString(name)});
        // The name is recorded before the answer is checked, so the destructor unloads it even
        // when loading or running failed.
        loaded_.push_back(name);
        if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty()) return false;
        const int id = answer.arguments().first().toInt();
        // The script's object is looked for under both paths; the first whose run call gets a
        // reply counts as started.
        for (const QString& object : {QStringLiteral("/Scripting/Script%1").arg(id), QStringLiteral("/%1").arg(id)}) {
            auto run = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), object,
                                                      QStringLiteral("org.kde.kwin.Script"), QStringLiteral("run"));
            if (QDBusConnection::sessionBus().call(run, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage)
                return true;
        }
        return false;
    }

    // Holds the script files; load() writes each one here.
    brisko::test::TemporaryFolder folder_;
    std::vector<std::string> loaded_;
    // Atomic because handleMessage may run on QtDBus's thread while run() polls it.
    std::atomic<int> calls_{0};
    // Guards lastText_ between handleMessage and run().
    std::mutex mutex_;
    std::string lastText_;
};

namespace {
// The KWin script statement that lists the windows as `windows`.
constexpr const char* kKWinWindows =
    "const windows = workspace.windowList ? workspace.windowList() : workspace.clientList();\n";
}  // namespace

// Only a KWin session gets the script object; every use of kwin_ below is guarded by kind_ being
// KWin.
BenchDesktop::BenchDesktop() : kind_(desktopOfEnvironment()) {
    if (kind_ == Kind::kwin) kwin_ = std::make_unique<KWinScripts>();
}

BenchDesktop::~BenchDesktop() = default;

const char* BenchDesktop::name() const {
    switch (kind_) {
    case Kind::x11:
        return "X11";
    case Kind::sway:
        return "sway";
    case Kind::kwin:
        return "KWin";
    case Kind::gnomeShell:
        return "GNOME Shell";
    }
    // Reached only for a value outside the enumeration.
    return "X11";
}

void BenchDesktop::openProbe() {
    // On X11 the probe is a window of this process; elsewhere it is a child process.
    if (kind_ == Kind::x11) {
        x11Probe_ = std::make_unique<brisko::test::X11TestWindow>(probeWindowProperties());
    } else if (kind_ == Kind::kwin) {
        // foot cannot run on kwin_wayland --virtual: a window of Qt's.
        probe_ = std::make_unique<brisko::test::ChildProcess>(
            std::vector<std::string>{BRISKO_QT_TEST_WINDOW, kProbeAppID, kProbeTitle});
        // Waits up to 10 s for the probe to show before focusing it.
        pump([this] { return shows(kProbeTitle); }, 10000);
    } else {
        // foot runs a sleep so that the terminal window stays open for the whole benchmark.
        probe_ = std::make_unique<brisko::test::ChildProcess>(std::vector<std::string>{
            "foot", std::string("--app-id=") + kProbeAppID, std::string("--title=") + kProbeTitle,
            "--window-size-pixels=320x120", "--log-level=error", "sh", "-c", "sleep 100000"});
        pump([this] { return shows(kProbeTitle); }, 10000);
    }
    focusProbe();
}

void BenchDesktop::focusProbe() {
    if (x11Probe_) x11Probe_->activate();
    // The probe is picked by its app ID, not its title.
    if (kind_ == Kind::sway) swaymsg(std::string("-q '[app_id=\"") + kProbeAppID + "\"] focus'");
    if (kind_ == Kind::kwin) {
        // Matches the probe by desktop file name or resource class; when workspace.windowList
        // exists the active window is set through activeWindow, otherwise through activeClient.
        kwin_->run(std::string(kKWinWindows) +
                   "for (const w of windows) {\n  if (String(w.desktopFileName) === " + scriptString(kProbeAppID) +
                   " || String(w.resourceClass) === " + scriptString(std::string("benchprobe")) +
                   ") { if (workspace.windowList) workspace.activeWindow = w; else workspace.activeClient = w; }\n}");
    }
}

bool BenchDesktop::shows(const std::string& title) {
    switch (kind_) {
    case Kind::x11:
        return shownWindow(title) != 0;
    case Kind::sway: {
        auto tree = nlohmann::json::parse(swaymsg("-t get_tree"), nullptr, false);
        return !tree.is_discarded() && swayShows(tree, title);
    }
    case Kind::kwin:
        return kwin_->run(std::string(kKWinWindows) + "result = windows.some(w => String(w.caption) === " +
                          scriptString(title) + " && !w.minimized) ? \"yes\" : \"no\";") == "yes";
    case Kind::gnomeShell: {
        // GNOME Shell is not asked: try_emplace keeps the time of the first ask, and the title
        // counts as shown once kGnomeShellShowTime has passed since then.
        const auto first = firstAsked_.try_emplace(title, std::chrono::steady_clock::now()).first->second;
        return std::chrono::steady_clock::now() - first >= kGnomeShellShowTime;
    }
    }
    return false;
}

void BenchDesktop::close(const std::string& title) {
    // When xdotool finds nothing, the close request goes to window 0.
    if (kind_ == Kind::x11) closeWindow(shownWindow(title));
    if (kind_ == Kind::sway) swaymsg("-q '" + swayTitleCriterion(title) + " kill'");
    if (kind_ == Kind::kwin) {
        kwin_->run(std::string(kKWinWindows) + "for (const w of windows) {\n  if (String(w.caption) === " +
                   scriptString(title) + ") w.closeWindow();\n}");
    }
    // Forgetting the first ask restarts the GNOME Shell timer when the title is asked for again.
    firstAsked_.erase(title);
}

std::vector<std::pair<std::string, std::string>> BenchDesktop::qtEnvironment() const {
    // The app lets Qt run it as a native Wayland client in a Wayland session, without frames of Qt's own
    // where the compositor draws them (asked with the app's app_id, as the app asks); a plain Qt program is
    // told.
    if (kind_ == Kind::x11) return {};
    // Asks, for up to 2 s, whether the compositor draws frames for the app's app ID.
    if (brisko::platform::compositorDrawsWindowFrames("brisko-desktop", std::chrono::seconds(2)))
        return {{"QT_QPA_PLATFORM", "wayland"}, {"QT_WAYLAND_DISABLE_WINDOWDECORATION", "1"}};
    return {{"QT_QPA_PLATFORM", "wayland"}};
}

SignedInApp::SignedInApp() : identity(identityOptions()) {
    // The local server answers both the ingest POST and any method on the pairing path with 200
    // {"ok":true}.
    server.on("POST", kIngestPath, HttpTestServer::json(200, R"({"ok":true})"));
    server.on("*", kPairingPath, HttpTestServer::json(200, R"({"ok":true})"));
    char homeTemplate[] = "/tmp/brisko-bench-XXXXXX";
    // mkdtemp replaces the XXXXXX in place with a unique suffix and creates the folder.
    home = ::mkdtemp(homeTemplate);
    // It is the app's runtime folder too: KWin (another user when the benchmark runs as root) passes
    // through it to the app's copy of its window script.
    ::chmod(home.c_str(), 0711);
}

SignedInApp::~SignedInApp() {
    std::error_code ec;
    // Errors are ignored, so a folder already gone does not stop the destructor.
    std::filesystem::remove_all(home, ec);
}

bool SignedInApp::prepare() {
    // launch() waits on this watcher for the app's tray item, so it must be running before any
    // launch.
    if (!watcher.start()) {
        std::fprintf(stderr, "needs a session bus of its own: dbus-run-session -- ...\n");
        return false;
    }
    std::filesystem::create_directories(home + "/data/brisko-desktop");
    // The keychain path matches XDG_DATA_HOME set below (home/data), so the app finds the stored
    // user.
    if (!storeSignedInUser(home + "/data/brisko-desktop/keychain-items.plist", identity)) {
        std::fprintf(stderr, "could not sign the bench account in at the local identity service\n");
        return false;
    }
    environment = QProcessEnvironment::systemEnvironment();
    // The app gets a runtime folder of its own: a compositor named within the session's goes by its path.
    const QString display = environment.value(QStringLiteral("WAYLAND_DISPLAY"));
    const QString runtime = environment.value(QStringLiteral("XDG_RUNTIME_DIR"));
    // Run before XDG_RUNTIME_DIR is replaced below: "wayland-1" with runtime /run/user/1000
    // becomes "/run/user/1000/wayland-1", still reachable from the app's own runtime folder.
    if (!display.isEmpty() && !display.startsWith(QLatin1Char('/')) && !runtime.isEmpty())
        environment.insert(QStringLiteral("WAYLAND_DISPLAY"), runtime + QLatin1Char('/') + display);
    // Each entry overrides the system environment; SSL_CERT_FILE makes the app trust the local
    // server's test CA.
    for (auto [key, value] : {std::pair{"HOME", home},
                              {"XDG_DATA_HOME", home + "/data"},
                              {"XDG_CONFIG_HOME", home + "/config"},
                              {"XDG_CACHE_HOME", home + "/cache"},
                              {"XDG_RUNTIME_DIR", home},
                              {"BRISKO_KEYCHAIN", std::string("file")},
                              {"BRISKO_SERVICE_URL", server.baseURL()},
                              {"BRISKO_IDENTITY_EMULATOR_HOST", identity.emulatorHostAndPort()},
                              {"SSL_CERT_FILE", trustedCAFile(home)},
                              {"BRISKO_RESOURCES_DIR", std::string(BRISKO_SOURCE_DIR "/resources")}}) {
        environment.insert(QString::fromUtf8(key), QString::fromStdString(value));
    }
    // Removed so that only qtEnvironment(), through launch()'s extras, chooses Qt's platform.
    environment.remove(QStringLiteral("QT_QPA_PLATFORM"));
    return true;
}

bool SignedInApp::launch(const char* binary, QProcess& process,
                         const std::vector<std::pair<std::string, std::string>>& extraEnvironment) {
    // Extra entries are inserted last and override the prepared environment.
    QProcessEnvironment env = environment;
    for (const auto& [key, value] : extraEnvironment)
        env.insert(QString::fromStdString(key), QString::fromStdString(value));
    // Clears what the watcher has seen, so the wait below is for this process's item, not one left
    // by an earlier launch.
    watcher.forget();
    process.setProcessEnvironment(env);
    process.start(QString::fromUtf8(binary), {});
    // Up to 5 s to start, then the pump's default wait for a registered tray item, then up to 5 s
    // for its menu; on failure the last 4000 bytes of the app's error output are printed.
    if (!process.waitForStarted(5000) || !pump([&] { return !watcher.RegisteredStatusNotifierItems().isEmpty(); }) ||
        !pump([&] { return watcher.menu().has_value(); }, 5000)) {
        std::fprintf(stderr, "%s did not show its tray item; its output:\n%s\n", binary,
                     process.readAllStandardError().right(4000).constData());
        return false;
    }
    return true;
}

std::string SignedInApp::bufferText() const {
    // The app's buffered activity samples, or the empty text when the file does not exist.
    std::ifstream buffer(home + "/data/brisko-desktop/activity-buffer.jsonl");
    std::stringstream text;
    text << buffer.rdbuf();
    return text.str();
}

void SignedInApp::fail(const char* what, QProcess& app) const {
    // Prints the reason, the buffered samples and the last 4000 bytes of the app's error output.
    std::fprintf(stderr, "%s\nthe samples:\n%s\nthe app's output:\n%s\n", what, bufferText().c_str(),
                 app.readAllStandardError().right(4000).constData());
}

brisko::test::X11TestWindow::Properties probeWindowProperties() {
    // The same title as kProbeTitle and the class kProbeAppID, with this process's pid, since the
    // X11 probe window belongs to this process.
    return {.wmClass = std::make_pair(std::string("bench"), std::string("BenchProbe")),
            .netWmName = std::string("作業中のウィンドウ"),
            .pid = static_cast<std::uint32_t>(::getpid())};
}

}  // namespace brisko::bench
