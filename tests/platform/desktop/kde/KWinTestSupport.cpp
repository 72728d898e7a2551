// KWin test helpers over org.kde.KWin /Scripting and KWin's process.
#include "tests/platform/desktop/kde/KWinTestSupport.hpp"

#include <QDBusConnection>
#include <QDBusMessage>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/stat.h>

#include <doctest/doctest.h>

namespace brisko::test {

namespace {
QDBusMessage scripting(const char* method, const QVariantList& args) {
    auto message = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), QStringLiteral("/Scripting"),
                                                  QStringLiteral("org.kde.kwin.Scripting"), QString::fromUtf8(method));
    message.setArguments(args);
    return QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
}

std::optional<std::uint32_t> busDaemonAbout(const char* method, const QString& name) {
    auto message =
        QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                       QStringLiteral("org.freedesktop.DBus"), QString::fromUtf8(method));
    message.setArguments({name});
    auto reply = QDBusConnection::sessionBus().call(message, QDBus::Block, 5000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
    return reply.arguments().first().toUInt();
}

// The fields of /proc/<pid>/stat after the command's name: the state first, then the parent.
std::vector<std::string> statusFields(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const auto name = line.rfind(')');
    std::vector<std::string> fields;
    if (name == std::string::npos) return fields;
    std::istringstream rest(line.substr(name + 1));
    for (std::string field; rest >> field;) fields.push_back(field);
    return fields;
}

pid_t parentOf(pid_t pid) {
    const auto fields = statusFields(pid);
    return fields.size() > 1 ? static_cast<pid_t>(std::stol(fields[1])) : 0;
}
}  // namespace

QString kwinScriptPath() {
    return QStringLiteral(BRISKO_SOURCE_DIR "/resources/kwin-active-window.js");
}

void ensureKWinTestSession() {
    ensureQtApp();
    // Removed with everything in it when the process ends.
    static const TemporaryFolder runtime;
    static const bool set = [] {
        ::chmod(runtime.path().c_str(), 0711);
        return ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1) == 0;
    }();
    (void)set;
}

std::unique_ptr<ChildProcess> qtWindow(const std::string& appID, const std::string& title,
                                       const std::optional<std::string>& retitle) {
    std::vector<std::string> argv{BRISKO_QT_TEST_WINDOW, appID, title};
    if (retitle) argv.push_back(*retitle);
    return std::make_unique<ChildProcess>(std::move(argv));
}

bool waitForActiveClass(const platform::KWinActiveWindow& activeWindow, const std::string& resourceClass) {
    return processEventsUntil([&] {
        auto w = activeWindow.activeWindow();
        return w && w->resourceClass == resourceClass;
    });
}

int loadKWinScript(const QString& path, const char* pluginName) {
    auto reply = scripting("loadScript", {path, QString::fromUtf8(pluginName)});
    return reply.arguments().isEmpty() ? -1 : reply.arguments().first().toInt();
}

bool isKWinScriptLoaded(const char* pluginName) {
    auto reply = scripting("isScriptLoaded", {QString::fromUtf8(pluginName)});
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty() &&
           reply.arguments().first().toBool();
}

void runKWinScript(const std::string& source, const char* pluginName) {
    // KWin runs as another user in the tests: the folder and the file must be readable to it.
    TemporaryFolder folder;
    ::chmod(folder.path().c_str(), 0755);
    const auto path = folder.path() / "script.js";
    std::ofstream(path) << source;
    ::chmod(path.c_str(), 0644);
    scripting("unloadScript", {QString::fromUtf8(pluginName)});
    const int id = loadKWinScript(QString::fromStdString(path.string()), pluginName);
    REQUIRE(id >= 0);
    bool ran = false;
    for (const QString& object : {QStringLiteral("/Scripting/Script%1").arg(id), QStringLiteral("/%1").arg(id)}) {
        auto run = QDBusMessage::createMethodCall(QStringLiteral("org.kde.KWin"), object,
                                                  QStringLiteral("org.kde.kwin.Script"), QStringLiteral("run"));
        if (QDBusConnection::sessionBus().call(run, QDBus::Block, 5000).type() == QDBusMessage::ReplyMessage) {
            ran = true;
            break;
        }
    }
    REQUIRE(ran);
    // KWin reads the file after run answered; give it a moment before the file goes.
    processEventsFor(std::chrono::milliseconds(200));
    scripting("unloadScript", {QString::fromUtf8(pluginName)});
}

void activateKWinWindow(const std::string& resourceClass) {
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

uid_t kwinUser() {
    auto uid = busDaemonAbout("GetConnectionUnixUser", QStringLiteral("org.kde.KWin"));
    REQUIRE(uid);
    return static_cast<uid_t>(*uid);
}

pid_t kwinProcess() {
    auto pid = busDaemonAbout("GetConnectionUnixProcessID", QStringLiteral("org.kde.KWin"));
    REQUIRE(pid);
    return static_cast<pid_t>(*pid);
}

KWinScriptProbe::KWinScriptProbe() {
    REQUIRE(QDBusConnection::sessionBus().registerVirtualObject(QString::fromUtf8(kPath), this));
}

KWinScriptProbe::~KWinScriptProbe() {
    QDBusConnection::sessionBus().unregisterObject(QString::fromUtf8(kPath));
}

std::string KWinScriptProbe::doneCall(const std::string& expression) const {
    return "callDBus(\"" + QDBusConnection::sessionBus().baseService().toStdString() + "\", \"" + kPath + "\", \"" +
           kInterface + "\", \"Done\"" + (expression.empty() ? "" : ", " + expression) + ");\n";
}

std::string KWinScriptProbe::lastText() const {
    std::lock_guard lock(mutex_);
    return lastText_;
}

bool KWinScriptProbe::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    if (message.member() != QStringLiteral("Done")) return false;
    {
        std::lock_guard lock(mutex_);
        lastText_ =
            message.arguments().isEmpty() ? std::string() : message.arguments().first().toString().toStdString();
    }
    ++calls_;
    connection.send(message.createReply());
    return true;
}

QString KWinScriptProbe::introspect(const QString&) const {
    return {};
}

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

void StoppedKWin::resume() {
    // runuser, which starts KWin in the tests run as root, stops itself when its child stops.
    if (parent_ > 1) ::kill(parent_, SIGCONT);
    ::kill(pid_, SIGCONT);
    watchdog_.reset();
}

}  // namespace brisko::test
