// The application delegate offscreen: the tray menu's items and header, its start/stop action, the
// window's single instance and fixed size, and the hand-over of URLs.
#include <doctest/doctest.h>

#include <QAction>
#include <QApplication>
#include <QMenu>
#include <QSystemTrayIcon>
#include <QTest>

#include "app/AccessibilityPermissionMonitor.hpp"
#include "app/AppDelegate.hpp"
#include "app/CompanionViewModel.hpp"
#include "app/Updater.hpp"
#include "app/views/AccessibilityStatusLine.hpp"
#include "app/views/CompanionContentView.hpp"
#include "app/views/HeroStatus.hpp"
#include "app/views/MainWindow.hpp"
#include "app/views/PulsingDot.hpp"
#include "core/AppDelegateSwizzler.hpp"
#include "platform/desktop/Accessibility.hpp"
#include "platform/desktop/DesktopBackendChoice.hpp"
#include "tests/app/AppTestSupport.hpp"

#if BRISKO_HAVE_QT_FONT_CACHE
#include <QtGui/private/qfont_p.h>
#endif

using namespace brisko::app;
using namespace brisko::app::test;
namespace platform = brisko::platform;

namespace {
// Each test gets a fresh recorder fixture, permission monitor and delegate that has already gone
// through launch. The monitor is built in the initializer list, before the body runs, so it exists
// when the delegate receives it.
struct DelegateFixture {
    RecorderFixture f;
    std::shared_ptr<AccessibilityPermissionMonitor> monitor;
    std::unique_ptr<AppDelegate> delegate;

    // The default operations are three stubs: two return true and one does nothing. The backend
    // test passes desktopOperations() instead, so that the monitor reads the shared accessibility
    // state that test installs.
    explicit DelegateFixture(AccessibilityPermissionMonitor::Operations operations = {
                                 [] { return true; }, [] {}, [](std::string_view) { return true; }})
        : monitor(AccessibilityPermissionMonitor::make(std::move(operations))) {
        // The single QApplication must exist before AppDelegate builds any widget; qtApp() creates
        // it on the first call and returns it after that.
        qtApp();
        // The frontmost application is set before launch, so the recorder's samples name "Editor",
        // which the rotation test finds in the header.
        f.workspace->setFrontmostApplication(app("Editor"));
        delegate = std::make_unique<AppDelegate>(AppServices{f.auth, f.recorder, monitor}, false);
        // The two launch callbacks run in the order the application itself would call them.
        delegate->applicationWillFinishLaunching();
        delegate->applicationDidFinishLaunching();
    }
    // A recorder still running when a test ends is stopped here. The wait for an upload happens
    // only when signed in, because without an account nothing is sent and an unconditional wait
    // would always time out.
    ~DelegateFixture() {
        if (f.recorder->isTracking()) {
            f.recorder->stop();
            // Only a signed-in account's samples go out: then the last upload is waited for.
            if (f.auth->isAuthenticated()) waitFor([&] { return !f.service.ingests().empty(); });
        }
    }
    // Separators become "-", so a single list comparison shows the menu's layout with its groups.
    QStringList menuTitles() const {
        QStringList titles;
        for (auto* a : delegate->statusMenu()->actions())
            titles << (a->isSeparator() ? QStringLiteral("-") : a->text());
        return titles;
    }
    // The header is either plain text items or a header view, depending on usesTextHeader();
    // either way this returns the same list of strings, so the checks do not depend on which one
    // is used.
    QStringList headerTexts() const {
        return delegate->usesTextHeader() ? delegate->headerTextItems() : delegate->headerView()->visibleTexts();
    }
};
}  // namespace

TEST_CASE("launch: the stopped tray item with its menu and the 460 x 300 window in front") {
    DelegateFixture d;
    auto titles = d.menuTitles();
    // Only the last six entries are compared, so the header items above them can change without
    // breaking this check.
    CHECK(titles.mid(titles.size() - 6) ==
          QStringList({QStringLiteral("-"), QStringLiteral("記録を開始"), QStringLiteral("アプリを開く"),
                       QStringLiteral("アップデートを確認"), QStringLiteral("-"),
                       QStringLiteral("Brisko Desktop を終了")}));
    CHECK(d.delegate->statusItem()->toolTip() == QStringLiteral("Brisko Desktop (停止中)"));
    CHECK(d.headerTexts() == QStringList{QStringLiteral("停止中")});
    auto* window = d.delegate->window();
    REQUIRE(window);
    CHECK(window->isVisible());
    CHECK(window->windowTitle() == QStringLiteral("Brisko Desktop"));
    CHECK(window->size() == QSize(460, 300));
    // Equal minimum and maximum sizes mean the user cannot resize the window.
    CHECK(window->minimumSize() == window->maximumSize());
    CHECK_FALSE(d.f.recorder->isTracking());
    CHECK(d.delegate->updaterController()->isStarted());
    QStringList shortcuts;
    for (auto* a : d.delegate->mainMenuActions()) shortcuts << a->shortcut().toString();
    // The main menu's shortcuts are expected in this order: quit, then cut, copy, paste and select
    // all.
    CHECK(shortcuts == QStringList({QStringLiteral("Ctrl+Q"), QStringLiteral("Ctrl+X"), QStringLiteral("Ctrl+C"),
                                    QStringLiteral("Ctrl+V"), QStringLiteral("Ctrl+A")}));
}

