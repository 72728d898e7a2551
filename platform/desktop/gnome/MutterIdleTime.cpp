// Mutter's idle monitor, followed without waiting: an idle watch fires once the user has given no
// input for a second, a user-active watch (armed only then, since it fires once) at the next input,
// and GetIdletime, asked when the idle watch fires and at start, says when exactly the last input was.
#include "platform/desktop/gnome/MutterIdleTime.hpp"

#include <cstdint>

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusServiceWatcher>
#include <QObject>

namespace brisko::platform {

namespace {

const QString kService = QStringLiteral("org.gnome.Mutter.IdleMonitor");
const QString kPath = QStringLiteral("/org/gnome/Mutter/IdleMonitor/Core");
const QString kInterface = QStringLiteral("org.gnome.Mutter.IdleMonitor");
// The idle watch's interval: the readings are right to within it.
constexpr std::chrono::milliseconds kIdleInterval{1000};

using Clock = std::chrono::steady_clock;

// The one unsigned number a reply carries.
std::optional<qulonglong> numberReply(const QDBusMessage& reply) {
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
    bool ok = false;
    const qulonglong value = reply.arguments().at(0).toULongLong(&ok);
    if (!ok) return std::nullopt;
    return value;
}

}  // namespace

struct MutterIdleTime::Impl : public QObject {
    Q_OBJECT

public:
    explicit Impl(std::chrono::milliseconds timeout)
        : bus(QDBusConnection::sessionBus()), watcher(kService, bus, QDBusServiceWatcher::WatchForOwnerChange),
          timeoutMs(static_cast<int>(timeout.count())) {
        if (!bus.isConnected()) return;
        connect(&watcher, &QDBusServiceWatcher::serviceOwnerChanged, this, &Impl::monitorOwnerChanged);
        // Mutter addresses WatchFired to the watch's owner; Qt takes it only from the monitor's owner.
        bus.connect(kService, kPath, kInterface, QStringLiteral("WatchFired"), this, SLOT(watchFired(uint)));
        follow();
    }

    ~Impl() override {
        // Mutter drops a client's watches when it leaves the bus; this object may go before that.
        for (auto id : {idleWatch, activeWatch})
            if (id) bus.send(request(QStringLiteral("RemoveWatch"), {QVariant::fromValue(*id)}));
    }

    QDBusConnection bus;
    QDBusServiceWatcher watcher;
    int timeoutMs;

    // Where the input stands as far as Mutter has told.
    enum class Input { unknown, ongoing, stopped };
    Input input = Input::unknown;
    Clock::time_point lastInput;  // while stopped
    std::optional<uint> idleWatch, activeWatch;
    bool armingActiveWatch = false;
    // Counts the user-active watch's firings: an idle time asked for before the latest is dropped.
    std::uint64_t activity = 0;
    // Counts the monitor's comings and goings: a reply from one that has gone since is dropped.
    std::uint64_t generation = 0;

    static QDBusMessage request(const QString& method, const QVariantList& arguments = {}) {
        auto message = QDBusMessage::createMethodCall(kService, kPath, kInterface, method);
        message.setArguments(arguments);
        return message;
    }

    template <class OnReply> void call(const QString& method, const QVariantList& arguments, OnReply onReply) {
        auto* pending = new QDBusPendingCallWatcher(bus.asyncCall(request(method, arguments), timeoutMs), this);
        connect(pending, &QDBusPendingCallWatcher::finished, this,
                [this, pending, current = generation, onReply = std::move(onReply)] {
                    pending->deleteLater();
                    if (current == generation) onReply(pending->reply());
                });
    }

    void follow() {
        call(QStringLiteral("AddIdleWatch"), {QVariant::fromValue(qulonglong(kIdleInterval.count()))},
             [this](const QDBusMessage& reply) {
                 if (auto id = numberReply(reply)) idleWatch = static_cast<uint>(*id);
             });
        askIdletime();
    }

    void askIdletime() {
        call(QStringLiteral("GetIdletime"), {}, [this, seen = activity](const QDBusMessage& reply) {
            auto ms = numberReply(reply);
            if (!ms || seen != activity) return;
            if (std::chrono::milliseconds(*ms) < kIdleInterval) {
                // The idle watch fires once this input has stopped for a second.
                input = Input::ongoing;
                return;
            }
            stopped(Clock::now() - std::chrono::milliseconds(*ms));
        });
    }

    void stopped(Clock::time_point since) {
        input = Input::stopped;
        lastInput = since;
        if (activeWatch || armingActiveWatch) return;
        armingActiveWatch = true;
        call(QStringLiteral("AddUserActiveWatch"), {}, [this](const QDBusMessage& reply) {
            armingActiveWatch = false;
            if (auto id = numberReply(reply)) activeWatch = static_cast<uint>(*id);
        });
    }

    std::optional<double> seconds() const {
        switch (input) {
        case Input::unknown:
            return std::nullopt;
        case Input::ongoing:
            return 0.0;
        case Input::stopped:
            return std::chrono::duration<double>(Clock::now() - lastInput).count();
        }
        return std::nullopt;
    }

public slots:
    void watchFired(uint id) {
        if (id == idleWatch) {
            // Provisional until GetIdletime answers: the watch may fire late, or at once when added.
            stopped(Clock::now() - kIdleInterval);
            askIdletime();
        } else if (id == activeWatch) {
            activeWatch.reset();  // it fires once
            ++activity;
            input = Input::ongoing;
        }
    }

    void monitorOwnerChanged(const QString&, const QString&, const QString& newOwner) {
        ++generation;
        input = Input::unknown;
        idleWatch.reset();
        activeWatch.reset();
        armingActiveWatch = false;
        if (!newOwner.isEmpty()) follow();
    }
};

MutterIdleTime::MutterIdleTime(std::chrono::milliseconds timeout) : impl_(std::make_unique<Impl>(timeout)) {}

MutterIdleTime::~MutterIdleTime() = default;

std::optional<double> MutterIdleTime::secondsSinceLastInput() {
    return impl_->seconds();
}

}  // namespace brisko::platform

#include "MutterIdleTime.moc"
