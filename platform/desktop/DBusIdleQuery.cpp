// The D-Bus idle queries: what each asks and how it reads the reply.
#include "platform/desktop/DBusIdleQuery.hpp"

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QVariantMap>
#include <ctime>
#include <functional>

namespace brisko::platform {

namespace {

// Passed to asyncCall: a service that stays silent for 5 s yields an error reply, and the answer
// is then nothing.
constexpr int kCallTimeoutMs = 5000;

// CLOCK_MONOTONIC in microseconds, the clock and unit logind's IdleSinceHintMonotonic is measured
// in; e.g. 12 s and 500000 ns give 12000500.
std::uint64_t monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::uint64_t>(now.tv_sec) * 1000000u + static_cast<std::uint64_t>(now.tv_nsec) / 1000u;
}

}  // namespace

// One query's fixed description, held by shared pointer so the queued and reply lambdas keep it
// alive after the DBusIdleQuery itself is released.
struct DBusIdleQuery::Call {
    std::string busAddress;            // empty: the bus of `busType`
    QDBusConnection::BusType busType;  // the default bus of the service
    QDBusMessage message;
    std::function<std::optional<double>(const QDBusMessage&)> read;

    // With an address, the connection is named after it, so each ask with the same address reuses
    // Qt's named connection instead of opening another.
    QDBusConnection bus() const {
        if (busAddress.empty())
            return busType == QDBusConnection::SystemBus ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
        const auto address = QString::fromStdString(busAddress);
        return QDBusConnection::connectToBus(address, QStringLiteral("brisko-idle-query-") + address);
    }
};

DBusIdleQuery::DBusIdleQuery(std::shared_ptr<const Call> call) : call_(std::move(call)) {}

std::shared_ptr<DBusIdleQuery> DBusIdleQuery::logind(std::string busAddress) {
    auto message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1/session/auto"),
        QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("GetAll"));
    // GetAll's single argument: the interface whose properties are wanted.
    message << QStringLiteral("org.freedesktop.login1.Session");
    const auto read = [](const QDBusMessage& reply) -> std::optional<double> {
        if (reply.arguments().size() != 1) return std::nullopt;
        const auto properties = qdbus_cast<QVariantMap>(reply.arguments().at(0));
        // No IdleHint, or false: nothing rather than zero seconds.
        if (!properties.value(QStringLiteral("IdleHint")).toBool()) return std::nullopt;
        bool ok = false;
        const auto since = properties.value(QStringLiteral("IdleSinceHintMonotonic")).toULongLong(&ok);
        const auto now = monotonicMicroseconds();
        // A zero timestamp or one later than now cannot be measured against this clock, so
        // nothing. E.g. now 100000000 µs and since 40000000 µs give 60.0 s.
        if (!ok || since == 0 || since > now) return std::nullopt;
        return static_cast<double>(now - since) / 1e6;
    };
    return std::shared_ptr<DBusIdleQuery>(new DBusIdleQuery(std::make_shared<const Call>(
        Call{std::move(busAddress), QDBusConnection::SystemBus, std::move(message), read})));
}

std::shared_ptr<DBusIdleQuery> DBusIdleQuery::screenSaver(std::string busAddress) {
    auto message = QDBusMessage::createMethodCall(
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("/org/freedesktop/ScreenSaver"),
        QStringLiteral("org.freedesktop.ScreenSaver"), QStringLiteral("GetSessionIdleTime"));
    // Ask only a screen saver that runs: starting one just for this would be a surprise.
    message.setAutoStartService(false);
    const auto read = [](const QDBusMessage& reply) -> std::optional<double> {
        if (reply.arguments().size() != 1) return std::nullopt;
        bool ok = false;
        // The reply holds milliseconds as an unsigned integer: 90500 reads as 90.5 s.
        const auto milliseconds = reply.arguments().at(0).toUInt(&ok);
        if (!ok) return std::nullopt;
        return static_cast<double>(milliseconds) / 1000.0;
    };
    return std::shared_ptr<DBusIdleQuery>(new DBusIdleQuery(std::make_shared<const Call>(
        Call{std::move(busAddress), QDBusConnection::SessionBus, std::move(message), read})));
}

// The answer is called once: at once on the caller's thread when no QCoreApplication exists, else
// on the main thread with the read value or nothing.
void DBusIdleQuery::ask(Answer answer) {
    auto* app = QCoreApplication::instance();
    if (!app) {
        answer(std::nullopt);
        return;
    }
    // On the main thread: the bus connections and the reply's watcher live there.
    QMetaObject::invokeMethod(
        app,
        [app, call = call_, answer = std::move(answer)] {
            // The bus is looked up on each ask, so a bus that comes up later is used on a later
            // ask.
            auto bus = call->bus();
            if (!bus.isConnected()) {
                answer(std::nullopt);
                return;
            }
            // Parented to the application so an unanswered watcher is still freed with it; an
            // answered one deletes itself below.
            auto* watcher = new QDBusPendingCallWatcher(bus.asyncCall(call->message, kCallTimeoutMs), app);
            QObject::connect(watcher, &QDBusPendingCallWatcher::finished, app,
                             [call, answer](QDBusPendingCallWatcher* finished) {
                                 finished->deleteLater();
                                 const QDBusMessage reply = finished->reply();
                                 // Error replies (timeouts, unknown services, KWin's not-supported
                                 // answer) never reach the reader.
                                 answer(reply.type() == QDBusMessage::ReplyMessage ? call->read(reply) : std::nullopt);
                             });
        },
        Qt::QueuedConnection);
}

}  // namespace brisko::platform