TEST_CASE("the tray's start item records, and both the tray and the window follow; choosing it again stops") {
    DelegateFixture d;
    // Signing in first makes the stop below upload something, so exactly one ingest can be
    // awaited.
    d.f.signInUser();
    auto* vm = d.delegate->window()->content()->viewModel();
    d.delegate->startStopItem()->trigger();
    CHECK(d.f.recorder->isTracking());
    CHECK(vm->isRunning());
    CHECK(d.delegate->statusItem()->toolTip() == QStringLiteral("Brisko Desktop (記録中)"));
    CHECK(d.delegate->startStopItem()->text() == QStringLiteral("記録を停止"));

    // Triggering the same item a second time stops recording. Both the recorder and the view model
    // must follow, and the item's text goes back to the start label.
    d.delegate->startStopItem()->trigger();
    CHECK_FALSE(d.f.recorder->isTracking());
    CHECK_FALSE(vm->isRunning());
    CHECK(d.delegate->startStopItem()->text() == QStringLiteral("記録を開始"));
    REQUIRE(waitFor([&] { return d.f.service.ingests().size() == 1; }));

    // The window's switch moves the tray item too.
    vm->setSwitchValue(true);
    CHECK(d.delegate->statusItem()->toolTip() == QStringLiteral("Brisko Desktop (記録中)"));
}

// The chosen backend is none, and its reason is installed as the shared untrusted accessibility
// state. The inner block destroys the delegate before the shared state is reset to null, so later
// tests start without it.
TEST_CASE("where no backend sees the session's windows, the window says so from the start with the advice and no "
          "allow button, and the window and the tray say nothing is recorded while recording is on") {
    // A wlroots compositor without the window list (cage): it answers, with idle notifications and a seat.
    const auto choice = platform::chooseDesktopBackend({.waylandSession = true,
                                                        .currentDesktop = "cage",
                                                        .offers = {.connected = true, .extIdle = true, .seat = true}});
    REQUIRE(choice.backend == platform::DesktopBackend::none);
    platform::Accessibility::setShared(platform::Accessibility::untrusted(choice.reason));
    {
        DelegateFixture d(AccessibilityPermissionMonitor::desktopOperations());
        d.f.signInUser();
        auto* content = d.delegate->window()->content();
        REQUIRE(waitFor([&] { return content->showsSignedInContent(); }));
        // Pending main-loop work is drained so the hero and its accessibility line show the state
        // that follows from sign-in.
        platform::MainLoop::drain();
        auto* hero = content->heroStatus();
        auto* line = hero->accessibilityLine();
        // The same checks run before and after recording starts, to show that starting does not
        // change the line.
        const auto saysNoWindows = [&] {
            CHECK(line->statusText() == QStringLiteral("このセッションのウィンドウは見えません — 何も記録されません"));
            CHECK(line->buttonText().isEmpty());
            CHECK(line->showsHint());
            CHECK(line->hintText() == QString::fromStdString(choice.reason));
        };
        saysNoWindows();
        CHECK(hero->stateText() == QStringLiteral("停止中"));
        CHECK(d.delegate->statusItem()->toolTip() == QStringLiteral("Brisko Desktop (停止中)"));

        d.delegate->startStopItem()->trigger();
        platform::MainLoop::drain();
        // Recording is on, yet nothing can be seen. The state reads "記録できません", the dot stays
        // inactive and the tooltip matches, while the tray item still offers to stop.
        CHECK(hero->stateText() == QStringLiteral("記録できません"));
        CHECK_FALSE(hero->dot()->isActive());
        CHECK(d.delegate->statusItem()->toolTip() == QStringLiteral("Brisko Desktop (記録できません)"));
        CHECK(d.delegate->startStopItem()->text() == QStringLiteral("記録を停止"));
        // Emitting aboutToShow makes the delegate refresh the header, just as opening the menu
        // does.
        emit d.delegate->statusMenu()->aboutToShow();
        CHECK(d.headerTexts() == QStringList{QStringLiteral("記録できません")});
        // The switch's prompt changes nothing on the line: there is still nothing to allow.
        saysNoWindows();
        // The screenshot is only written to the working directory; nothing is checked against it.
        d.delegate->window()->grab().save(QStringLiteral("window-no-windows-seen.png"));

        d.delegate->startStopItem()->trigger();
        platform::MainLoop::drain();
        CHECK(hero->stateText() == QStringLiteral("停止中"));
    }
    platform::Accessibility::setShared(nullptr);
}

