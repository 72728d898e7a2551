// Who draws a window's frame on Wayland, and what Qt loads for it: the app's start-up
// (prepareDesktopSession) asks the compositor that scripts/with-compositor.sh started, then a window of
// widgets is shown as the app shows its own. Suites, each in a session of its own: "frames-drawn" (sway,
// kwin_wayland: the compositor draws frames), "frames-left" (weston: it leaves them to the client), "handed" (sway
// reached only through a connection handed over in WAYLAND_SOCKET) and "silent" (no compositor: one that accepts the
// connection and never answers, and a handed connection nobody serves), "frames-ruled" (sway with a user's rule
// that leaves the app's frame to the app; it starts "frames-ruled-next" as the app's next start, and the app
// itself twice, its window photographed with grim).
#include <doctest/doctest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QRect>
#include <QWindow>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/desktop/CompositorFrames.hpp"
#include "platform/desktop/DesktopServices.hpp"
#include "platform/desktop/wlroots/SwayWindowBorder.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"

using namespace brisko;
using namespace std::chrono_literals;

namespace {

// The app_id Qt gives the test's windows, as the app's desktop file name is its windows' app_id.
constexpr const char* kAppID = "brisko-desktop";

// Whether a library of a GL stack (Mesa's EGL driver, its software rasteriser, LLVM) is mapped here.
bool mapsGLStack() {
    std::ifstream maps("/proc/self/maps");
    for (std::string line; std::getline(maps, line);) {
        for (const char* part : {"libEGL_mesa", "_dri.so", "libLLVM"}) {
            if (line.find(part) != std::string::npos) return true;
        }
    }
    return false;
}

// A Unix socket connected to, or listening at, `path`; -1 when that fails.
int unixSocket(const std::string& path, bool listening) {
    const int socket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (socket < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path) return ::close(socket), -1;
    path.copy(address.sun_path, path.size());
    auto* generic = reinterpret_cast<sockaddr*>(&address);
    const bool ready = listening ? ::bind(socket, generic, sizeof address) == 0 && ::listen(socket, 4) == 0
                                 : ::connect(socket, generic, sizeof address) == 0;
    if (!ready) return ::close(socket), -1;
    return socket;
}

// Whether the descriptor is open.
bool isOpen(int descriptor) {
    return ::fcntl(descriptor, F_GETFD) != -1;
}

// The names of the environment's variables, in the order getenv walks them.
std::vector<std::string> environmentOrder() {
    std::vector<std::string> names;
    for (char** entry = environ; *entry; ++entry) {
        const std::string_view variable(*entry);
        names.emplace_back(variable.substr(0, variable.find('=')));
    }
    return names;
}

// What learnShownWindowFrames() reads, with Qt's events running meanwhile, as the app's loop runs them: sway
// maps the window once Qt has drawn it.
std::optional<std::string> learnFrames() {
    auto learnt = platform::learnShownWindowFrames();
    REQUIRE(test::processEventsUntil([&] { return learnt.wait_for(0s) == std::future_status::ready; }, 20s));
    return learnt.get();
}

// The app's start-up, then a window of widgets shown and exposed. The application lives as long as the
// process, as the app's does. `beforeForgetting` runs once the window is shown, before the app takes back
// Qt's window settings.
struct ShownWindow {
    QLabel* window = nullptr;

