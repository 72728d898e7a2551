// The real binary under a headless cage (scripts/with-compositor.sh cage), a wlroots compositor without
// the window list, with the test as the tray host on a private session bus: the app logs that this
// session's windows cannot be seen and what recording needs, the tray says 記録できません once recording is
// switched on, and no sample is kept.
#include <doctest/doctest.h>

#include <QProcess>
#include <QProcessEnvironment>
#include <filesystem>
#include <string>

#include "tests/app/TrayMenuDriver.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"

using namespace brisko::app::test;
using namespace std::chrono_literals;

namespace {

QStringList menuLabels(StatusNotifierWatcher& watcher) {
    QStringList labels;
    if (auto items = watcher.menu()) {
        for (const auto& item : *items) labels << item.label;
    }
    return labels;
}

}  // namespace

TEST_CASE("under cage the app says from the start that this session's windows cannot be seen, the tray says "
          "nothing is recorded once recording is on, and no sample is kept") {
    brisko::test::ensureQtApp();
    StatusNotifierWatcher watcher;
    REQUIRE_MESSAGE(watcher.start(), "needs a session bus of its own (dbus-run-session)");
    REQUIRE_MESSAGE(!qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY"), "needs cage (scripts/with-compositor.sh cage)");

    brisko::test::TemporaryFolder home;
    const auto path = home.path().string();
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), QString::fromStdString(path));
    env.insert(QStringLiteral("XDG_DATA_HOME"), QString::fromStdString(path + "/data"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), QString::fromStdString(path + "/config"));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), QString::fromStdString(path + "/cache"));
    // Nothing is sent: nobody signs in, and the service named here is never reached.
    env.insert(QStringLiteral("BRISKO_SERVICE_URL"), QStringLiteral("http://127.0.0.1:9"));
    env.insert(QStringLiteral("BRISKO_RESOURCES_DIR"), QStringLiteral(BRISKO_SOURCE_DIR "/resources"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.remove(QStringLiteral("DISPLAY"));
    const std::filesystem::path buffer = path + "/data/brisko-desktop/activity-buffer.jsonl";

    QProcess app;
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(BRISKO_APP_BINARY), {});
    REQUIRE(app.waitForStarted(5000));
    const auto pump = [](const std::function<bool()>& done) { return brisko::test::processEventsUntil(done, 30s); };

    REQUIRE(pump([&] { return !watcher.RegisteredStatusNotifierItems().isEmpty(); }));
    REQUIRE(pump([&] { return menuLabels(watcher).contains(QStringLiteral("記録を開始")); }));
    CHECK(menuLabels(watcher).contains(QStringLiteral("● 停止中")));

    REQUIRE(watcher.click(QStringLiteral("記録を開始")));
    CHECK(pump([&] { return menuLabels(watcher).contains(QStringLiteral("● 記録できません")); }));
    CHECK_FALSE(menuLabels(watcher).filter(QStringLiteral("記録中")).size() > 0);
    // The sample taken at the switch finds no window, and none is kept.
    brisko::test::processEventsFor(2s);
    CHECK((!std::filesystem::exists(buffer) || std::filesystem::file_size(buffer) == 0));
    REQUIRE(watcher.click(QStringLiteral("記録を停止")));
    CHECK(pump([&] { return menuLabels(watcher).contains(QStringLiteral("● 停止中")); }));

    REQUIRE(watcher.click(QStringLiteral("Brisko Desktop を終了")));
    REQUIRE(app.waitForFinished(30000));
    CHECK(app.exitStatus() == QProcess::NormalExit);
    CHECK(app.exitCode() == 0);
    const auto log = QString::fromUtf8(app.readAllStandardError()).toStdString();
    CAPTURE(log);
    CHECK(log.find("offers no way for applications to see the active window") != std::string::npos);
    CHECK(log.find("Recording needs a compositor that offers foreign-toplevel management (such as sway)") !=
          std::string::npos);
    CHECK(log.find("wlroots compositor") == std::string::npos);
    CHECK((!std::filesystem::exists(buffer) || std::filesystem::file_size(buffer) == 0));
}
