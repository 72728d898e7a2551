// The idle stand-ins on their own connection to the bus.
#include "tests/platform/desktop/DBusIdleStandIns.hpp"

#include <QDBusMessage>
#include <ctime>

namespace brisko::test {

namespace {
const QString kLogindConnection = QStringLiteral("fake-logind-session");
const QString kScreenSaverConnection = QStringLiteral("fake-screen-saver");

// Shows the object at the path under the well-known name; false when the bus refused either.
bool publish(QDBusConnection& bus, const QString& path, QObject* object, QDBusConnection::RegisterOptions options,
             const QString& name) {
    // The && skips claiming the name when the object could not be registered.
    return bus.registerObject(path, object, options) && bus.registerService(name);
}
}  // namespace

qulonglong monotonicMicroseconds() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    // Seconds times a million, plus nanoseconds over a thousand: 2 s and 500,000 ns give
    // 2,000,500.
    return static_cast<qulonglong>(now.tv_sec) * 1000000u + static_cast<qulonglong>(now.tv_nsec) / 1000u;
}

FakeLogindSession::FakeLogindSession(const std::string& busAddress)
    : bus_(QDBusConnection::connectToBus(QString::fromStdString(busAddress), kLogindConnection)) {
    // ExportAllProperties shows IdleHint and IdleSinceHintMonotonic, which are read from idle_ and
    // since_.
    registered = publish(bus_, QStringLiteral("/org/freedesktop/login1/session/auto"), this,
                         QDBusConnection::ExportAllProperties, QStringLiteral("org.freedesktop.login1"));
}

FakeLogindSession::~FakeLogindSession() {
    QDBusConnection::disconnectFromBus(kLogindConnection);
}

void FakeLogindSession::setIdleFor(std::optional<std::chrono::milliseconds> idleFor) {
    const auto now = monotonicMicroseconds();
    // Steps back from now by the milliseconds times a thousand, so 40 s gives now − 40,000,000.
    // With none, the hint stays unset and since_ is now.
    setHint(idleFor.has_value(), idleFor ? now - static_cast<qulonglong>(idleFor->count()) * 1000u : now);
}

void FakeLogindSession::setHint(bool idle, qulonglong sinceMonotonicMicroseconds) {
    idle_ = idle;
    since_ = sinceMonotonicMicroseconds;
}

FakeScreenSaver::FakeScreenSaver(const std::string& busAddress)
    : bus_(QDBusConnection::connectToBus(QString::fromStdString(busAddress), kScreenSaverConnection)) {
    // ExportAllSlots shows GetSessionIdleTime as the interface's method.
    registered = publish(bus_, QStringLiteral("/org/freedesktop/ScreenSaver"), this, QDBusConnection::ExportAllSlots,
                         QStringLiteral("org.freedesktop.ScreenSaver"));
}

FakeScreenSaver::~FakeScreenSaver() {
    QDBusConnection::disconnectFromBus(kScreenSaverConnection);
}

uint FakeScreenSaver::GetSessionIdleTime() {
    if (idleMilliseconds) return *idleMilliseconds;
    // With no value set, the caller gets this error reply, and Qt ignores the 0 returned below.
    sendErrorReply(QStringLiteral("org.freedesktop.DBus.Error.NotSupported"),
                   QStringLiteral("GetSessionIdleTime is not supported on this platform"));
    return 0;
}

}  // namespace brisko::test
