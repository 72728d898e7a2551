// The window's views rendered offscreen in each state (signed out, signed in and stopped, recording,
// permission missing), the tray header, and the building blocks.
#include <doctest/doctest.h>

#include <QAbstractButton>
#include <QFontInfo>
#include <QImage>
#include <QLayout>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QTest>

#include "app/CompanionViewModel.hpp"
#include "app/views/AccessibilityStatusLine.hpp"
#include "app/views/AccountSection.hpp"
#include "app/views/BriskoMark.hpp"
#include "app/views/CapsuleButton.hpp"
#include "app/views/CompanionContentView.hpp"
#include "app/views/HeroStatus.hpp"
#include "app/views/LoginView.hpp"
#include "app/views/MCToggle.hpp"
#include "app/views/MenuBarHeader.hpp"
#include "app/views/Palette.hpp"
#include "app/views/PulsingDot.hpp"
#include "app/views/SystemFont.hpp"
#include "app/views/TextLabel.hpp"
#include "tests/app/AppTestSupport.hpp"

using namespace brisko::app;
using namespace brisko::app::test;
namespace platform = brisko::platform;

namespace {
// Lets the layouts settle: each pass may post the next layout request.
void settle() {
    // A fixed eight passes, each sending posted layout requests and then the other pending events,
    // since one layout can post another.
    for (int i = 0; i < 8; ++i) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QApplication::processEvents();
    }
}

struct WindowFixture {
    RecorderFixture f;
    // The trust callback reads this flag on every check, so a test can change it and call refresh.
    bool trusted = true;
    // The three callbacks are, in order, the trust check, the prompt and the settings opener, as
    // the designated initializers in later tests name them.
    std::shared_ptr<AccessibilityPermissionMonitor> monitor = AccessibilityPermissionMonitor::make({
        [this] { return trusted; },
        [] {},
        [](std::string_view) { return true; },
    });
    CompanionViewModel* vm;
    std::unique_ptr<CompanionContentView> view;

    WindowFixture() {
        qtApp();
        f.workspace->setFrontmostApplication(app("Editor"));
        vm = new CompanionViewModel(monitor, f.recorder, f.auth);
        view = std::make_unique<CompanionContentView>(vm);
        view->show();
    }
    ~WindowFixture() {
        if (f.recorder->isTracking()) {
            f.recorder->stop();
            // Only a signed-in account's samples go out: then the last upload is waited for.
            if (f.auth->isAuthenticated()) waitFor([&] { return !f.service.ingests().empty(); });
        }
    }
    // Settles the layouts, grabs the view and saves the image as a PNG named after the state in
    // the working directory.
    QImage shot(const char* name) {
        settle();
        QImage image = view->grab().toImage();
        image.save(QString::fromUtf8(name) + QStringLiteral(".png"));
        return image;
    }
};

// What of the window's content is cut: each shown text, mark and button must lie wholly inside the
// window, and each wrapping text must have all the height its lines need.
std::string cutContent(const CompanionContentView& view) {
    QStringList cut;
    for (auto* child : view.findChildren<QWidget*>()) {
        // Only visible leaf widgets are checked; containers are skipped because their children are
        // checked themselves.
        if (!child->isVisibleTo(&view) || !child->findChildren<QWidget*>().isEmpty()) continue;
        const QRect area(child->mapTo(&view, QPoint(0, 0)), child->size());
        auto* label = qobject_cast<TextLabel*>(child);
        // A text label is named by its first 24 characters, any other widget by its class name.
        const QString name = label ? label->text().left(24) : QString::fromUtf8(child->metaObject()->className());
        if (!view.rect().contains(area)) cut << name + QStringLiteral(" outside the window");
        // For a wrapping label, heightForWidth at its current width is the height its lines need.
        if (label && label->hasHeightForWidth() && label->height() < label->heightForWidth(label->width()))
            cut << name + QStringLiteral(" short of its lines");
    }
    // An empty string means nothing is cut; otherwise CHECK shows the whole list when it fails.
    return cut.join(QStringLiteral("; ")).toStdString();
}

bool hasInk(const QImage& image, QRect area, const QColor& background) {
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            // Any pixel that differs from the background counts as ink; both ends of the area are
            // included.
            if (QColor(image.pixel(x, y)) != background) return true;
        }
    }
    return false;
}
}  // namespace

