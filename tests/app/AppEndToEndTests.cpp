// The real binary under Xvfb with a window manager, a tray host on a private session bus and a local
// companion service: recording from the tray menu keeps the active window's Japanese title and
// application name while nobody is signed in (nothing is sent), a sample survives a SIGKILL, a second
// launch from another runtime folder hands over to the running one, and a buffer lock file the app
// cannot use (another user's, a read-only home) leaves it recording in memory; a read-only home's stored
// user is restored and the samples go out under it.
#include <doctest/doctest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QProcessEnvironment>
#include <QThread>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "tests/app/FakeCompanionService.hpp"
#include "tests/app/StoredUser.hpp"
#include "tests/app/TrayMenuDriver.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"
#include "tests/platform/desktop/x11/X11TestWindow.hpp"

using namespace brisko::app::test;
using brisko::test::X11TestWindow;

namespace {
constexpr const char* kProbeClass = "BriskoProbe";
const std::string kFirstTitle = "日本語のウィンドウ — 記録テスト";
const std::string kKilledTitle = "強制終了の直前に記録したウィンドウ";

bool pump(const std::function<bool()>& done, int timeoutMs = 15000) {
    return brisko::test::processEventsUntil(done, std::chrono::milliseconds(timeoutMs));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The folders of one launch under a fresh home (the runtime folder too, unless given), removed at the end.
struct TestHome {
    brisko::test::TemporaryFolder folder;
    std::string path = folder.path().string();
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();

    TestHome(const std::string& serviceURL, const std::string& runtime) {
        env.insert(QStringLiteral("HOME"), QString::fromStdString(path));
        env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(path + "/data"));
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(path + "/config"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), QString::fromStdString(path + "/cache"));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(runtime.empty() ? path : runtime));
        env.insert(QStringLiteral("BRISKO_SERVICE_URL"), QString::fromStdString(serviceURL));
        env.insert(QStringLiteral("BRISKO_RESOURCES_DIR"), QStringLiteral(BRISKO_SOURCE_DIR "/resources"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    }
};

struct AppProcess {
    QProcess process;
    explicit AppProcess(const QProcessEnvironment& env, QStringList args = {}) {
        process.setProcessEnvironment(env);
        process.setProcessChannelMode(QProcess::ForwardedChannels);
        process.start(QStringLiteral(BRISKO_APP_BINARY), args);
        process.waitForStarted(5000);
    }
    ~AppProcess() {
        if (process.state() != QProcess::NotRunning) {
            process.kill();
            process.waitForFinished(5000);
        }
    }
};
}  // namespace

