// KWin test helpers over org.kde.KWin /Scripting and KWin's process.
#include "tests/platform/desktop/kde/KWinTestSupport.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <iterator>
#include <sstream>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <doctest/doctest.h>

namespace brisko::test {

namespace {
// Sends the call to KWin's scripting interface and blocks for up to 5000 ms. The reply is returned
// as is, and it may be an error message, so each caller checks its type or its arguments itself.
QDBusMessage scripting(const char* method, const QVariantList& args) {
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"),
                                                  QStringLiteral("org.kde.kwin.Scripting"), QString::fromUtf8(method));
    message.setArguments(args);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
}

// Asks the bus daemon about the connection that owns the name, here KWin's user or process ID. The
// result is empty when the reply is an error or carries no argument, and the first argument is
// read as an unsigned number.
std::optional<std::uint32_t> busDaemonAbout(const char* method, const QString& name) {
    auto message =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QString::fromUtf8(method));
    message.setArguments({name});
    auto reply = QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return reply.arguments().first().toUInt();
}

// Pings KWin through the standard Peer interface with a one-second timeout. A name nobody owns
// yet, or a KWin that does not reply in time, counts as not answering.
bool kwinAnswers() {
    auto ping = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"),
                                               QStringLiteral("org.freedesktop.DBus.Peer"), QStringLiteral("Ping"));
    return QDBusConnection::sessionBus().call(ping, QDBus::Block, 1000).type() == QDBusMessage::ReplyMessage;
}

// The NUL-separated strings of a /proc file.
std::vector<std::string> procStrings(pid_t pid, const char* file) {
    // Opened in binary mode so the NUL separators reach the splitting below unchanged. An
    // unreadable file yields an empty vector.
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file, std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> strings;
    std::istringstream parts(all);
    // Each NUL ends one string, so a trailing NUL adds no empty string at the end.
    for (std::string part; std::getline(parts, part, '\0');) strings.push_back(part);
    return strings;
}

// The fields of /proc/<pid>/stat after the command's name: the state first, then the parent.
std::vector<std::string> statusFields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // Searched from the right because the command's name in parentheses may itself contain spaces
    // or ')'. For example, "1234 (kw in) S 1 ..." gives the fields "S", "1", and so on.
    const auto name = line.rfind(')');
    std::vector<std::string> fields;
    // A missing or unreadable stat file yields no fields.
    if (name == std::string::npos) return fields;
    std::istringstream rest(line.substr(name + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

bool processIsGone(pid_t pid) {
    // KWin is not our child: until its parent reaps it, an ended KWin stays a zombie.
    const auto fields = statusFields(pid);
    // No fields means the process has left /proc altogether.
    return fields.empty() || fields.front() == "Z";
}

// The lock file of the Wayland socket KWin was started with (--socket NAME in XDG_RUNTIME_DIR).
std::optional<std::filesystem::path> socketLock(const std::vector<std::string>& argv,
                                                const std::vector<std::string>& environment) {
    const auto socket = std::find(argv.begin(), argv.end(), "--socket");
    const auto runtime = std::find_if(environment.begin(), environment.end(),
                                      [](const std::string& e) { return e.starts_with("XDG_RUNTIME_DIR="); });
    // For example, "--socket wayland-1" with XDG_RUNTIME_DIR=/run/user/1000 gives
    // /run/user/1000/wayland-1.lock. There is no lock when --socket is absent or last, or when the
    // environment lacks the variable.
    if (socket == argv.end() || socket + 1 == argv.end() || runtime == environment.end()) return std::nullopt;
    return std::filesystem::path(runtime->substr(std::string_view("XDG_RUNTIME_DIR=").size())) /
           (*(socket + 1) + ".lock");
}

// True once no process holds the lock: a KWin's threads and any child that inherited its descriptor
// may hold it a while after the process itself was reported gone.
bool canLock(const std::filesystem::path& lock) {
    const int fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    // A lock file that does not exist counts as free, and any other failure to open it counts as
    // held.
    if (fd < 0) return errno == ENOENT;
    // The non-blocking exclusive lock succeeds only while no other open descriptor holds one.
    // Closing the descriptor releases our own lock again.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0;
    ::close(fd);
    return free;
}

pid_t parentOf(pid_t pid) {
    const auto fields = statusFields(pid);
    // The second field is the parent's process ID. The result is 0 when the stat file could not be
    // read.
    return fields.size() > 1 ? static_cast<pid_t>(std::stol(fields[1])) : 0;
}
}  // namespace

QString kwinScriptPath() {
    // The path is fixed when the file is compiled, from the source-folder macro.
    return QStringLiteral(BRISKO_SOURCE_DIR "/resources/kwin/kwin-active-window.js");
}

void ensureKWinTestSession() {
    ensureQtApp();
    // Removed with everything in it when the process ends.
    static const TemporaryFolder runtime;
    // The lambda runs once per process. Mode 0711 lets KWin's user enter the folder without
    // listing it, and the variable is overwritten if it is already set.
    static const bool set = [] {
        ::chmod(runtime.path().c_str(), 0711);
        return ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1) == 0;
    }();
    (void)set;
}