TEST_CASE("Japanese text renders with a CJK font") {
    qtApp();
    // QFontInfo reports the family that was actually matched, not the one that was asked for.
    QFontInfo info(systemFont(12));
    CHECK(info.family().contains(QStringLiteral("CJK")));
    QFontMetrics metrics(systemFont(12));
    // A kanji and a katakana must be in the font itself, not supplied by a fallback.
    CHECK(metrics.inFontUcs4(U'記'));
    CHECK(metrics.inFontUcs4(U'ロ'));
}

TEST_CASE("signed out: the sign-in screen, 460 x 300 on the dark background") {
    WindowFixture w;
    CHECK_FALSE(w.view->showsSignedInContent());
    auto image = w.shot("window-signed-out");
    CHECK(image.size() == QSize(460, 300));
    // Pixel (2, 2) lies in the corner, clear of all content.
    CHECK(QColor(image.pixel(2, 2)) == Palette::background());
    CHECK(w.view->loginView()->signInButton()->text() == QStringLiteral("Ezevar でログイン"));
    // The mark, the wordmark, the note and the accent button are drawn in the middle column.
    CHECK(hasInk(image, QRect(200, 40, 60, 220), Palette::background()));
    CHECK(QColor(image.pixel(230, 300 - 90)).isValid());
    // Nobody is polled while signed out.
    CHECK(w.monitor->timer() == nullptr);
}

TEST_CASE("signed in and stopped, then recording: the panel, the account row and the privacy note") {
    WindowFixture w;
    // A long address checks that the account row fits it without cutting anything.
    w.f.signInUser("a.very.long.address.for.testing@example-company.co.jp");
    REQUIRE(waitFor([&] { return w.view->showsSignedInContent(); }));
    auto stopped = w.shot("window-signed-in-stopped");
    CHECK(stopped.size() == QSize(460, 300));
    CHECK(cutContent(*w.view) == "");
    auto* hero = w.view->heroStatus();
    CHECK(hero->stateText() == QStringLiteral("停止中"));
    CHECK(hero->showsHint());
    CHECK_FALSE(hero->dot()->isPulsing());
    CHECK(hero->accessibilityLine()->statusText() == QStringLiteral("アクセシビリティ 許可済み"));
    CHECK(hero->accessibilityLine()->buttonText().isEmpty());
    CHECK(w.view->accountSection()->emailText() ==
          QStringLiteral("a.very.long.address.for.testing@example-company.co.jp"));
    // The avatar letter is the address's first character in lower case, as the Zed case further on
    // also shows.
    CHECK(w.view->accountSection()->avatarLetter() == QStringLiteral("a"));
    // The privacy note's two lines stay inside the window, above the bottom padding.
    CHECK(hasInk(stopped, QRect(60, 250, 340, 25), Palette::background()));
    // The poll runs while the signed-in column is shown, once.
    REQUIRE(w.monitor->timer() != nullptr);
    auto timer = w.monitor->timer();
    // Asking for polling again while a timer runs keeps the same timer rather than starting a
    // second one.
    w.view->startPermissionPolling();
    CHECK(w.monitor->timer() == timer);

    // Flip the switch by clicking it.
    QTest::mouseClick(hero->toggle(), Qt::LeftButton, {}, QPoint(10, 15));
    CHECK(w.vm->isRunning());
    CHECK(w.f.recorder->isTracking());
    // Waits 260 ms so the recording state has been drawn before the grab.
    QTest::qWait(260);
    auto recording = w.shot("window-recording");
    CHECK(hero->stateText() == QStringLiteral("記録中"));
    CHECK_FALSE(hero->showsHint());
    CHECK(hero->dot()->isPulsing());
    CHECK(hero->toggle()->isOn());
    // The cyan glow sits near the top-right corner of the panel.
    QColor glow(recording.pixel(440, 3));
    CHECK(glow.blue() > Palette::background().blue());

    // Hiding the window stops the poll and clears the timer.
    w.view->hide();
    CHECK(w.monitor->timer() == nullptr);
}

