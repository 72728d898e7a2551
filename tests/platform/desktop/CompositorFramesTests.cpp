// Who draws a window's frame on Wayland, and what Qt loads for it: the app's start-up
// (prepareDesktopSession) asks the compositor that scripts/with-compositor.sh started, then a window of
// widgets is shown as the app shows its own. Suites, each in a session of its own: "frames-drawn" (sway,
// kwin_wayland: the compositor draws frames), "frames-left" (weston: it leaves them to the client) and
// "silent" (a compositor that accepts the connection and never answers).
#include <doctest/doctest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <QApplication>
#include <QLabel>
#include <QWindow>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/desktop/CompositorFrames.hpp"
#include "platform/desktop/DesktopServices.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"

using namespace brisko;
using namespace std::chrono_literals;

namespace {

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

// The app's start-up, then a window of widgets shown and exposed. The application lives as long as the
// process, as the app's does.
struct ShownWindow {
    QLabel* window = nullptr;

    ShownWindow() {
        static int argc = 1;
        static char name[] = "frames-test";
        static char* argv[] = {name, nullptr};
        ::unsetenv("QT_QPA_PLATFORM");
        ::unsetenv("QT_WAYLAND_DISABLE_WINDOWDECORATION");
        platform::prepareDesktopSession();
        static auto* application = new QApplication(argc, argv);
        (void)application;
        static auto* label = new QLabel(QStringLiteral("記録中"));
        window = label;
        window->setWindowTitle(QStringLiteral("Frames Test"));
        window->resize(320, 200);
        window->show();
        platform::forgetQtWindowSettings();
        REQUIRE(QGuiApplication::platformName() == QStringLiteral("wayland"));
        REQUIRE(test::processEventsUntil([this] { return window->windowHandle()->isExposed(); }, 20s));
    }
};

}  // namespace

TEST_SUITE("frames-drawn") {
    TEST_CASE("a window of widgets shows in the compositor's frame without Qt loading a GL stack") {
        CHECK(platform::compositorDrawsWindowFrames(2s));
        ShownWindow shown;
        // Qt draws no frame of its own: the surface is the window's content alone.
        CHECK(shown.window->windowHandle()->frameMargins().isNull());
        CHECK_FALSE(mapsGLStack());
        // Programs the app starts choose for themselves.
        CHECK(std::getenv("QT_WAYLAND_DISABLE_WINDOWDECORATION") == nullptr);
    }
}

TEST_SUITE("frames-left") {
    TEST_CASE("Qt frames a window itself where the compositor leaves the frame to the client") {
        CHECK_FALSE(platform::compositorDrawsWindowFrames(2s));
        ShownWindow shown;
        CHECK_FALSE(shown.window->windowHandle()->frameMargins().isNull());
    }
}

TEST_SUITE("silent") {
    TEST_CASE("a compositor that accepts the connection and never answers is taken to leave frames to the client") {
        test::TemporaryFolder folder;
        const std::string path = (folder.path() / "wayland-silent").string();
        const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        REQUIRE(listener >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        REQUIRE(path.size() < sizeof address.sun_path);
        path.copy(address.sun_path, path.size());
        REQUIRE(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        REQUIRE(::listen(listener, 4) == 0);
        ::setenv("WAYLAND_DISPLAY", path.c_str(), 1);
        // The kernel completes the connection from the backlog; nobody ever reads it.
        CHECK_FALSE(platform::compositorDrawsWindowFrames(300ms));
        ::close(listener);
    }
}
