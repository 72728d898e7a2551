// Stand-ins for the desktop services that say how long the session has been idle, on a bus the test
// names: logind's session object (its idle hint) and a screen saver answering GetSessionIdleTime as
// KDE's does (in milliseconds). logind cannot run here, and KWin's own screen saver answers that this
// is not supported on Wayland.
#pragma once

#include <QDBusConnection>
#include <QDBusContext>
#include <QObject>
#include <chrono>
#include <optional>
#include <string>

namespace brisko::test {

// logind's session "/org/freedesktop/login1/session/auto" as far as idleness goes.
class FakeLogindSession : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.login1.Session")
    Q_PROPERTY(bool IdleHint READ idleHint)
    Q_PROPERTY(qulonglong IdleSinceHintMonotonic READ idleSinceHintMonotonic)

public:
    explicit FakeLogindSession(const std::string& busAddress);
    ~FakeLogindSession() override;

    // The session idle since this long ago; none: not idle (the hint unset).
    void setIdleFor(std::optional<std::chrono::milliseconds> idleFor);
    // The hint as set, with the time given in CLOCK_MONOTONIC microseconds as it stands.
    void setHint(bool idle, qulonglong sinceMonotonicMicroseconds);

    bool idleHint() const { return idle_; }
    qulonglong idleSinceHintMonotonic() const { return since_; }
    bool registered = false;

private:
    QDBusConnection bus_;
    bool idle_ = false;
    qulonglong since_ = 0;
};

// org.freedesktop.ScreenSaver at "/org/freedesktop/ScreenSaver".
class FakeScreenSaver : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.ScreenSaver")

public:
    explicit FakeScreenSaver(const std::string& busAddress);
    ~FakeScreenSaver() override;

    // The answer: the milliseconds given, or (none) the error KWin gives on Wayland.
    std::optional<uint> idleMilliseconds;
    bool registered = false;

public Q_SLOTS:
    uint GetSessionIdleTime();

private:
    QDBusConnection bus_;
};

// CLOCK_MONOTONIC now, in microseconds, as logind gives its times.
qulonglong monotonicMicroseconds();

}  // namespace brisko::test