TEST_CASE("permission missing: the caution line, then the settings button and hint once asked") {
    WindowFixture w;
    w.trusted = false;
    // refresh makes the monitor read the trust flag again, which is now false.
    w.monitor->refresh();
    w.f.signInUser();
    REQUIRE(waitFor([&] { return w.view->showsSignedInContent(); }));
    // Draining lets queued main-loop updates reach the view before its texts are read.
    platform::MainLoop::drain();
    auto* line = w.view->heroStatus()->accessibilityLine();
    CHECK(line->statusText() == QStringLiteral("アクセシビリティ 未許可 — ウィンドウタイトルを記録できません"));
    CHECK(line->buttonText() == QStringLiteral("許可する"));
    CHECK_FALSE(line->showsHint());
    // After the first request, the button switches to the settings text and the hint appears.
    w.monitor->requestIfNeeded();
    platform::MainLoop::drain();
    CHECK(line->buttonText() == QStringLiteral("システム設定を開く"));
    CHECK(line->showsHint());
    auto image = w.shot("window-permission-missing");
    CHECK(image.size() == QSize(460, 300));
    CHECK(cutContent(*w.view) == "");
}

TEST_CASE("where the session decides the permission, the line says so instead of offering settings") {
    qtApp();
    // Reasons as the desktop backends give them: one line, two, and three lines of English or Japanese.
    const char* reasons[] = {
        "No X11 display answers.",
        "No X11 display answers, so the frontmost window's title cannot be read (a Wayland session without "
        "Xwayland does not let applications see other windows).",
        "GNOME Shell on Wayland shows other windows only to its extensions: the app has installed its extension, "
        "which GNOME Shell finds once you log out and log in again; then enable it in the Extensions app "
        "(or with gnome-extensions enable) and recording sees the frontmost window.",
        "このデスクトップでは、拡張機能を通してのみほかのウィンドウが見えます。拡張機能はインストール済みです。"
        "いったんログアウトして再びログインしてから、拡張機能アプリで有効にしてください。有効になると、"
        "最前面のウィンドウのタイトルを記録できます。",
    };
    // The reasons differ in length, so the hint wraps to a different number of lines each time,
    // and cutContent checks each fits.
    for (const std::string reason : reasons) {
        CAPTURE(reason);
        RecorderFixture f;
        f.workspace->setFrontmostApplication(app("Editor"));
        auto monitor = AccessibilityPermissionMonitor::make({
            .isTrustedProvider = [] { return false; },
            .promptHandler = [] {},
            .settingsOpener = [](std::string_view) { return true; },
            .settingsAddress = std::nullopt,
            .untrustedReason = [reason] { return reason; },
        });
        auto* vm = new CompanionViewModel(monitor, f.recorder, f.auth);
        CompanionContentView view(vm);
        view.show();
        f.signInUser();
        REQUIRE(waitFor([&] { return view.showsSignedInContent(); }));
        CHECK(cutContent(view) == "");
        monitor->requestIfNeeded();
        platform::MainLoop::drain();
        auto* line = view.heroStatus()->accessibilityLine();
        CHECK(line->buttonText().isEmpty());  // no settings button: there is nothing to open
        CHECK(line->showsHint());
        CHECK(line->hintText().startsWith(QStringLiteral("ウィンドウタイトルの読み取りは設定画面ではなく")));
        CHECK(line->hintText().endsWith(QString::fromStdString(reason)));
        // The mark, the whole hint and both lines of the privacy note stay in the window, stopped and
        // recording alike.
        settle();
        CHECK(cutContent(view) == "");
        // Each image is named after the reason's byte length, so every reason gets its own file.
        view.grab().save(QStringLiteral("window-session-decides-%1.png").arg(reason.size()));
        // Recording is turned on and then off. Turning it off sends the captured samples, which
        // the wait below sees.
        vm->setSwitchValue(true);
        settle();
        CHECK(cutContent(view) == "");
        vm->setSwitchValue(false);
        CHECK(waitFor([&] { return !f.service.ingests().empty(); }));
    }
}

TEST_CASE("where the app can grant the permission itself, 許可する stays on offer after the switch's prompt") {
    qtApp();
    RecorderFixture f;
    int grants = 0;
    auto monitor = AccessibilityPermissionMonitor::make({
        .isTrustedProvider = [] { return false; },
        .promptHandler = [] {},
        .settingsOpener = [](std::string_view) { return false; },
        .settingsAddress = std::nullopt,
        .untrustedReason = [] { return std::string("The extension is turned off: press 許可する."); },
        .grantHandler = [&] { ++grants; },
    });
    auto* vm = new CompanionViewModel(monitor, f.recorder, f.auth);
    CompanionContentView view(vm);
    view.show();
    f.signInUser();
    REQUIRE(waitFor([&] { return view.showsSignedInContent(); }));
    monitor->requestIfNeeded();
    platform::MainLoop::drain();
    auto* line = view.heroStatus()->accessibilityLine();
    CHECK(line->buttonText() == QStringLiteral("許可する"));
    CHECK(line->showsHint());
    CHECK(line->hintText().endsWith(QStringLiteral("The extension is turned off: press 許可する.")));
    CHECK(grants == 0);
    // Clicks every shown button in the line; the grant count then shows the button offered is the
    // one that grants.
    for (auto* button : line->findChildren<QAbstractButton*>())
        if (!button->isHidden()) button->click();
    CHECK(grants == 1);
}

