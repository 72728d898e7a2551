// Loads our KWin script over D-Bus and takes its reports of the active window.
#include "platform/desktop/kde/KWinActiveWindow.hpp"

#include <openssl/crypto.h>

#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QThread>
#include <QTimer>
#include <algorithm>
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
constexpr auto kCheckInterval = std::chrono::seconds(1);
// KWin owns its bus name a moment before its scripting answers: a start that fails is tried again a
// few times before it waits for the next sample or permission check.
constexpr int kStartRetries = 5;
constexpr auto kStartRetryPause = std::chrono::seconds(1);
// Plasma 6 puts a loaded script at /Scripting/Script<id>, Plasma 5 at /<id>.
constexpr std::array<const char*, 2> kScriptPaths = {"/Scripting/Script%1", "/%1"};
// A script that runs reports at once; one that has not after this long is loaded again under the next
// name, up to this many names in all.
constexpr auto kReportWait = std::chrono::seconds(3);
constexpr std::size_t kLoadNames = 5;
constexpr auto kLongestPause = std::chrono::minutes(1);
constexpr std::size_t kRetiredSecrets = 32;

constexpr const char* kNoKWinReason =
    "KWin does not answer on the session bus (org.kde.KWin), so the active window cannot be seen.";
constexpr const char* kNotReportedReason =
    "KWin has not run the window script (yet), so the active window is not known.";
constexpr const char* kScriptGoneReason =
    "KWin no longer runs the window script; it is being loaded again, so the active window is not known.";
constexpr const char* kLoadingAgainReason =
    "KWin has not run the window script; it is being loaded again under another name, so the active window "
    "is not known yet.";
constexpr const char* kNotRunReason =
    "KWin does not run the window script, so the active window is not known; it is tried again later, less "
    "often each time.";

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

// The plugin name of a load: ours, then numbered from 2.
QString pluginName(std::size_t load) {
    const QString name = QString::fromUtf8(KWinActiveWindow::kPluginName);
    return load == 0 ? name : name + QStringLiteral("-%1").arg(load + 1);
}
}  // namespace

KWinActiveWindow::KWinActiveWindow(QString scriptPath, QString busAddress)
    : bus_(busAddress.isEmpty() ? QDBusConnection::sessionBus()
                                : QDBusConnection::connectToBus(busAddress, QString::fromUtf8(kBusName))),
      scriptPath_(std::move(scriptPath)) {
    if (!bus_.isConnected()) return;
    // A KWin that ends or restarts takes our script with it; the bus says so at once.
    kwinWatcher_ =
        new QDBusServiceWatcher(QString::fromUtf8(kKWinService), bus_, QDBusServiceWatcher::WatchForOwnerChange, this);
    connect(kwinWatcher_, &QDBusServiceWatcher::serviceOwnerChanged, this,
            [this](const QString&, const QString&, const QString& owner) { kwinOwnerChanged(owner); });
}

KWinActiveWindow::~KWinActiveWindow() {
    stop();
    if (registered_) {
        bus_.unregisterObject(QString::fromUtf8(kObjectPath));
        bus_.unregisterService(QString::fromUtf8(kServiceName));
    }
}

bool KWinActiveWindow::fail(std::string reason) {
    // Tried again, the same failure is logged once.
    if (reason != lastFailure_) log(LogLevel::warning, "platform", "[KWin] " + reason);
    lastFailure_ = reason;
    forget(std::move(reason));
    if (wanted_ && retriesLeft_ > 0) {
        --retriesLeft_;
        QTimer::singleShot(kStartRetryPause, this, [this] {
            if (wanted_ && !running_ && !starting_) attemptStart();
        });
    }
    return false;
}

