// Helpers of the tests that run inside a headless GNOME Shell (scripts/with-gnome-shell.sh): the
// shell stopped as a hung compositor would be.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <doctest/doctest.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>

namespace brisko::test {

// GNOME Shell stopped (SIGSTOP) for the object's life; it goes on (SIGCONT) when the object goes.
class ShellStopped {
public:
    ShellStopped() {
        auto pid = QDBusConnection::sessionBus().interface()->servicePid(QStringLiteral("org.gnome.Shell"));
        REQUIRE(pid.isValid());
        pid_ = static_cast<pid_t>(pid.value());
        REQUIRE(::kill(pid_, SIGSTOP) == 0);
    }
    ~ShellStopped() { ::kill(pid_, SIGCONT); }
    ShellStopped(const ShellStopped&) = delete;
    ShellStopped& operator=(const ShellStopped&) = delete;

private:
    pid_t pid_ = -1;
};

}  // namespace brisko::test