    explicit ShownWindow(const std::function<void()>& beforeForgetting = {}, const char* appID = kAppID) {
        static int argc = 1;
        static char name[] = "frames-test";
        static char* argv[] = {name, nullptr};
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("QT_WAYLAND_DISABLE_WINDOWDECORATION");
        platform::prepareDesktopSession(appID);
        static auto* application = new QApplication(argc, argv);
        QGuiApplication::setDesktopFileName(QString::fromUtf8(appID));
        (void)application;
        static auto* label = new QLabel(QStringLiteral("記録中"));
        window = label;
        window->setWindowTitle(QStringLiteral("Frames Test"));
        // A fixed size, as the app's window has: sway floats such a window.
        window->setFixedSize(320, 200);
        window->show();
        if (beforeForgetting) beforeForgetting();
        platform::forgetQtWindowSettings();
        REQUIRE(QGuiApplication::platformName() == QStringLiteral("wayland"));
        REQUIRE(test::processEventsUntil([this] { return window->windowHandle()->isExposed(); }, 20s));
    }
};

// The app's window as sway shows it, and what a screenshot of it holds.
struct AppWindowSight {
    // Where sway shows the window (its frame included, whoever draws it); empty while it shows none.
    QRect rect;
    std::string border;
    // The shares of the window's middle half and of its top rows in the window's background colour.
    double middleContent = 0;
    double topContent = 0;
    QImage shot;
};

// The size of the app's window without a frame.
constexpr int kAppWindowWidth = 460;
constexpr int kAppWindowHeight = 300;
// The share of the window's middle half in its background when the content is drawn: some 0.9 on the
// sign-in screen, the rest the mark, the texts and the button.
constexpr double kDrawnContentShare = 0.7;

// The node of sway's tree that shows a window of the process, or an empty object.
QJsonObject swayWindowOf(const QJsonObject& node, pid_t pid) {
    if (node.value(QStringLiteral("pid")).toInt(-1) == pid) return node;
    for (const char* list : {"nodes", "floating_nodes"}) {
        for (const auto& child : node.value(QLatin1String(list)).toArray()) {
            auto found = swayWindowOf(child.toObject(), pid);
            if (!found.isEmpty()) return found;
        }
    }
    return {};
}

// The share of the area's pixels in the app's window background, sRGB (10, 11, 13).
double contentShare(const QImage& image, QRect area) {
    area &= image.rect();
    if (area.isEmpty()) return 0;
    int content = 0;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - 10) <= 8 && std::abs(c.green() - 11) <= 8 && std::abs(c.blue() - 13) <= 8) ++content;
        }
    }
    return static_cast<double>(content) / (area.width() * area.height());
}

// Looks at the process's window (sway's tree, then grim) until `seen` holds or 30 seconds pass; the last
// sight.
AppWindowSight watchAppWindow(pid_t pid, const std::function<bool(const AppWindowSight&)>& seen) {
    test::TemporaryFolder folder;
    const std::string shot = (folder.path() / "window.ppm").string();
    AppWindowSight sight;
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    do {
        std::this_thread::sleep_for(200ms);
        sight = {};
        std::string tree;
        if (FILE* swaymsg = ::popen("swaymsg -r -t get_tree", "r")) {
            char buffer[4096];
            for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, swaymsg)) > 0;) tree.append(buffer, n);
            ::pclose(swaymsg);
        }
        const auto window = swayWindowOf(QJsonDocument::fromJson(QByteArray::fromStdString(tree)).object(), pid);
        const auto rect = window.value(QStringLiteral("rect")).toObject();
        sight.rect = QRect(rect.value(QStringLiteral("x")).toInt(), rect.value(QStringLiteral("y")).toInt(),
                           rect.value(QStringLiteral("width")).toInt(), rect.value(QStringLiteral("height")).toInt());
        sight.border = window.value(QStringLiteral("border")).toString().toStdString();
        if (sight.rect.isEmpty()) continue;
        const std::string region = std::to_string(sight.rect.x()) + "," + std::to_string(sight.rect.y()) + " " +
                                   std::to_string(sight.rect.width()) + "x" + std::to_string(sight.rect.height());
        if (std::system(("grim -t ppm -g '" + region + "' '" + shot + "'").c_str()) != 0) continue;
        sight.shot = QImage(QString::fromStdString(shot));
        const QRect whole = sight.shot.rect();
        sight.middleContent = contentShare(
            sight.shot, whole.adjusted(whole.width() / 4, whole.height() / 4, -whole.width() / 4, -whole.height() / 4));
        sight.topContent = contentShare(sight.shot, QRect(0, 0, whole.width(), 10));
    } while (!seen(sight) && std::chrono::steady_clock::now() < deadline);
    return sight;
}

}  // namespace

