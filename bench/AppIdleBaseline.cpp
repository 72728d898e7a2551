// The idle benchmark's baseline: the design's minimal version of the tray app, built without any code of
// ours from the libraries the app stands on: a Qt Widgets window with the app's texts in the app's font,
// a tray item with a menu (StatusNotifierItem over D-Bus where a host runs), uploads over HTTPS by
// libcurl (OpenSSL) on a network thread of its own that keeps its connection between uploads, and, while
// recording, a sample every 30 s taken as the recorder takes it: on a timer of Qt's event loop, the
// questions the recorder asks the X server (the active window and its process and class, the active
// window again and its title, the idle time: one round trip each, as the app's three desktop interfaces
// ask them), one line appended to a file and brought to the disk by the other thread. On Wayland the
// window and idle state come as events, none while nothing changes, but a compositor can stop serving
// a connection without closing it (sway does on a title too long to send), so a sample may trust what
// it was told only once the compositor has answered since: the baseline makes that round trip
// (wl_display_sync) on a connection of its own as it samples, waiting for the answer on the main
// thread, the cheapest way to have it (the app's main thread never waits: its Wayland thread checks a
// second before each sample). Closing the window releases what the app releases then (the native
// window, Qt's font engines and pixmap cache, freed heap). What it keeps resident and how often it
// wakes is what any such app needs; the benchmark measures both alike.
// Environment: BRISKO_SERVICE_URL (the service's base address), SSL_CERT_FILE (the trusted CAs),
// XDG_DATA_HOME (where the samples go).
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xcb/screensaver.h>
#include <xcb/xcb.h>
#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <QAction>
#include <QApplication>
#include <QLabel>
#include <QMenu>
#include <QPainter>
#include <QPixmapCache>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QVBoxLayout>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#if __has_include(<QtGui/private/qfont_p.h>)
#include <QtGui/private/qfont_p.h>
#define BASELINE_HAS_FONT_CACHE 1
#endif

namespace {
constexpr const char* kWindowTitle = "Brisko Baseline";
constexpr const char* kIngestPath = "/api/mac-activity/ingest";
constexpr int kReleaseDelayMilliseconds = 500;
constexpr int kSampleIntervalMilliseconds = 30000;

// One thread, one libcurl multi handle: uploads run one after another and reuse its connection. The same
// thread brings the samples file to the disk, off the main thread.
class Uploader {
public:
    Uploader(std::string url, std::string caFile)
        : url_(std::move(url)), caFile_(std::move(caFile)), thread_([this] { run(); }) {}
    ~Uploader() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    void upload(std::string body) {
        {
            std::lock_guard lock(mutex_);
            bodies_.push_back(std::move(body));
        }
        wake_.notify_one();
    }
    void sync(int fd) {
        {
            std::lock_guard lock(mutex_);
            syncs_.push_back(fd);
        }
        wake_.notify_one();
    }

private:
    static size_t discard(char*, size_t size, size_t count, void*) { return size * count; }

    void run() {
        CURLM* multi = curl_multi_init();
        for (;;) {
            std::string body;
            std::vector<int> syncs;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, [this] { return quit_ || !bodies_.empty() || !syncs_.empty(); });
                if (quit_) break;
                syncs.swap(syncs_);
                if (!bodies_.empty()) {
                    body = std::move(bodies_.front());
                    bodies_.erase(bodies_.begin());
                }
            }
            for (int fd : syncs) ::fdatasync(fd);
            if (body.empty()) continue;
            CURL* easy = curl_easy_init();
            curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
            curl_easy_setopt(easy, CURLOPT_URL, url_.c_str());
            if (!caFile_.empty()) curl_easy_setopt(easy, CURLOPT_CAINFO, caFile_.c_str());
            curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers);
            curl_easy_setopt(easy, CURLOPT_POSTFIELDS, body.c_str());
            curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
            curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &Uploader::discard);
            curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
            curl_multi_add_handle(multi, easy);
            for (int running = 1; running;) {
                curl_multi_perform(multi, &running);
                if (running) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
            }
            int queued = 0;
            while (CURLMsg* message = curl_multi_info_read(multi, &queued)) {
                if (message->msg == CURLMSG_DONE && message->data.result != CURLE_OK)
                    std::fprintf(stderr, "baseline upload failed: %s\n", curl_easy_strerror(message->data.result));
            }
            curl_multi_remove_handle(multi, easy);
            curl_easy_cleanup(easy);
            curl_slist_free_all(headers);
        }
        curl_multi_cleanup(multi);
    }

    std::string url_;
    std::string caFile_;
    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<std::string> bodies_;
    std::vector<int> syncs_;
    bool quit_ = false;
    std::thread thread_;
};