void KWinActiveWindow::forget(std::string reason) {
    ++attempt_;
    starting_ = false;
    running_ = false;
    checking_ = false;
    // Unloaded after any load of ours still in flight: the bus passes a connection's calls on in order.
    for (auto& load : loads_) {
        unload(load.plugin);
        retire(std::move(load.secret));
    }
    loads_.clear();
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

bool KWinActiveWindow::keepRunning(std::chrono::milliseconds interval) {
    if (QThread::currentThread() != thread()) {
        QMetaObject::invokeMethod(
            this, [this, interval] { keepRunning(interval); }, Qt::QueuedConnection);
        return running_;
    }
    if (starting_) return false;
    if (running_) {
        checkScriptLoaded();
        return true;
    }
    auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(interval);
    for (int round = 0; round < notRunRounds_ && pause < kLongestPause; ++round) pause *= 2;
    if (lastAttempt_ &&
        std::chrono::steady_clock::now() - *lastAttempt_ < std::min<std::chrono::milliseconds>(pause, kLongestPause)) {
        return false;
    }
    attemptStart();
    return false;
}

bool KWinActiveWindow::start() {
    retriesLeft_ = kStartRetries;
    return attemptStart();
}

bool KWinActiveWindow::attemptStart() {
    if (running_ || starting_) return true;
    wanted_ = true;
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
        kwinUser_ = reply.arguments().first().toUInt();
        if (!addLoad()) return;
        // Scripts left loaded by an earlier run that ended without unloading them would block the names.
        for (std::size_t load = 0; load + 1 < kLoadNames; ++load) unload(pluginName(load));
        send(scripting("unloadScript", {pluginName(kLoadNames - 1)}), [this](const QDBusMessage&) { loadScript(); });
    });
}

bool KWinActiveWindow::addLoad() {
    std::string secret = crypto::hexEncode(crypto::randomBytes(kSecretBytes));
    std::string failure;
    auto copy = KWinScriptCopy::make(scriptPath_.toStdString(), secret, kwinUser_, failure);
    if (!copy) {
        fail(std::move(failure));
        return false;
    }
    loads_.push_back({pluginName(loads_.size()), std::move(secret), std::move(copy)});
    return true;
}

void KWinActiveWindow::loadScript() {
    const auto& load = loads_.back();
    const QString copy = QString::fromStdString(load.copy->path().string());
    send(scripting("loadScript", {copy, load.plugin}), [this](const QDBusMessage& reply) {
        if (!isReply(reply)) {
            fail("KWin did not load the window script (" + utf8(scriptPath_) +
                 "): " + utf8(reply.errorMessage().isEmpty() ? QStringLiteral("refused") : reply.errorMessage()));
            return;
        }
        // -1: the name is still taken, by a script that could not be unloaded.
        const int id = reply.arguments().first().toInt();
        if (id < 0) {
            loadAgain();
            return;
        }
        runScript(id, 0);
    });
}

void KWinActiveWindow::runScript(int id, std::size_t candidate) {
    // The script may report before KWin answers the call that ran it.
    if (running_) return;
    if (candidate == kScriptPaths.size()) {
        // No script answers to the number.
        loadAgain();
        return;
    }
    const QString path = QString::fromUtf8(kScriptPaths[candidate]).arg(id);
    send(method(kKWinService, path, kScriptInterface, "run"), [this, id, candidate](const QDBusMessage& reply) {
        // An answer says that a script under the number runs, which may be another program's.
        if (reply.type() == QDBusMessage::ReplyMessage) {
            awaitReport();
        } else {
            runScript(id, candidate + 1);
        }
    });
}

void KWinActiveWindow::awaitReport() {
    if (running_) return;
    QTimer::singleShot(kReportWait, this, [this, attempt = attempt_, loads = loads_.size()] {
        if (attempt == attempt_ && !running_ && loads_.size() == loads) loadAgain();
    });
}

void KWinActiveWindow::loadAgain() {
    if (loads_.size() >= kLoadNames) {
        // Every load failed to run: the next attempt waits longer each time.
        ++notRunRounds_;
        retriesLeft_ = 0;
        fail(kNotRunReason);
        lastAttempt_ = std::chrono::steady_clock::now();
        return;
    }
    {
        std::lock_guard lock(mutex_);
        reason_ = kLoadingAgainReason;
    }
    if (addLoad()) loadScript();
}