std::unique_ptr<ChildProcess> qtWindow(const std::string& appID, const std::string& title,
                                       const std::optional<std::string>& retitle) {
    // The test window receives the app ID and the title, and the new title only when one is given.
    std::vector<std::string> argv{BRISKO_QT_TEST_WINDOW, appID, title};
    if (retitle) argv.push_back(*retitle);
    return std::make_unique<ChildProcess>(std::move(argv));
}

bool waitForActiveClass(const platform::KWinActiveWindow& activeWindow, const std::string& resourceClass) {
    // Polls the active window until its resource class matches, and returns false once
    // processEventsUntil gives up.
    return processEventsUntil([&] {
        auto w = activeWindow.activeWindow();
        return w && w->resourceClass == resourceClass;
    });
}

int loadKWinScript(const QString& path, const char* pluginName) {
    auto reply = scripting("loadScript", {path, QString::fromUtf8(pluginName)});
    // Yields -1 when the reply carries no argument, as an error reply does.
    return reply.arguments().isEmpty() ? -1 : reply.arguments().first().toInt();
}

void unloadKWinScript(const std::string& pluginName) {
    scripting("unloadScript", {QString::fromStdString(pluginName)});
}

bool isKWinScriptLoaded(const char* pluginName) {
    auto reply = scripting("isScriptLoaded", {QString::fromUtf8(pluginName)});
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().first().toBool();
}

OtherProgramsKWinScript::OtherProgramsKWinScript(const std::string& source, const char* pluginName, bool run)
    : pluginName_(pluginName) {
    // KWin runs as another user in the tests: the folder and the file must be readable to it.
    ::chmod(folder_.path().c_str(), 0755);
    const auto path = folder_.path() / "script.js";
    std::ofstream(path) << source;
    ::chmod(path.c_str(), 0644);
    // Any script already loaded under this plugin name is unloaded first, and the reply is
    // ignored.
    scripting("unloadScript", {QString::fromUtf8(pluginName)});
    const int id = loadKWinScript(QString::fromStdString(path.string()), pluginName);
    REQUIRE(id >= 0);
    if (!run) return;
    bool ran = false;
    // Both object paths are tried in order, and the first that answers stops the loop. For id 3
    // these are "/Scripting/Script3", then "/3".
    for (const QString& object : {QStringLiteral("/Scripting/Script%1").arg(id), QStringLiteral("/%1").arg(id)}) {
        auto call = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), object,
                                                   QStringLiteral("org.kde.kwin.Script"), QStringLiteral("run"));
        if (QDBusConnection::sessionBus().call(call, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage) {
            ran = true;
            break;
        }
    }
    // The test fails when neither path accepted run.
    REQUIRE(ran);
    // KWin reads the file after run answered; give it a moment before the file may go.
    processEventsFor(std::chrono::milliseconds(200));
}

OtherProgramsKWinScript::~OtherProgramsKWinScript() {
    unload();
}

