// Watches logind's PrepareForSleep on the system bus, holding a delay inhibitor between wakes.
#include "platform/session/SleepWatcher.hpp"

#include <algorithm>
#include <functional>
#include <vector>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>
#include <QDBusUnixFileDescriptor>
#include <QObject>
#include <QThread>
#include <QTimer>

#include "platform/base/Log.hpp"
#include "platform/base/NotificationCenter.hpp"
#include "platform/desktop/Workspace.hpp"

namespace brisko::platform {

namespace {

const QString kLogindService = QStringLiteral("org.freedesktop.login1");
const QString kLogindPath = QStringLiteral("/org/freedesktop/login1");
const QString kLogindManager = QStringLiteral("org.freedesktop.login1.Manager");
// The who and why strings logind records with the delay lock that takeInhibitor() asks for.
const QString kInhibitWho = QStringLiteral("Brisko Desktop");
const QString kInhibitWhy = QStringLiteral("Uploading the last activity samples before sleep");

void note(const std::string& message) {
    log(LogLevel::notice, "platform", "[SleepWatcher] " + message);
}

// False when no QCoreApplication exists, so deferSleep() then hands out no deferral.
bool onMainThread() {
    auto* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

// The suspend under way: how many deferral tokens are out, and how to let it go.
struct PendingSleep {
    // Counts the tokens from deferSleep() still alive for this suspend. When the count reaches
    // zero, release lets the suspend go; releaseNow() clears it, so tokens that outlive the
    // suspend do nothing.
    int deferrals = 0;
    std::function<void()> release;
};

}  // namespace

struct SleepWatcher::Impl : public QObject {
    Q_OBJECT

public:
    Impl(Options o) : options(std::move(o)) {}
    // Leaving live() first keeps deferSleep() from touching a destroyed watcher. Only a private
    // connection opened by start() is disconnected; the shared system bus is left alone.
    ~Impl() override {
        auto& l = live();
        l.erase(std::remove(l.begin(), l.end(), this), l.end());
        if (!options.busAddress.empty()) QDBusConnection::disconnectFromBus(connectionName());
    }

    // Built from the object's address, the same string start() passes to connectToBus, so the
    // destructor closes the connection that start() opened.
    QString connectionName() const { return QStringLiteral("brisko-sleep-watcher-%1").arg(quintptr(this)); }

    // Every watcher whose subscription succeeded, scanned by deferSleep() on the main thread.
    static std::vector<Impl*>& live() {
        static std::vector<Impl*> impls;
        return impls;
    }

    Options options;
    std::optional<QDBusConnection> bus;
    bool watching = false;
    // True while an Inhibit call is outstanding, so that no second one is sent.
    bool inhibitRequested = false;
    // While this descriptor is held, logind delays sleep.
    std::optional<QDBusUnixFileDescriptor> inhibitor;
    std::shared_ptr<PendingSleep> pending;
    QTimer deadline;

    // Repeatable after a failure. Only a successful subscription adds the watcher to live() and
    // connects the timer; later calls return early, so that connection is made once.
    bool start() {
        if (watching) return true;
        if (options.busAddress.empty()) {
            bus = QDBusConnection::systemBus();
        } else {
            bus = QDBusConnection::connectToBus(QString::fromStdString(options.busAddress),
                                                QStringLiteral("brisko-sleep-watcher-%1").arg(quintptr(this)));
        }
        if (!bus->isConnected()) {
            // Static across all watchers, so the missing bus is logged once per process.
            static bool logged = false;
            if (!logged) {
                logged = true;
                note("no system bus: sleep and wake are not observed");
            }
            return false;
        }
        if (!bus->connect(kLogindService, kLogindPath, kLogindManager, QStringLiteral("PrepareForSleep"), this,
                          SLOT(prepareForSleep(bool)))) {
            note("could not subscribe to PrepareForSleep: " + bus->lastError().message().toStdString());
            return false;
        }
        watching = true;
        live().push_back(this);
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, this, [this] {
            note("sleep delay ran out; letting the system sleep");
            releaseNow();
        });
        takeInhibitor();
        return true;
    }