// The questions the recorder asks the X server for one sample, on a connection of its own.
class X11Sampler {
public:
    X11Sampler() : c_(xcb_connect(nullptr, nullptr)) {
        if (xcb_connection_has_error(c_)) return;
        root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
        activeWindow_ = atom("_NET_ACTIVE_WINDOW");
        pid_ = atom("_NET_WM_PID");
        name_ = atom("_NET_WM_NAME");
        utf8_ = atom("UTF8_STRING");
    }
    ~X11Sampler() { xcb_disconnect(c_); }
    X11Sampler(const X11Sampler&) = delete;
    X11Sampler& operator=(const X11Sampler&) = delete;

    bool usable() const { return root_ != XCB_NONE; }

    // The class and title of the active window, and the milliseconds since the last input.
    struct Sample {
        std::string className;
        std::string title;
        std::uint32_t idleMilliseconds = 0;
    };
    Sample sample() {
        Sample s;
        // The frontmost application: the active window, then its process and class.
        if (auto window = activeWindow()) s.className = properties(*window, false).first;
        // Its focused window's title: the active window again, then its properties with the names.
        if (auto window = activeWindow()) s.title = properties(*window, true).second;
        // The idle time.
        auto* idle = xcb_screensaver_query_info_reply(c_, xcb_screensaver_query_info(c_, root_), nullptr);
        if (idle) s.idleMilliseconds = idle->ms_since_user_input;
        std::free(idle);
        return s;
    }

private:
    xcb_atom_t atom(const char* name) {
        auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
                                        nullptr);
        const xcb_atom_t a = r ? r->atom : XCB_NONE;
        std::free(r);
        return a;
    }

    std::string text(xcb_get_property_reply_t* r) {
        std::string t = r ? std::string(static_cast<const char*>(xcb_get_property_value(r)),
                                        static_cast<std::size_t>(xcb_get_property_value_length(r)))
                          : std::string();
        std::free(r);
        return t;
    }

    std::optional<xcb_window_t> activeWindow() {
        auto* r =
            xcb_get_property_reply(c_, xcb_get_property(c_, 0, root_, activeWindow_, XCB_ATOM_WINDOW, 0, 1), nullptr);
        std::optional<xcb_window_t> w;
        if (r && xcb_get_property_value_length(r) >= 4)
            w = *static_cast<const xcb_window_t*>(xcb_get_property_value(r));
        std::free(r);
        return w;
    }

    // All requests go out before the first reply is read: one round trip. The class, and the title.
    std::pair<std::string, std::string> properties(xcb_window_t window, bool withTitle) {
        auto pid = xcb_get_property(c_, 0, window, pid_, XCB_ATOM_CARDINAL, 0, 1);
        auto wmClass = xcb_get_property(c_, 0, window, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256);
        xcb_get_property_cookie_t netName{}, wmName{};
        if (withTitle) {
            netName = xcb_get_property(c_, 0, window, name_, utf8_, 0, 4096);
            wmName = xcb_get_property(c_, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 4096);
        }
        std::free(xcb_get_property_reply(c_, pid, nullptr));
        std::string className = text(xcb_get_property_reply(c_, wmClass, nullptr));
        className = className.substr(std::min(className.find('\0') + 1, className.size()));
        std::string title;
        if (withTitle) {
            title = text(xcb_get_property_reply(c_, netName, nullptr));
            std::string legacy = text(xcb_get_property_reply(c_, wmName, nullptr));
            if (title.empty()) title = legacy;
        }
        return {className.c_str(), title};
    }

    xcb_connection_t* c_;
    xcb_window_t root_ = XCB_NONE;
    xcb_atom_t activeWindow_ = XCB_NONE, pid_ = XCB_NONE, name_ = XCB_NONE, utf8_ = XCB_NONE;
};

// The question a sample asks a Wayland compositor: one round trip on a connection of its own, answered
// after everything the compositor sent before it.
class WaylandSampler {
public:
    WaylandSampler() : display_(wl_display_connect(nullptr)) {}
    ~WaylandSampler() {
        if (display_) wl_display_disconnect(display_);
    }
    WaylandSampler(const WaylandSampler&) = delete;
    WaylandSampler& operator=(const WaylandSampler&) = delete;

    // True when the compositor still serves the connection.
    bool answers() { return display_ && wl_display_roundtrip(display_) >= 0; }

private:
    wl_display* display_;
};

// Recording: a sample at once and one every 30 s, each appended to the samples file and brought to the
// disk off the main thread.
class Recorder {
public:
    Recorder(Uploader& uploader, const std::string& dataHome) : uploader_(uploader) {
        if (std::getenv("WAYLAND_DISPLAY"))
            wayland_.emplace();
        else
            x11_.emplace();
        fd_ = ::open((dataHome + "/baseline-samples.jsonl").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(kSampleIntervalMilliseconds);
        QObject::connect(&timer_, &QTimer::timeout, [this] { sample(); });
    }
    ~Recorder() {
        if (fd_ >= 0) ::close(fd_);
    }
    void start() {
        if (timer_.isActive()) return;
        timer_.start();
        sample();
    }
    void stop() { timer_.stop(); }

private:
    void sample() {
        X11Sampler::Sample s;
        if (x11_ && x11_->usable()) s = x11_->sample();
        if (wayland_) wayland_->answers();
        char timestamp[32];
        const std::time_t now = std::time(nullptr);
        std::strftime(timestamp, sizeof timestamp, "%Y-%m-%dT%H:%M:%SZ", std::gmtime(&now));
        const std::string line = std::string(R"({"timestamp":")") + timestamp + R"(","appName":")" + s.className +
                                 R"(","idleSeconds":)" + std::to_string(s.idleMilliseconds / 1000) +
                                 R"(,"isAwake":true,"windowTitle":")" + s.title + "\"}\n";
        if (fd_ >= 0 && ::write(fd_, line.data(), line.size()) == static_cast<ssize_t>(line.size()))
            uploader_.sync(fd_);
    }

    Uploader& uploader_;
    std::optional<X11Sampler> x11_;
    std::optional<WaylandSampler> wayland_;
    int fd_ = -1;
    QTimer timer_;
};

