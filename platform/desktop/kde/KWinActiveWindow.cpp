// Loads our KWin script over D-Bus and takes its reports of the active window.
#include "platform/desktop/kde/KWinActiveWindow.hpp"

#include <openssl/crypto.h>

#include <QDBusPendingCallWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <array>

#include "platform/base/Log.hpp"
#include "platform/base/Text.hpp"
#include "platform/desktop/kde/KWinScriptCopy.hpp"
#include "platform/storage/Crypto.hpp"

namespace brisko::platform {

namespace {
constexpr const char* kKWinService = "org.kde.KWin";
constexpr const char* kScriptingPath = "/Scripting";
constexpr const char* kScriptingInterface = "org.kde.kwin.Scripting";
constexpr const char* kScriptInterface = "org.kde.kwin.Script";
constexpr const char* kBusService = "org.freedesktop.DBus";
constexpr const char* kBusPath = "/org/freedesktop/DBus";
constexpr int kCallTimeoutMs = 3000;
constexpr const char* kBusName = "brisko-desktop-kwin";
constexpr std::size_t kSecretBytes = 32;
// Plasma 6 puts a loaded script at /Scripting/Script<id>, Plasma 5 at /<id>.
constexpr std::array<const char*, 2> kScriptPaths = {"/Scripting/Script%1", "/%1"};

constexpr const char* kNoKWinReason =
    "KWin does not answer on the session bus (org.kde.KWin), so the active window cannot be seen.";
constexpr const char* kNotReportedReason =
    "KWin has not run the window script (yet), so the active window is not known.";

std::string utf8(const QString& s) {
    return sanitizeUTF8(s.toUtf8().toStdString());
}

QDBusMessage method(const char* service, const QString& path, const char* interface, const char* name,
                    const QVariantList& args = {}) {
    auto message = QDBusMessage::createMethodCall(QString::fromUtf8(service), path, QString::fromUtf8(interface),
                                                  QString::fromUtf8(name));
    message.setArguments(args);
    return message;
}

QDBusMessage scripting(const char* name, const QVariantList& args) {
    return method(kKWinService, QString::fromUtf8(kScriptingPath), kScriptingInterface, name, args);
}

QDBusMessage busDaemon(const char* name, const QVariantList& args = {}) {
    return method(kBusService, QString::fromUtf8(kBusPath), kBusService, name, args);
}

bool isReply(const QDBusMessage& reply) {
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty();
}

QString pluginName() {
    return QString::fromUtf8(KWinActiveWindow::kPluginName);
}
}  // namespace

KWinActiveWindow::KWinActiveWindow(QString scriptPath, QString busAddress)
    : bus_(busAddress.isEmpty() ? QDBusConnection::sessionBus()
                                : QDBusConnection::connectToBus(busAddress, QString::fromUtf8(kBusName))),
      scriptPath_(std::move(scriptPath)) {}

KWinActiveWindow::~KWinActiveWindow() {
    stop();
    if (registered_) {
        bus_.unregisterObject(QString::fromUtf8(kObjectPath));
        bus_.unregisterService(QString::fromUtf8(kServiceName));
    }
}

bool KWinActiveWindow::fail(std::string reason) {
    log(LogLevel::warning, "platform", "[KWin] " + reason);
    forget(std::move(reason));
    return false;
}

void KWinActiveWindow::forget(std::string reason) {
    ++attempt_;
    starting_ = false;
    running_ = false;
    scriptCopy_.reset();
    secret_.clear();
    std::lock_guard lock(mutex_);
    active_.reset();
    reported_ = false;
    reason_ = std::move(reason);
}

void KWinActiveWindow::send(const QDBusMessage& call, std::function<void(const QDBusMessage&)> then) {
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this,
            [this, watcher, attempt = attempt_, then = std::move(then)] {
                watcher->deleteLater();
                if (attempt == attempt_) then(watcher->reply());
            });
}

bool KWinActiveWindow::startIfDue(std::chrono::milliseconds interval) {
    if (running_) return true;
    if (starting_ || (lastAttempt_ && std::chrono::steady_clock::now() - *lastAttempt_ < interval)) return false;
    start();
    return false;
}

bool KWinActiveWindow::start() {
    if (running_ || starting_) return true;
    lastAttempt_ = std::chrono::steady_clock::now();
    if (!bus_.isConnected()) return fail("No D-Bus session bus answers, so KWin cannot report the active window.");
    if (!registered_) {
        if (!bus_.registerObject(QString::fromUtf8(kObjectPath), this, QDBusConnection::ExportScriptableSlots) ||
            !bus_.registerService(QString::fromUtf8(kServiceName))) {
            bus_.unregisterObject(QString::fromUtf8(kObjectPath));
            return fail("Another process owns " + std::string(kServiceName) +
                        " on the session bus, so KWin's reports of the active window cannot reach this app.");
        }
        registered_ = true;
    }
    forget(kNotReportedReason);
    starting_ = true;
    findKWin();
    return true;
}

void KWinActiveWindow::findKWin() {
    send(busDaemon("GetNameOwner", {QString::fromUtf8(kKWinService)}), [this](const QDBusMessage& reply) {
        if (!isReply(reply) || reply.arguments().first().toString().isEmpty()) {
            fail(kNoKWinReason);
            return;
        }
        copyScript(reply.arguments().first().toString());
    });
}