    void takeInhibitor() {
        // Only one lock is held or requested at a time.
        if (inhibitor || inhibitRequested) return;
        inhibitRequested = true;
        auto call =
            QDBusMessage::createMethodCall(kLogindService, kLogindPath, kLogindManager, QStringLiteral("Inhibit"));
        call << QStringLiteral("sleep") << kInhibitWho << kInhibitWhy << QStringLiteral("delay");
        // Asynchronous: the main thread never waits for logind.
        auto* watcher = new QDBusPendingCallWatcher(bus->asyncCall(call), this);
        QObject::connect(watcher, &QDBusPendingCallWatcher::finished, this, [this](QDBusPendingCallWatcher* w) {
            w->deleteLater();
            inhibitRequested = false;
            QDBusPendingReply<QDBusUnixFileDescriptor> reply = *w;
            if (reply.isError()) {
                note("could not take the sleep inhibitor: " + reply.error().message().toStdString());
                return;
            }
            // A reply that arrives after watching stopped, or once a suspend is pending, is not
            // kept as the inhibitor.
            if (!watching || pending) return;  // stopped, or the suspend already began: let it go
            inhibitor = reply.value();
        });
    }

    // Clearing release before dropping pending makes the remaining tokens' countdown a no-op. The
    // timer stops so it cannot release twice.
    void releaseNow() {
        deadline.stop();
        if (pending) pending->release = nullptr;
        pending.reset();
        inhibitor.reset();  // closing our copy of the descriptor ends the delay
    }

public Q_SLOTS:
    // Observers of the will-sleep notification run inside post() and may call deferSleep(). If
    // they drop the token at once, releaseNow() has already reset pending, which the check after
    // post() catches.
    void prepareForSleep(bool goingToSleep) {
        if (goingToSleep) {
            pending = std::make_shared<PendingSleep>();
            pending->release = [this] { releaseNow(); };
            NotificationCenter::workspaceCenter().post(std::string(kWorkspaceWillSleepNotification));
            // The observers ran; wait only for the work they deferred, and never past the limit.
            if (!pending) return;
            // For example, two deferrals bring the count to 2; each token's destruction lowers it,
            // and at 0 releaseNow() runs. If one token is still held when maxDelay ends, the timer
            // releases instead.
            if (pending->deferrals == 0) {
                releaseNow();
            } else {
                deadline.start(static_cast<int>(options.maxDelay.count()));
            }
        } else {
            // Any lock still held is let go, and a fresh one is taken for the next suspend.
            releaseNow();
            NotificationCenter::workspaceCenter().post(std::string(kWorkspaceDidWakeNotification));
            takeInhibitor();
        }
    }
};

SleepWatcher::SleepWatcher() : SleepWatcher(Options{}) {}
SleepWatcher::SleepWatcher(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}
SleepWatcher::~SleepWatcher() = default;

bool SleepWatcher::start() {
    return impl_->start();
}
bool SleepWatcher::isWatching() const {
    return impl_->watching;
}
bool SleepWatcher::holdsInhibitor() const {
    return impl_->inhibitor.has_value();
}

// Off the main thread, or with no suspend pending, the result is an inert token. The token holds
// weak pointers, so it never keeps a finished suspend alive.
std::shared_ptr<void> SleepWatcher::deferSleep() {
    std::vector<std::weak_ptr<PendingSleep>> held;
    if (onMainThread()) {
        for (auto* impl : Impl::live()) {
            if (impl->pending) {
                ++impl->pending->deferrals;
                held.push_back(impl->pending);
            }
        }
    }
    if (held.empty()) return std::make_shared<int>(0);
    auto letGo = [held] {
        for (const auto& weak : held) {
            auto p = weak.lock();
            if (p && --p->deferrals == 0 && p->release) {
                auto release = p->release;  // the call clears p->release
                release();
            }
        }
    };
    // The deleter runs on whichever thread drops the last reference. Off the main thread the
    // countdown is queued to the application, and it is skipped when there is none.
    return std::shared_ptr<void>(new int(0), [letGo](int* p) {
        delete p;
        if (onMainThread()) {
            letGo();
        } else if (auto* app = QCoreApplication::instance()) {
            QMetaObject::invokeMethod(app, letGo, Qt::QueuedConnection);
        }
    });
}

}  // namespace brisko::platform

#include "SleepWatcher.moc"