// Nobody signs in here (the identity service's end to end does): samples are kept, not sent.
TEST_CASE("recording from the tray keeps the active window's title while nobody is signed in, across a SIGKILL") {
    brisko::test::ensureQtApp();
    FakeCompanionService server;
    StatusNotifierWatcher watcher;
    REQUIRE_MESSAGE(watcher.start(), "needs a session bus of its own (dbus-run-session)");

    TestHome testHome(server.baseURL(), "");
    const std::string& home = testHome.path;
    const QProcessEnvironment& env = testHome.env;
    const std::string bufferFile = home + "/data/brisko-desktop/activity-buffer.jsonl";

    X11TestWindow probe({.wmClass = std::make_pair(std::string("brisko-probe"), std::string(kProbeClass)),
                         .netWmName = kFirstTitle,
                         .pid = static_cast<std::uint32_t>(::getpid())});

    {
        AppProcess app(env);
        REQUIRE(pump([&] { return !watcher.RegisteredStatusNotifierItems().isEmpty(); }));
        // The menu exported over D-Bus carries the header as text items.
        std::optional<QList<MenuItem>> items;
        pump([&] { return (items = watcher.menu()).has_value(); });
        REQUIRE_MESSAGE(items, watcher.RegisteredStatusNotifierItems().join(QStringLiteral(",")).toStdString());
        QStringList labels;
        for (auto& i : *items) labels << i.label;
        CHECK(labels.contains(QStringLiteral("● 停止中")));
        CHECK(labels.contains(QStringLiteral("記録を開始")));

        // A second launch hands over to this one and leaves, even from another runtime folder (where the
        // running instance's socket is not).
        brisko::test::TemporaryFolder otherRuntime;
        auto secondEnv = env;
        secondEnv.insert(QStringLiteral("XDG_RUNTIME_DIR"), QString::fromStdString(otherRuntime.path().string()));
        QProcess second;
        second.setProcessEnvironment(secondEnv);
        second.start(QStringLiteral(BRISKO_APP_BINARY), {QStringLiteral("brisko://open")});
        REQUIRE(second.waitForFinished(30000));
        CHECK(second.exitCode() == 0);
        CHECK(app.process.state() == QProcess::Running);
        // One whose request the running instance refuses (far too long) says so with its exit status.
        QProcess refused;
        refused.setProcessEnvironment(secondEnv);
        refused.start(QStringLiteral(BRISKO_APP_BINARY),
                      {QStringLiteral("brisko://open?") + QString(100 * 1024, QLatin1Char('x'))});
        REQUIRE(refused.waitForFinished(60000));
        CHECK(refused.exitStatus() == QProcess::NormalExit);
        CHECK(refused.exitCode() != 0);
        CHECK(app.process.state() == QProcess::Running);

        probe.activate();  // the app's own window came to the front at launch
        REQUIRE(watcher.click(QStringLiteral("記録を開始")));
        REQUIRE(pump([&] { return readFile(bufferFile).find(kFirstTitle) != std::string::npos; }));
        auto header = watcher.menu();
        REQUIRE(header);
        CHECK(header->front().label.startsWith(QStringLiteral("● 記録中 · ") + QString::fromUtf8(kProbeClass)));
        CHECK(readFile(bufferFile).find(std::string("\"appName\":\"") + kProbeClass + "\"") != std::string::npos);
        REQUIRE(watcher.click(QStringLiteral("記録を停止")));
        // Stopping uploads, but with nobody signed in nothing goes out: the sample stays on disk.
        pump([&] { return !server.ingests().empty(); }, 2000);
        CHECK(server.ingests().empty());
        CHECK(readFile(bufferFile).find(kFirstTitle) != std::string::npos);

        // Sample, then kill the process at once.
        X11TestWindow second_probe({.wmClass = std::make_pair(std::string("brisko-probe"), std::string(kProbeClass)),
                                    .netWmName = kKilledTitle,
                                    .pid = static_cast<std::uint32_t>(::getpid())});
        second_probe.activate();
        REQUIRE(watcher.click(QStringLiteral("記録を開始")));
        REQUIRE(pump([&] { return readFile(bufferFile).find(kKilledTitle) != std::string::npos; }));
        ::kill(static_cast<pid_t>(app.process.processId()), SIGKILL);
        REQUIRE(app.process.waitForFinished(5000));
    }

    watcher.forget();
    AppProcess relaunched(env);
    REQUIRE(pump([&] { return !watcher.RegisteredStatusNotifierItems().isEmpty(); }));
    REQUIRE_MESSAGE(pump([&] { return watcher.menu().has_value(); }),
                    watcher.RegisteredStatusNotifierItems().join(QStringLiteral(",")).toStdString());
    // Both samples outlived the kill and are still waiting for an account.
    CHECK(readFile(bufferFile).find(kFirstTitle) != std::string::npos);
    CHECK(readFile(bufferFile).find(kKilledTitle) != std::string::npos);
    probe.activate();
    REQUIRE(watcher.click(QStringLiteral("記録を開始")));
    REQUIRE(watcher.click(QStringLiteral("記録を停止")));
    pump([&] { return !server.ingests().empty(); }, 2000);
    CHECK(server.ingests().empty());

    // Quitting from the tray ends the process normally.
    REQUIRE(watcher.click(QStringLiteral("Brisko Desktop を終了")));
    REQUIRE(relaunched.process.waitForFinished(30000));
    CHECK(relaunched.process.exitStatus() == QProcess::NormalExit);
    CHECK(relaunched.process.exitCode() == 0);
}

