// Who draws a window's frame on Wayland, and what Qt loads for it: the app's start-up
// (prepareDesktopSession) asks the compositor that scripts/with-compositor.sh started, then a window of
// widgets is shown as the app shows its own. Suites, each in a session of its own: "frames-drawn" (sway,
// kwin_wayland: the compositor draws frames), "frames-left" (weston: it leaves them to the client), "handed" (sway
// reached only through a connection handed over in WAYLAND_SOCKET) and "silent" (no compositor: one that accepts the
// connection and never answers, and a handed connection nobody serves).
#include <doctest/doctest.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QWindow>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/desktop/CompositorFrames.hpp"
#include "platform/desktop/DesktopServices.hpp"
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

// The app's start-up, then a window of widgets shown and exposed. The application lives as long as the
// process, as the app's does. `beforeForgetting` runs once the window is shown, before the app takes back
// Qt's window settings.
struct ShownWindow {
    QLabel* window = nullptr;

    explicit ShownWindow(const std::function<void()>& beforeForgetting = {}) {
        static int argc = 1;
        static char name[] = "frames-test";
        static char* argv[] = {name, nullptr};
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("QT_WAYLAND_DISABLE_WINDOWDECORATION");
        platform::prepareDesktopSession(kAppID);
        static auto* application = new QApplication(argc, argv);
        QGuiApplication::setDesktopFileName(QString::fromUtf8(kAppID));
        (void)application;
        static auto* label = new QLabel(QStringLiteral("記録中"));
        window = label;
        window->setWindowTitle(QStringLiteral("Frames Test"));
        window->resize(320, 200);
        window->show();
        if (beforeForgetting) beforeForgetting();
        platform::forgetQtWindowSettings();
        REQUIRE(QGuiApplication::platformName() == QStringLiteral("wayland"));
        REQUIRE(test::processEventsUntil([this] { return window->windowHandle()->isExposed(); }, 20s));
    }
};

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