// While stopped, the message index stays 0. Each opening while recording moves it forward by one
// and wraps after 11 lines: 1 through 10, then 0, then 1, which gives twelve openings.
TEST_CASE("opening the menu while recording rotates the encouragement: lines 1 to 10, then 0, then 1") {
    DelegateFixture d;
    d.f.accessibility->setTitle(4242, "README.md");
    auto openMenu = [&] { emit d.delegate->statusMenu()->aboutToShow(); };
    openMenu();
    CHECK(d.headerTexts() == QStringList{QStringLiteral("停止中")});
    CHECK(d.delegate->messageIndex() == 0);

    d.delegate->startStopItem()->trigger();
    const auto& lines = AppDelegate::statusMessages();
    REQUIRE(lines.size() == 11);
    std::vector<std::size_t> expected{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 0, 1};
    for (auto index : expected) {
        openMenu();
        auto texts = d.headerTexts();
        // Only the first eight characters of each message are compared, so text the header places
        // after them does not affect the check.
        CHECK(texts.last().startsWith(QString::fromStdString(lines[index]).left(8)));
    }
    CHECK(d.headerTexts().join(' ').contains(QStringLiteral("Editor")));
    CHECK(d.headerTexts().join(' ').contains(QStringLiteral("README.md")));
    // The header view is null when the header is made of text items, so the screenshot is taken
    // only when a view exists.
    if (d.delegate->headerView()) d.delegate->headerView()->grab().save(QStringLiteral("tray-menu-header.png"));
}

TEST_CASE("the window is made once; closing hides it and reopening brings the same one back at its size") {
    DelegateFixture d;
    auto* window = d.delegate->window();
    window->close();
    CHECK_FALSE(window->isVisible());
    d.delegate->handleOpenWindow();
    // Comparing pointers shows the window is reused, not rebuilt, both when it is opened from the
    // menu and when the app is reopened.
    CHECK(d.delegate->window() == window);
    CHECK(window->isVisible());
    CHECK(d.delegate->applicationShouldHandleReopen());
    CHECK(d.delegate->window() == window);
    CHECK(window->size() == QSize(460, 300));
}

TEST_CASE("every close lets go of the fonts, and the reopened window draws exactly as before") {
    DelegateFixture d;
    auto* window = d.delegate->window();
    // Pending events are processed before the grab, so the reference image is taken after layout
    // and painting are done.
    QApplication::processEvents();
    const QImage before = window->grab().toImage();
    // Two rounds show that the font cache is released and the drawing stays the same on every
    // close and reopen, not just the first.
    for (int round = 0; round < 2; ++round) {
        CAPTURE(round);
#if BRISKO_HAVE_QT_FONT_CACHE
        // A changed cache id means a new QFontCache instance was created after the old one was
        // dropped. The wait allows up to ten seconds.
        const int cache = QFontCache::instance()->id();
        window->close();
        // Once the window has been hidden for a moment the font cache is dropped; asking for it
        // then makes a new one.
        CHECK(QTest::qWaitFor([&] { return QFontCache::instance()->id() != cache; }, 10000));
#else
        window->close();
#endif
        d.delegate->handleOpenWindow();
        QApplication::processEvents();
        CHECK(window->grab().toImage() == before);
    }
}

TEST_CASE("URLs are offered to the Ezevar sign-in until one is accepted") {
    DelegateFixture d;
    d.f.ezevar->accepts = [](std::string_view url) { return url.find("oauth2callback") != std::string_view::npos; };
    d.delegate->openURLs({"brisko://open", "com.example:/oauth2callback?code=1", "brisko://after"});
    CHECK(d.f.ezevar->offered == std::vector<std::string>{"brisko://open", "com.example:/oauth2callback?code=1"});
}

TEST_CASE("URLs the app is asked to open reach the app-delegate proxy's interceptors, then the sign-in") {
    struct Interceptor : brisko::core::ApplicationDelegate {
        std::vector<std::string> seen;
        std::optional<bool> applicationOpenURLs(const std::vector<std::string>& urls) override {
            seen.insert(seen.end(), urls.begin(), urls.end());
            return true;
        }
    };
    DelegateFixture d;  // launching turns the proxy on
    auto interceptor = std::make_shared<Interceptor>();
    // Registration returns an optional id, and a failed registration would leave it empty. The
    // interceptor is unregistered before the checks run, so it cannot see URLs from later tests.
    auto id = brisko::core::AppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
    REQUIRE(id);
    d.delegate->openURLs({"brisko://open"});
    brisko::core::AppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(*id);
    CHECK(interceptor->seen == std::vector<std::string>{"brisko://open"});
    // The interceptor's answer does not keep the URL from the sign-in layer.
    CHECK(d.f.ezevar->offered == std::vector<std::string>{"brisko://open"});
}

TEST_CASE("the update check tells the user where updates come from") {
    DelegateFixture d;
    // A notice is expected afterwards, naming the package manager as the source of updates. It is
    // closed at the end so no window stays open after the test.
    d.delegate->handleCheckForUpdates();
    auto* notice = d.delegate->updaterController()->notice();
    REQUIRE(notice);
    CHECK(notice->text().contains(QStringLiteral("パッケージマネージャー")));
    notice->close();
}