// May be called before destruction, and the destructor calls it again; the second reply is
// ignored.
void OtherProgramsKWinScript::unload() {
    unloadKWinScript(pluginName_);
}

void runKWinScript(const std::string& source, const char* pluginName) {
    // The object dies at the end of this function, so the script is unloaded right after the
    // constructor's run and wait.
    OtherProgramsKWinScript script(source, pluginName);
}

void activateKWinWindow(const std::string& resourceClass) {
    // Every window whose resource class or desktop file name matches is activated in turn, so the
    // last match stays active. The script uses windowList and activeWindow when they exist, and
    // otherwise clientList and activeClient.
    runKWinScript("const wanted = \"" + resourceClass + "\";\n" + R"(
const windows = workspace.windowList ? workspace.windowList() : workspace.clientList();
for (const w of windows) {
    if (String(w.resourceClass) === wanted || String(w.desktopFileName) === wanted) {
        if (workspace.windowList) workspace.activeWindow = w; else workspace.activeClient = w;
    }
}
)",
                  "brisko-desktop-test-activate");
}

// Fails the test when the bus daemon gives no user for KWin's name.
uid_t kwinUser() {
    auto uid = busDaemonAbout("GetConnectionUnixUser", QStringLiteral("org.kde.KWin"));
    REQUIRE(uid);
    return static_cast<uid_t>(*uid);
}

// Fails the test when the bus daemon gives no process ID for KWin's name.
pid_t kwinProcess() {
    auto pid = busDaemonAbout("GetConnectionUnixProcessID", QStringLiteral("org.kde.KWin"));
    REQUIRE(pid);
    return static_cast<pid_t>(*pid);
}

KWinScriptProbe::KWinScriptProbe() {
    // As a virtual object at kPath, every call under that path reaches handleMessage. The test
    // fails if the registration is refused.
    REQUIRE(QDBusConnection::sessionBus().registerVirtualObject(QString::fromUtf8(kPath), this));
}

KWinScriptProbe::~KWinScriptProbe() {
    QDBusConnection::sessionBus().unregisterObject(QString::fromUtf8(kPath));
}

std::string KWinScriptProbe::doneCall(const std::string& expression) const {
    // Builds one script line that calls Done on this process's unique bus name. With the
    // expression "x" it ends in "Done", x);, and with an empty expression Done gets no argument.
    return "callDBus(\"" + QDBusConnection::sessionBus().baseService().toStdString() + "\", \"" + kPath + "\", \"" +
           kInterface + "\", \"Done\"" + (expression.empty() ? "" : ", " + expression) + ");\n";
}

std::string KWinScriptProbe::lastText() const {
    // The mutex guards lastText_, which handleMessage writes.
    std::lock_guard lock(mutex_);
    return lastText_;
}

bool KWinScriptProbe::waitForKWinActiveClass(const std::string& resourceClass) {
    // The script reports the active window's resource class, or an empty string when no window is
    // active.
    const auto report =
        doneCall("(function() { const w = workspace.activeWindow !== undefined ? workspace.activeWindow : "
                 "workspace.activeClient; return w ? String(w.resourceClass) : \"\"; })()");
    return processEventsUntil([&] {
        // The count is taken before each run, so only a Done call caused by this run ends the
        // inner wait. The outer loop runs the script again while the reported class differs.
        const int before = calls_;
        runKWinScript(report, "brisko-desktop-test-active-class");
        return processEventsUntil([&] { return calls_ > before; }) && lastText() == resourceClass;
    });
}

bool KWinScriptProbe::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    // Returning false leaves every member other than Done unhandled.
    if (message.member() != QStringLiteral("Done")) return false;
    {
        std::lock_guard lock(mutex_);
        // The first argument is read as text; a call without arguments stores an empty string.
        lastText_ =
            message.arguments().isEmpty() ? std::string() : message.arguments().first().toString().toStdString();
    }
    ++calls_;
    // The reply lets the script's callDBus complete.
    connection.send(message.createReply());
    return true;
}

QString KWinScriptProbe::introspect(const QString&) const {
    return {};
}