TEST_CASE("a buffer lock file the app cannot use leaves it recording in memory, saying which file and why once") {
    brisko::test::ensureQtApp();
    brisko::testing::IdentityService identity{identityOptions()};
    FakeCompanionService server;
    StatusNotifierWatcher watcher;
    REQUIRE_MESSAGE(watcher.start(), "needs a session bus of its own (dbus-run-session)");
    X11TestWindow probe({.wmClass = std::make_pair(std::string("brisko-probe"), std::string(kProbeClass)),
                         .netWmName = kFirstTitle,
                         .pid = static_cast<std::uint32_t>(::getpid())});
    // Both need root: to give a file away, and to mount the home read-only (in a namespace of its own).
    if (::geteuid() != 0) {
        MESSAGE("needs root");
        return;
    }

    struct Case {
        const char* name;
        bool readOnlyHome;
        const char* reason;
    } cases[] = {
        {"the lock file of another user (left by a run as root with this user's home)", false,
         "owned by another user (uid 65534)"},
        {"a read-only home, the runtime folder elsewhere", true, "Read-only file system"},
    };
    for (const auto& c : cases) {
        CAPTURE(c.name);
        brisko::test::TemporaryFolder runtime;
        TestHome home(server.baseURL(), c.readOnlyHome ? runtime.path().string() : "");
        // The data folder as an earlier run left it.
        const std::string folder = home.path + "/data/brisko-desktop";
        std::filesystem::create_directories(folder);
        std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        const std::string lock = folder + "/activity-buffer.lock";
        // A read-only home still holds the user signed in there before, in the keychain file.
        std::string uid;
        if (c.readOnlyHome) {
            uid = storeSignedInUser(folder + "/keychain-items.plist", identity, "read-only-home");
            home.env.insert(QStringLiteral("BRISKO_KEYCHAIN"), QStringLiteral("file"));
            home.env.insert(QStringLiteral("BRISKO_IDENTITY_EMULATOR_HOST"),
                            QString::fromStdString(identity.emulatorHostAndPort()));
        }
        QString program = QStringLiteral(BRISKO_APP_BINARY);
        QStringList arguments;
        if (c.readOnlyHome) {
            arguments = {QStringLiteral("-m"),
                         QStringLiteral("sh"),
                         QStringLiteral("-c"),
                         QStringLiteral("mount --bind -o ro \"$0\" \"$0\" && exec \"$@\""),
                         QString::fromStdString(home.path),
                         program};
            program = QStringLiteral("unshare");
        } else {
            { std::ofstream(lock) << "/run/user/0/brisko-desktop-0.sock"; }
            REQUIRE(::chown(lock.c_str(), 65534, 65534) == 0);
        }

        watcher.forget();
        QProcess app;
        app.setProcessEnvironment(home.env);
        app.setProcessChannelMode(QProcess::MergedChannels);
        app.start(program, arguments);
        std::string output;
        const auto read = [&] { return output += app.readAll().toStdString(); };
        REQUIRE_MESSAGE(pump([&] { return !watcher.RegisteredStatusNotifierItems().isEmpty(); }), read());
        REQUIRE(pump([&] { return watcher.menu().has_value(); }));

        // It records: the tray's header names the window it sampled.
        probe.activate();
        REQUIRE(watcher.click(QStringLiteral("記録を開始")));
        const QString recording = QStringLiteral("● 記録中 · ") + QString::fromUtf8(kProbeClass);
        CHECK(pump([&] {
            auto header = watcher.menu();
            return header && !header->isEmpty() && header->front().label.startsWith(recording);
        }));
        if (c.readOnlyHome) {
            // The stored user is restored and paired, and stopping sends the sample under it.
            REQUIRE_MESSAGE(pump([&] { return !server.requests("POST", "/api/user/desktop-companion").empty(); }),
                            read());
            REQUIRE(watcher.click(QStringLiteral("記録を停止")));
            CHECK(pump([&] {
                const auto titles = deliveredTitles(server, uid);
                return std::find(titles.begin(), titles.end(), kFirstTitle) != titles.end();
            }));
        }
        REQUIRE(watcher.click(QStringLiteral("Brisko Desktop を終了")));
        REQUIRE(app.waitForFinished(30000));
        CHECK(app.exitStatus() == QProcess::NormalExit);
        CHECK(app.exitCode() == 0);

        // In memory: the buffer file was never written; the lock file is as it was.
        CHECK_FALSE(std::filesystem::exists(folder + "/activity-buffer.jsonl"));
        struct stat st {};
        CHECK(::stat(lock.c_str(), &st) == (c.readOnlyHome ? -1 : 0));
        if (!c.readOnlyHome) CHECK(st.st_uid == 65534);
        read();
        CAPTURE(output);
        CHECK(brisko::test::occurrences(output, lock) == 1);
        CHECK(output.find("cannot use the lock file " + lock + ": " + c.reason) != std::string::npos);
        CHECK(output.find("[ActivityTracking] Buffer kept in memory only") != std::string::npos);
        CHECK(output.find("handing the request") == std::string::npos);
        CHECK(output.find("Error loading saved user") == std::string::npos);
    }
}