TEST_CASE("an account without an address shows an empty line and the fallback letter") {
    WindowFixture w;
    // Signs in with an empty address, then swaps in a user that has no address at all.
    w.f.signInUser("");
    auto user = std::make_shared<FakeIdentityUser>(std::nullopt);
    w.f.identity->setUser(user);
    REQUIRE(waitFor([&] { return w.f.auth->currentUser() == user; }));
    platform::MainLoop::drain();
    CHECK(w.view->accountSection()->emailText().isEmpty());
    // With no address to take a letter from, the fallback letter "b" is shown.
    CHECK(w.view->accountSection()->avatarLetter() == QStringLiteral("b"));
    CHECK(avatarLetterFor(QStringLiteral("Zed@example.com")) == QStringLiteral("z"));
}

TEST_CASE("the tray header shows the state, and while recording the app, title and encouragement") {
    qtApp();
    // The content is stopped, with a stale app, title and line; while stopped, only the state text
    // shows.
    MenuBarHeader header(MenuBarHeader::Content{false, "Stale", std::string("old title"), std::string("old line")});
    CHECK(header.visibleTexts() == QStringList{QStringLiteral("停止中")});
    CHECK(header.width() == 240);
    header.grab().save(QStringLiteral("tray-header-stopped.png"));
    // The dot and the state start at the leading inset in every state, not centred in the row.
    auto* dot = header.findChild<PulsingDot*>();
    REQUIRE(dot);
    const auto dotLeft = [&] {
        header.layout()->activate();
        return dot->geometry().left();
    };
    // The dot starts at the 14-pixel leading inset.
    CHECK(dotLeft() == 14);

    // An empty title and no encouragement leave the state, a separator and the app name.
    header.setContent({true, "Firefox", std::string(""), std::nullopt});
    CHECK(header.visibleTexts() ==
          QStringList({QStringLiteral("記録中"), QStringLiteral("·"), QStringLiteral("Firefox")}));
    CHECK(dotLeft() == 14);

    header.setContent({true, "Terminal",
                       std::string("日本語のウィンドウ — とても長いタイトルがここに続きます、とても長い"),
                       std::string("今日の努力、昨日の自分は知らない")});
    // Five texts: the state, the separator, the app, the title and the encouragement line; the
    // width stays 240 however long they are.
    CHECK(header.visibleTexts().size() == 5);
    CHECK(header.width() == 240);
    CHECK(dotLeft() == 14);
    header.show();
    QApplication::processEvents();
    header.grab().save(QStringLiteral("tray-header-recording.png"));
    // textLines turns the recording content into three lines.
    CHECK(MenuBarHeader::textLines(header.content()).size() == 3);

    // Where the session's windows cannot be seen, recording shows that nothing is recorded, and no more.
    auto unseen = header.content();
    // Setting windowsUnseen while recording replaces every other text with the cannot-record
    // state.
    unseen.windowsUnseen = true;
    header.setContent(unseen);
    CHECK(header.visibleTexts() == QStringList{QStringLiteral("記録できません")});
    CHECK(MenuBarHeader::textLines(unseen) == QStringList{QStringLiteral("● 記録できません")});
    CHECK(header.width() == 240);
    // Once stopped, the unseen flag no longer shows; only the stopped state does.
    unseen.recording = false;
    header.setContent(unseen);
    CHECK(header.visibleTexts() == QStringList{QStringLiteral("停止中")});
}