// The parent is read while KWin still runs, before the stop signal below.
StoppedKWin::StoppedKWin() : pid_(kwinProcess()), parent_(parentOf(pid_)) {
    REQUIRE(::kill(pid_, SIGSTOP) == 0);
    // Ended early, the watchdog ends its sleep too, which would otherwise hold the test's output open.
    watchdog_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"sh", "-c",
                                 "trap 'kill $!; exit' TERM; sleep 30 & wait; kill -CONT " + std::to_string(parent_) +
                                     " " + std::to_string(pid_)});
}

StoppedKWin::~StoppedKWin() {
    resume();
}

// A parent of 0 (unknown) or 1 is skipped.
void StoppedKWin::resume() {
    // runuser, which starts KWin in the tests run as root, stops itself when its child stops.
    if (parent_ > 1) ::kill(parent_, SIGCONT);
    ::kill(pid_, SIGCONT);
    // The watchdog is dropped only after both processes have been sent SIGCONT.
    watchdog_.reset();
}

RestartedKWin::~RestartedKWin() {
    ::kill(pid_, SIGTERM);
    for (int tries = 0; tries < 300 && ::waitpid(pid_, nullptr, WNOHANG) == 0; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
}

std::unique_ptr<RestartedKWin> restartKWin() {
    // The command line, the environment and the owner are read from /proc before the kill, while
    // they still exist.
    const pid_t old = kwinProcess();
    const auto argv = procStrings(old, "cmdline");
    const auto environment = procStrings(old, "environ");
    struct stat owner {};
    // The owner of /proc/<pid> gives the user and group that the new KWin is started as.
    REQUIRE(::stat(("/proc/" + std::to_string(old)).c_str(), &owner) == 0);
    REQUIRE_FALSE(argv.empty());

    // Killed, KWin closes no window first: the app hears of the end from the bus alone.
    REQUIRE(::kill(old, SIGKILL) == 0);
    // Waits up to 20 s until the old process has left /proc or is a zombie.
    REQUIRE(processEventsUntil([&] { return processIsGone(old); }, std::chrono::seconds(20)));
    // The new KWin takes the same socket, which it refuses while anything holds the old one's lock.
    if (const auto lock = socketLock(argv, environment)) {
        REQUIRE(processEventsUntil([&] { return canLock(*lock); }, std::chrono::seconds(60)));
    }

    // As KWin's user, with exactly KWin's environment, its output kept apart for a failure to show.
    static const TemporaryFolder logs;
    ::chmod(logs.path().c_str(), 0777);
    const auto log = logs.path() / ("kwin-" + std::to_string(old) + ".log");
    std::vector<char*> args, env;
    // The pointers stay valid because argv and environment outlive the exec, and execve takes
    // non-const strings.
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& e : environment) env.push_back(const_cast<char*>(e.c_str()));
    args.push_back(nullptr);
    env.push_back(nullptr);
    // Taken before the fork so that the child can detect that this process died before the death
    // signal was set.
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    REQUIRE(pid >= 0);
    if (pid == 0) {
        // Only async-signal-safe calls from here on. The parent-death signal is set after the change of
        // user, which would clear it.
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // Any failing step exits with 127. setgroups and setgid come before setuid, because once
        // the user changes the process may no longer change its groups.
        if (out < 0 || ::dup2(out, STDOUT_FILENO) < 0 || ::dup2(out, STDERR_FILENO) < 0 ||
            ::setgroups(0, nullptr) != 0 || ::setgid(owner.st_gid) != 0 || ::setuid(owner.st_uid) != 0 ||
            ::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != parent) {
            ::_exit(127);
        }
        ::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    // Owned at once, so a failed REQUIRE or FAIL below still ends the new KWin.
    auto kwin = std::make_unique<RestartedKWin>(pid);
    if (!processEventsUntil(kwinAnswers, std::chrono::seconds(30))) {
        std::ifstream in(log);
        // The log is reported as a failed check first, so it appears alongside the fatal failure.
        FAIL_CHECK(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
        FAIL("the new KWin did not answer on the session bus");
    }
    return kwin;
}

}  // namespace brisko::test
