// Idle time on Wayland: from the compositor's idle notification (ext-idle-notify, else KDE's idle
// protocol), shared by the wlroots and KDE backends. The notification sees no input from before its
// set-up, so while it has seen none the desktop is asked when the last input was, where it says.
#pragma once

#include <memory>
#include <vector>

#include "platform/desktop/IdleTime.hpp"
#include "platform/desktop/SessionIdleQuery.hpp"

namespace brisko::platform {

class WaylandConnection;

class WaylandIdleTime : public IdleTime {
public:
    // With no connection given, uses the shared one. The queries are asked, all at once, when the
    // notification goes idle having seen no input since its set-up (at the start and after each
    // reconnect); the longest idle time they give counts until the next input. Without an answer the
    // seconds count from what the connection carried over a reconnect, else from the set-up, which is
    // logged once.
    explicit WaylandIdleTime(std::shared_ptr<WaylandConnection> connection = nullptr,
                             std::vector<std::shared_ptr<SessionIdleQuery>> queries = {});
    std::optional<double> secondsSinceLastInput() override;

private:
    struct State;
    std::shared_ptr<WaylandConnection> connection_;
    std::shared_ptr<State> state_;
};

}  // namespace brisko::platform