QIcon trayIcon() {
    QIcon icon;
    for (int side : {16, 22, 24, 32, 48, 64}) {
        QPixmap pixmap(side, side);
        pixmap.fill(Qt::transparent);
        QPainter p(&pixmap);
        p.setRenderHint(QPainter::Antialiasing);
        p.setBrush(QColor(28, 197, 217));
        p.setPen(Qt::NoPen);
        p.drawEllipse(QRectF(side * 0.07, side * 0.07, side * 0.86, side * 0.86));
        icon.addPixmap(pixmap);
    }
    return icon;
}

QLabel* label(const char* text, double pixels, QFont::Weight weight) {
    auto* l = new QLabel(QString::fromUtf8(text));
    QFont font;
    font.setFamilies({QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Sans"), QStringLiteral("sans-serif")});
    font.setPixelSize(qRound(pixels));
    font.setWeight(weight);
    l->setFont(font);
    return l;
}

// The window; once hidden it gives back what only drawing needed, as the app does.
class Window : public QWidget {
public:
    Window() {
        setWindowTitle(QString::fromUtf8(kWindowTitle));
        setFixedSize(460, 300);
        QPalette dark = palette();
        dark.setColor(QPalette::Window, QColor(18, 20, 24));
        dark.setColor(QPalette::WindowText, QColor(235, 235, 240));
        setPalette(dark);
        setAutoFillBackground(true);
        auto* column = new QVBoxLayout(this);
        column->addWidget(label("Brisko Desktop", 17, QFont::Bold));
        column->addWidget(label("記録中", 12.5, QFont::DemiBold));
        column->addWidget(label("トグルをオンにすると再開します", 11, QFont::Normal));
        column->addWidget(label("アクセシビリティの権限が許可されています", 11, QFont::Normal));
        column->addWidget(label("bench-account@example.com", 13, QFont::Normal));
        column->addWidget(label("作業中のウィンドウ — 今日の努力、昨日の自分は知らない", 11, QFont::Normal));
        release_.setSingleShot(true);
        release_.setInterval(kReleaseDelayMilliseconds);
        QObject::connect(&release_, &QTimer::timeout, this, [this] {
            if (isVisible()) return;
            destroy();
#if BASELINE_HAS_FONT_CACHE
            QFontCache::cleanup();
#endif
            QPixmapCache::clear();
#if defined(__GLIBC__)
            ::malloc_trim(0);
#endif
        });
    }

protected:
    void hideEvent(QHideEvent* event) override {
        QWidget::hideEvent(event);
        release_.start();
    }

private:
    QTimer release_;
};

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}
}  // namespace

int main(int argc, char** argv) {
    QApplication application(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Uploader uploader(environment("BRISKO_SERVICE_URL") + kIngestPath, environment("SSL_CERT_FILE"));

    Recorder recorder(uploader, environment("XDG_DATA_HOME"));

    Window window;
    QSystemTrayIcon tray(trayIcon());
    QMenu menu;
    int uploads = 0;
    QObject::connect(menu.addAction(QString::fromUtf8("記録を開始")), &QAction::triggered, [&] { recorder.start(); });
    QObject::connect(menu.addAction(QString::fromUtf8("記録を停止")), &QAction::triggered, [&] {
        recorder.stop();
        std::string body = R"({"date":"2025-01-01","entries":[)";
        for (int i = 0; i < 20; ++i) {
            if (i) body += ',';
            body += R"({"timestamp":"2025-01-01T09:00:00Z","appName":"BenchProbe","idleSeconds":0,)"
                    R"("isAccessibilityGranted":true,"windowTitle":"作業中のウィンドウ )" +
                    std::to_string(++uploads) + "\"}";
        }
        uploader.upload(body + "]}");
    });
    QObject::connect(menu.addAction(QString::fromUtf8("アプリを開く")), &QAction::triggered, [&] {
        window.show();
        window.raise();
        window.activateWindow();
    });
    QObject::connect(menu.addAction(QString::fromUtf8("終了")), &QAction::triggered, &QApplication::quit);
    tray.setContextMenu(&menu);
    tray.show();
    window.show();
    const int status = QApplication::exec();
    curl_global_cleanup();
    return status;
}