TEST_SUITE("frames-drawn") {
    TEST_CASE("the question is put as the app's own window: its toplevel carries the app_id before it is committed") {
        // libwayland writes every request of a connection made with WAYLAND_DEBUG=client to standard error.
        test::TemporaryFolder folder;
        const std::string log = (folder.path() / "requests.log").string();
        const int file = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        REQUIRE(file >= 0);
        const int savedError = ::dup(STDERR_FILENO);
        ::setenv("WAYLAND_DEBUG", "client", 1);
        ::dup2(file, STDERR_FILENO);
        const bool drawn = platform::compositorDrawsWindowFrames(kAppID, 2s);
        ::dup2(savedError, STDERR_FILENO);
        ::close(savedError);
        ::close(file);
        ::unsetenv("WAYLAND_DEBUG");
        CHECK(drawn);
        std::ifstream in(log);
        const std::string requests{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        const auto appID = requests.find(std::string(".set_app_id(\"") + kAppID + "\")");
        const auto commit = requests.find(".commit()");
        CAPTURE(requests);
        REQUIRE(appID != std::string::npos);
        REQUIRE(commit != std::string::npos);
        CHECK(appID < commit);
        // Never shown: no buffer is ever attached.
        CHECK(requests.find(".attach(") == std::string::npos);
    }

    TEST_CASE("a window of widgets shows in the compositor's frame without Qt loading a GL stack") {
        CHECK(platform::compositorDrawsWindowFrames(kAppID, 2s));
        std::vector<std::string> order;
        ShownWindow shown([&] { order = environmentOrder(); });
        // Qt draws no frame of its own: the surface is the window's content alone.
        CHECK(shown.window->windowHandle()->frameMargins().isNull());
        CHECK_FALSE(mapsGLStack());
        // Programs the app starts choose for themselves: Qt reads an empty value as none.
        const char* decorations = std::getenv("QT_WAYLAND_DISABLE_WINDOWDECORATION");
        CHECK((decorations && *decorations == '\0'));
        // Taking the setting back moved no variable under the threads that read the environment meanwhile.
        CHECK(environmentOrder() == order);
        // sway frames the window: nothing is kept for the next start.
        CHECK(learnFrames().value_or("(nothing)") == (std::getenv("SWAYSOCK") ? "normal" : "(nothing)"));
    }
}

TEST_SUITE("frames-ruled") {
    TEST_CASE("a sway rule that leaves the frame to the app is met by the window from the next start") {
        // The rule the user wrote; sway applies it only to a window it shows.
        REQUIRE(std::system("swaymsg 'for_window [app_id=\"brisko-desktop\"] border csd' >/dev/null") == 0);
        test::TemporaryFolder config;
        ::setenv("XDG_CONFIG_HOME", config.path().c_str(), 1);

        // The question before the first window never meets the rule: Qt is told to offer no frame, and the
        // shown window is told to frame itself.
        ShownWindow shown;
        CHECK(learnFrames() == std::optional<std::string>("csd"));
        CHECK(shown.window->windowHandle()->frameMargins().isNull());

        // The next start, a process of its own, frames its window.
        test::ChildProcess next({"/proc/self/exe", "--test-suite=frames-ruled-next"}, {"FRAMES_TEST_NEXT_START=1"});
        CHECK(next.wait(60s) == 0);
        // A start whose window sway frames itself, under another rule, forgets it.
        REQUIRE(std::system("swaymsg 'for_window [app_id=\"brisko-desktop-pixel\"] border pixel 4' >/dev/null") == 0);
        test::ChildProcess reruled({"/proc/self/exe", "--test-suite=frames-reruled-next"},
                                   {"FRAMES_TEST_NEXT_START=1"});
        CHECK(reruled.wait(60s) == 0);
    }

    TEST_CASE("the app's own window draws its content under the rule: without a frame at the first start, in Qt's "
              "from the next") {
        REQUIRE(std::system("swaymsg 'for_window [app_id=\"brisko-desktop\"] border csd' >/dev/null") == 0);
        // Nothing of this process's may lie over the app's window.
        if (qobject_cast<QApplication*>(QCoreApplication::instance())) {
            for (QWidget* widget : QApplication::topLevelWidgets()) widget->hide();
            test::processEventsFor(300ms);
        }
        // A new user's start, signed out, by itself: no session bus, the keychain in a file.
        test::TemporaryFolder home;
        const auto& path = home.path();
        std::filesystem::create_directory(path / "runtime", path);
        std::filesystem::permissions(path / "runtime", std::filesystem::perms::owner_all);
        for (const auto& [name, value] : std::vector<std::pair<const char*, std::string>>{
                 {"HOME", path.string()},
                 {"XDG_CONFIG_HOME", (path / "config").string()},
                 {"XDG_DATA_HOME", (path / "data").string()},
                 {"XDG_CACHE_HOME", (path / "cache").string()},
                 {"XDG_RUNTIME_DIR", (path / "runtime").string()},
                 {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (path / "no-bus").string()},
                 {"BRISKO_KEYCHAIN", "file"},
                 {"BRISKO_SERVICE_URL", "http://127.0.0.1:9"},
                 {"BRISKO_RESOURCES_DIR", BRISKO_SOURCE_DIR "/resources"},
             }) {
            ::setenv(name, value.c_str(), 1);
        }
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("QT_WAYLAND_DISABLE_WINDOWDECORATION");
        auto drawn = [](const AppWindowSight& sight) { return sight.middleContent > kDrawnContentShare; };
        auto framedByQt = [](const AppWindowSight& sight) {
            return sight.rect.width() > kAppWindowWidth && sight.rect.height() > kAppWindowHeight;
        };
        {
            test::ChildProcess first({BRISKO_APP_BINARY});
            const auto sight = watchAppWindow(first.pid(), drawn);
            CHECK(sight.rect.size() == QSize(kAppWindowWidth, kAppWindowHeight));
            CHECK(sight.middleContent > kDrawnContentShare);
            // What the rule did is kept once sway has applied it.
            CHECK(test::eventually(
                [&] {
                    return std::filesystem::exists(path /
                                                   "config/brisko-desktop/com.brisko.desktop.window-frames.plist");
                },
                30s));
        }
        test::ChildProcess next({BRISKO_APP_BINARY});
        const auto sight = watchAppWindow(next.pid(), [&](const auto& s) { return framedByQt(s) && drawn(s); });
        sight.shot.save(QStringLiteral("frames-ruled-app-window.png"));
        const std::string shown = std::to_string(sight.rect.width()) + "x" + std::to_string(sight.rect.height());
        CAPTURE(shown);
        CHECK(sight.border == "csd");
        CHECK(framedByQt(sight));
        // Qt's title bar above the content, and the content (the mark, the sign-in line and button on the dark
        // background) below it.
        CHECK(sight.topContent < 0.2);
        CHECK(sight.middleContent > kDrawnContentShare);
    }
}

TEST_SUITE("frames-reruled-next") {
    TEST_CASE("a start whose window sway frames forgets that a rule left the frame to the app") {
        if (!std::getenv("FRAMES_TEST_NEXT_START")) {
            MESSAGE("started by the frames-ruled suite only");
            return;
        }
        // The window's app_id is named by a rule that has sway draw a border.
        ShownWindow shown({}, "brisko-desktop-pixel");
        CHECK_FALSE(std::getenv("QT_WAYLAND_DISABLE_WINDOWDECORATION"));
        CHECK(learnFrames().value_or("(nothing)") == "pixel");
        // The start after that tells Qt again to offer no frame of its own.
        ::unsetenv("QT_QPA_PLATFORM");
        platform::prepareDesktopSession("brisko-desktop-pixel");
        const char* decorations = std::getenv("QT_WAYLAND_DISABLE_WINDOWDECORATION");
        CHECK((decorations && std::string_view(decorations) == "1"));
    }
}

TEST_SUITE("frames-ruled-next") {
    TEST_CASE("the start after a sway rule left the frame to the app") {
        if (!std::getenv("FRAMES_TEST_NEXT_START")) {
            MESSAGE("started by the frames-ruled suite only");
            return;
        }
        ShownWindow shown;
        // Qt was left to choose: nothing was set for it to take back.
        CHECK_FALSE(std::getenv("QT_WAYLAND_DISABLE_WINDOWDECORATION"));
        // The rule still holds: it stays remembered.
        CHECK(learnFrames() == std::optional<std::string>("csd"));
        // sway tells the shown window to frame itself, and Qt does.
        CHECK(test::processEventsUntil([&] { return !shown.window->windowHandle()->frameMargins().isNull(); }, 10s));
    }
}

TEST_SUITE("frames-left") {
    TEST_CASE("Qt frames a window itself where the compositor leaves the frame to the client") {
        CHECK_FALSE(platform::compositorDrawsWindowFrames(kAppID, 2s));
        ShownWindow shown;
        CHECK_FALSE(shown.window->windowHandle()->frameMargins().isNull());
    }
}

TEST_SUITE("silent") {
    TEST_CASE("sway's tree is read within its bound, and an answer that is not sway's tree reads as none") {
        // A stand-in at SWAYSOCK that answers each connection with the bytes given (or nothing) and stays open.
        auto header = [](std::uint32_t length, std::uint32_t type, std::string_view magic = "i3-ipc") {
            std::string bytes(magic);
            bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
            bytes.append(reinterpret_cast<const char*>(&type), sizeof type);
            return bytes;
        };
        const std::string tree = R"({"type":"root","nodes":[{"type":"output","floating_nodes":[)"
                                 R"({"app_id":"brisko-desktop","pid":)" +
                                 std::to_string(::getpid()) + R"(,"border":"csd","current_border_width":2}]}]})";
        const std::string unapplied = R"({"nodes":[{"app_id":"brisko-desktop","pid":)" + std::to_string(::getpid()) +
                                      R"(,"border":"none","current_border_width":0}]})";
        struct Case {
            const char* name;
            std::string answer;
            std::optional<std::string> border;
        };
        const std::vector<Case> cases{
            {"the tree", header(static_cast<std::uint32_t>(tree.size()), 4) + tree, "csd"},
            {"a window sway has not applied yet", header(static_cast<std::uint32_t>(unapplied.size()), 4) + unapplied,
             std::nullopt},
            {"silence", "", std::nullopt},
            {"a tree cut short", header(static_cast<std::uint32_t>(tree.size()), 4) + tree.substr(0, 20), std::nullopt},
            {"another message type", header(static_cast<std::uint32_t>(tree.size()), 0) + tree, std::nullopt},
            {"another magic", header(static_cast<std::uint32_t>(tree.size()), 4, "i4-ipc") + tree, std::nullopt},
            {"a length past any tree", header(0xFFFFFFF0u, 4), std::nullopt},
            {"not JSON", header(5, 4) + "{]}[x", std::nullopt},
        };
        for (const auto& c : cases) {
            CAPTURE(c.name);
            test::TemporaryFolder folder;
            const std::string path = (folder.path() / "sway-ipc.sock").string();
            const int listener = unixSocket(path, true);
            REQUIRE(listener >= 0);
            std::thread server([&] {
                const int peer = ::accept(listener, nullptr, nullptr);
                if (peer < 0) return;
                char request[14];
                (void)::recv(peer, request, sizeof request, MSG_WAITALL);
                if (!c.answer.empty()) (void)::send(peer, c.answer.data(), c.answer.size(), MSG_NOSIGNAL);
                // Held open past the reader's bound: only the bound ends the wait.
                pollfd closed{peer, POLLRDHUP, 0};
                (void)::poll(&closed, 1, 5000);
                ::close(peer);
            });
            ::setenv("SWAYSOCK", path.c_str(), 1);
            const auto started = std::chrono::steady_clock::now();
            CHECK(platform::swayWindowBorder(kAppID, ::getpid(), 300ms) == c.border);
            CHECK(std::chrono::steady_clock::now() - started < 3s);
            ::unsetenv("SWAYSOCK");
            server.join();
            ::close(listener);
        }
    }

    TEST_CASE("a compositor that accepts the connection and never answers is taken to leave frames to the client") {
        test::TemporaryFolder folder;
        const std::string path = (folder.path() / "wayland-silent").string();
        const int listener = unixSocket(path, true);
        REQUIRE(listener >= 0);
        ::setenv("WAYLAND_DISPLAY", path.c_str(), 1);
        // The kernel completes the connection from the backlog; nobody ever reads it.
        CHECK_FALSE(platform::compositorDrawsWindowFrames(kAppID, 300ms));
        ::close(listener);
    }

    TEST_CASE("a connection handed over in WAYLAND_SOCKET is left as it was handed") {
        // A launcher's hand-over: one end of a socket pair, open across exec, named in the variable.
        int ends[2];
        REQUIRE(::socketpair(AF_UNIX, SOCK_STREAM, 0, ends) == 0);
        const std::string handed = std::to_string(ends[0]);
        ::setenv("WAYLAND_SOCKET", handed.c_str(), 1);
        CHECK_FALSE(platform::compositorDrawsWindowFrames(kAppID, 300ms));
        const char* left = std::getenv("WAYLAND_SOCKET");
        CHECK((left && left == handed));
        CHECK(isOpen(ends[0]));
        CHECK(::fcntl(ends[0], F_GETFD) == 0);
        // Nothing was sent on it.
        pollfd peer{ends[1], POLLIN, 0};
        CHECK(::poll(&peer, 1, 0) == 0);
        ::unsetenv("WAYLAND_SOCKET");
        ::close(ends[0]);
        ::close(ends[1]);
    }
}

TEST_SUITE("handed") {
    TEST_CASE("a window shows through a connection handed over in WAYLAND_SOCKET") {
        const char* display = std::getenv("WAYLAND_DISPLAY");
        REQUIRE(display);
        const int connection = unixSocket(display, false);
        REQUIRE(connection >= 0);
        // Open across exec, as a launcher hands it over; the compositor is reachable through it alone.
        REQUIRE(::fcntl(connection, F_SETFD, 0) == 0);
        const std::string handed = std::to_string(connection);
        ::setenv("WAYLAND_SOCKET", handed.c_str(), 1);
        test::TemporaryFolder folder;
        ::setenv("WAYLAND_DISPLAY", (folder.path() / "wayland-nobody").c_str(), 1);
        platform::prepareDesktopSession(kAppID);
        const char* left = std::getenv("WAYLAND_SOCKET");
        REQUIRE((left && left == handed));
        REQUIRE(isOpen(connection));
        ShownWindow shown;
        CHECK(shown.window->windowHandle()->isExposed());
    }
}