void KWinActiveWindow::scriptRuns(std::size_t load) {
    for (std::size_t other = 0; other < loads_.size(); ++other) {
        if (other == load) continue;
        unload(loads_[other].plugin);
        retire(std::move(loads_[other].secret));
    }
    Load runs = std::move(loads_[load]);
    // KWin has read the copy, so the secret need not stay on disk.
    runs.copy.reset();
    loads_.clear();
    loads_.push_back(std::move(runs));
    starting_ = false;
    running_ = true;
    retriesLeft_ = 0;
    notRunRounds_ = 0;
    lastFailure_.clear();
}

void KWinActiveWindow::unload(const QString& plugin) {
    if (bus_.isConnected()) bus_.asyncCall(scripting("unloadScript", {plugin}), kCallTimeoutMs);
}

void KWinActiveWindow::retire(std::string secret) {
    if (secret.empty()) return;
    if (retired_.size() == kRetiredSecrets) retired_.erase(retired_.begin());
    retired_.push_back(std::move(secret));
}

void KWinActiveWindow::checkScriptLoaded() {
    const auto now = std::chrono::steady_clock::now();
    if (checking_ || (lastCheck_ && now - *lastCheck_ < kCheckInterval)) return;
    checking_ = true;
    lastCheck_ = now;
    send(scripting("isScriptLoaded", {loads_.front().plugin}), [this](const QDBusMessage& reply) {
        checking_ = false;
        // No answer in time says nothing about the script: a busy KWin is asked again at a later sample.
        if (!isReply(reply) || reply.arguments().first().toBool()) return;
        log(LogLevel::warning, "platform",
            "[KWin] The window script was unloaded by another program; loading it again.");
        forget(kScriptGoneReason);
        start();
    });
}

void KWinActiveWindow::kwinOwnerChanged(const QString& owner) {
    if (!wanted_ || (!owner.isEmpty() && owner == kwinOwner_)) return;
    if (owner.isEmpty()) {
        // KWin ended, and our script with it; its return is awaited.
        retriesLeft_ = 0;
        fail(kNoKWinReason);
        return;
    }
    log(LogLevel::notice, "platform", "[KWin] KWin came onto the session bus; loading the window script into it.");
    notRunRounds_ = 0;
    forget(kNotReportedReason);
    start();
}

void KWinActiveWindow::stop() {
    const bool loaded = !loads_.empty();
    wanted_ = false;
    retriesLeft_ = 0;
    // Unloads every load of ours.
    forget({});
    if (!loaded) return;
    // The bus passes a connection's messages on in order: once it answered this, KWin has the unload in
    // its queue, even when it is too busy to take it now or this process ends next.
    bus_.call(busDaemon("GetId"), QDBus::Block, kCallTimeoutMs);
}

bool KWinActiveWindow::isRunning() const {
    return running_;
}

std::optional<std::size_t> KWinActiveWindow::reportingLoad(const QString& secret) {
    const QByteArray given = secret.toUtf8();
    const auto holds = [&](const std::string& known) {
        return !known.empty() && static_cast<std::size_t>(given.size()) == known.size() &&
               CRYPTO_memcmp(given.constData(), known.data(), known.size()) == 0;
    };
    if (calledFromDBus() && message().service() == kwinOwner_) {
        for (std::size_t load = 0; load < loads_.size(); ++load) {
            if (holds(loads_[load].secret)) return load;
        }
        // A load of ours that ran late, already unloaded.
        if (std::any_of(retired_.begin(), retired_.end(), holds)) return std::nullopt;
    }
    if (!noticedForeignReport_) {
        noticedForeignReport_ = true;
        log(LogLevel::warning, "platform", "[KWin] Ignored a window report that did not come from the app's script.");
    }
    return std::nullopt;
}

void KWinActiveWindow::Update(const QString& secret, const QString& facts) {
    // Anyone on the bus can call us, and any program can have KWin run a script that calls us: only our
    // script knows the secret.
    const auto load = reportingLoad(secret);
    if (!load) return;
    // It runs, whatever KWin's answer to the call that ran it said.
    if (!running_) scriptRuns(*load);
    auto window = kwinWindowFromFacts(facts);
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