void KWinActiveWindow::copyScript(const QString& kwinOwner) {
    // KWin reads the copy as the user it runs as.
    send(busDaemon("GetConnectionUnixUser", {kwinOwner}), [this, kwinOwner](const QDBusMessage& reply) {
        if (!isReply(reply)) {
            fail("The session bus does not say which user runs KWin, so the window script cannot be given to it.");
            return;
        }
        kwinOwner_ = kwinOwner;
        secret_ = crypto::hexEncode(crypto::randomBytes(kSecretBytes));
        std::string failure;
        scriptCopy_ =
            KWinScriptCopy::make(scriptPath_.toStdString(), secret_, reply.arguments().first().toUInt(), failure);
        if (!scriptCopy_) {
            fail(std::move(failure));
            return;
        }
        // A script left loaded by an earlier run that ended without unloading it would block the name.
        send(scripting("unloadScript", {pluginName()}), [this](const QDBusMessage&) { loadScript(); });
    });
}

void KWinActiveWindow::loadScript() {
    const QString copy = QString::fromStdString(scriptCopy_->path().string());
    send(scripting("loadScript", {copy, pluginName()}), [this](const QDBusMessage& reply) {
        if (!isReply(reply) || reply.arguments().first().toInt() < 0) {
            fail("KWin did not load the window script (" + utf8(scriptPath_) +
                 "): " + utf8(reply.errorMessage().isEmpty() ? QStringLiteral("refused") : reply.errorMessage()));
            return;
        }
        runScript(reply.arguments().first().toInt(), 0);
    });
}

void KWinActiveWindow::runScript(int id, std::size_t candidate) {
    // The script may report before KWin answers the call that ran it.
    if (running_) return;
    if (candidate == kScriptPaths.size()) {
        send(scripting("start", {}), [this](const QDBusMessage& reply) {
            if (reply.type() == QDBusMessage::ReplyMessage || running_) {
                scriptRuns();
                return;
            }
            send(scripting("unloadScript", {pluginName()}), [](const QDBusMessage&) {});
            fail("KWin loaded the window script but did not run it.");
        });
        return;
    }
    const QString path = QString::fromUtf8(kScriptPaths[candidate]).arg(id);
    send(method(kKWinService, path, kScriptInterface, "run"), [this, id, candidate](const QDBusMessage& reply) {
        if (reply.type() == QDBusMessage::ReplyMessage) {
            scriptRuns();
        } else {
            runScript(id, candidate + 1);
        }
    });
}

void KWinActiveWindow::scriptRuns() {
    starting_ = false;
    running_ = true;
}

void KWinActiveWindow::stop() {
    const bool loaded = running_ || starting_;
    forget({});
    if (!loaded) return;
    bus_.asyncCall(scripting("unloadScript", {pluginName()}), kCallTimeoutMs);
    // The bus passes a connection's messages on in order: once it answered this, KWin has the unload in
    // its queue, even when it is too busy to take it now or this process ends next.
    bus_.call(busDaemon("GetId"), QDBus::Block, kCallTimeoutMs);
}

bool KWinActiveWindow::isRunning() const {
    return running_;
}

bool KWinActiveWindow::isReport(const QString& secret) {
    if (calledFromDBus() && message().service() == kwinOwner_ && !secret_.empty()) {
        const QByteArray given = secret.toUtf8();
        if (static_cast<std::size_t>(given.size()) == secret_.size() &&
            CRYPTO_memcmp(given.constData(), secret_.data(), secret_.size()) == 0) {
            return true;
        }
    }
    if (!noticedForeignReport_) {
        noticedForeignReport_ = true;
        log(LogLevel::warning, "platform", "[KWin] Ignored a window report that did not come from the app's script.");
    }
    return false;
}

void KWinActiveWindow::Update(const QString& secret, const QString& facts) {
    // Anyone on the bus can call us, and any program can have KWin run a script that calls us: only our
    // script knows the secret.
    if (!isReport(secret)) return;
    // It runs, whatever KWin's answer to the call that ran it says later; and KWin has read the copy, so
    // the secret need not stay on disk.
    scriptRuns();
    scriptCopy_.reset();
    std::optional<KWinWindow> window;
    const auto doc = QJsonDocument::fromJson(facts.toUtf8());
    if (doc.isObject()) {
        const auto o = doc.object();
        window = KWinWindow{utf8(o.value(QStringLiteral("resourceClass")).toString()),
                            utf8(o.value(QStringLiteral("resourceName")).toString()),
                            utf8(o.value(QStringLiteral("caption")).toString()),
                            static_cast<std::int64_t>(o.value(QStringLiteral("pid")).toDouble())};
        if (window->pid < 0) window->pid = 0;
    }
    std::lock_guard lock(mutex_);
    active_ = std::move(window);
    reported_ = true;
    reason_.clear();
}

std::optional<KWinWindow> KWinActiveWindow::activeWindow() const {
    std::lock_guard lock(mutex_);
    return active_;
}

bool KWinActiveWindow::hasReported() const {
    std::lock_guard lock(mutex_);
    return reported_;
}

std::string KWinActiveWindow::untrustedReason() const {
    std::lock_guard lock(mutex_);
    // The script reports as soon as it runs: until then KWin may still fail it (a file it cannot read).
    if (reported_) return {};
    return reason_.empty() ? std::string("KWin's window script is not running.") : reason_;
}

}  // namespace brisko::platform
