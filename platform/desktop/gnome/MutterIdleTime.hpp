// Seconds since the last input event on GNOME (Wayland or X11), from Mutter's idle monitor
// (org.gnome.Mutter.IdleMonitor on the session bus), followed through its watches so that a reading
// never waits for the shell.
#pragma once

#include <chrono>
#include <memory>

#include "platform/desktop/IdleTime.hpp"

namespace brisko::platform {

class MutterIdleTime : public IdleTime {
public:
    // `timeout`: how long a call to Mutter may stay unanswered before it counts as failed (no reading
    // waits for it). Create and use on the main thread of a QCoreApplication (the watches fire there).
    explicit MutterIdleTime(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));
    ~MutterIdleTime() override;

    // From the last input Mutter reported: 0 while input goes on (less than a second since the last
    // event), else the time since it. None until Mutter has answered, and while it is gone.
    std::optional<double> secondsSinceLastInput() override;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace brisko::platform