TEST_CASE("building blocks: the mark's ring never thinner than 1.5, the switch flips on a tap anywhere on it") {
    qtApp();
    // The two expectations fit a width of 0.07 times the size with a floor of 1.5: 20 gives 1.4,
    // which is raised to 1.5, and 56 gives 3.92.
    CHECK(BriskoMark::ringLineWidth(20) == doctest::Approx(1.5));
    CHECK(BriskoMark::ringLineWidth(56) == doctest::Approx(3.92));

    bool value = false;
    QWidget host;
    // The toggle is given a getter and a setter for the value, and host is its parent.
    auto& toggle = *new MCToggle({[&] { return value; }, [&](bool v) { value = v; }}, false, &host);
    CHECK(toggle.size() == QSize(42, 24));
    host.show();
    REQUIRE(QTest::qWaitForWindowExposed(&host));
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(35, 12));  // the transparent end of the track
    CHECK(value);
    CHECK(toggle.isOn());
    // A click outside the rounded end does not flip the switch back: the value stays true.
    QTest::mouseClick(&toggle, Qt::LeftButton, {}, QPoint(1, 1));  // outside the capsule's rounded end
    CHECK(value);

    PulsingDot dot(true, Palette::positive());
    dot.show();
    CHECK(dot.isPulsing());
    dot.setActive(false);
    CHECK_FALSE(dot.isPulsing());
    // Once stopped, the dot rests at full scale and full opacity.
    CHECK(dot.scale() == 1.0);
    CHECK(dot.opacity() == 1.0);
}

TEST_CASE("the dot breathes only while its window is on screen: not while minimized, nor once closed") {
    qtApp();
    // The subclass only makes QWidget's protected destroy callable, so the test can release the
    // native window.
    struct Window : QWidget {
        using QWidget::destroy;
    } window;
    auto* dot = new PulsingDot(true, Palette::positive(), &window);
    window.show();
    REQUIRE(QTest::qWaitForWindowExposed(&window));
    CHECK(dot->isPulsing());

    window.showMinimized();
    QApplication::processEvents();
    CHECK(dot->isVisible());  // to Qt a minimized window's widgets stay visible
    CHECK_FALSE(dot->isPulsing());
    window.showNormal();
    QApplication::processEvents();
    CHECK(dot->isPulsing());

    // Closed, its native window released as the app does, and shown again: it follows the new one.
    window.close();
    // Closing hides the window, and the dot stops.
    CHECK_FALSE(dot->isPulsing());
    // destroy releases the native window; the show that follows creates a new one, and the dot
    // must follow it.
    window.destroy();
    window.show();
    REQUIRE(QTest::qWaitForWindowExposed(&window));
    CHECK(dot->isPulsing());
}

TEST_CASE("the breathing dot repaints only its own rect, at 24 frames a second or more") {
    qtApp();
    // What of the window was painted while the dot breathed, and how often the dot was painted.
    struct Backdrop : QWidget {
        // Collects every region of the window that is repainted.
        QRegion painted;
        void paintEvent(QPaintEvent* event) override {
            painted += event->region();
            QPainter(this).fillRect(rect(), Palette::background());
        }
    };
    struct CountingDot : PulsingDot {
        using PulsingDot::PulsingDot;
        int frames = 0;
        void paintEvent(QPaintEvent* event) override {
            ++frames;
            PulsingDot::paintEvent(event);
        }
    };
    Backdrop window;
    window.resize(200, 100);
    auto* dot = new CountingDot(true, Palette::positive(), &window);
    dot->move(40, 30);
    window.show();
    REQUIRE(QTest::qWaitForWindowExposed(&window));
    REQUIRE(dot->isPulsing());
    QApplication::processEvents();
    // Clears what the first show painted, so only the breathing frames are counted.
    window.painted = QRegion();
    dot->frames = 0;
    // Waits up to 10 s for six frames of the dot.
    REQUIRE(QTest::qWaitFor([&] { return dot->frames >= 6; }, 10000));
    CHECK_FALSE(window.painted.isEmpty());
    // The union equals the dot's rect only when nothing outside the dot was repainted.
    CHECK(QRegion(dot->geometry()).united(window.painted) == QRegion(dot->geometry()));
    // 1000 / 24 is 41 in integer division, so a frame must come at least every 41 ms.
    CHECK(dot->frameIntervalMilliseconds() <= 1000 / 24);
    CHECK(dot->keepsFrameTime());

    // Stopped, nothing is painted any more.
    dot->setActive(false);
    QApplication::processEvents();
    window.painted = QRegion();
    dot->frames = 0;
    // At 41 ms per frame, a running animation would paint several times in 200 ms.
    QTest::qWait(200);
    CHECK(dot->frames == 0);
    CHECK(window.painted.isEmpty());
}
