// The desktop's own account of how long the session has been idle, for the idle sources that cannot
// see input from before they started (the Wayland idle protocols count from their set-up).
#pragma once

#include <functional>
#include <optional>

namespace brisko::platform {

class SessionIdleQuery {
public:
    // Gets the seconds the session has been idle, or none when the desktop does not say.
    using Answer = std::function<void(std::optional<double> idleSeconds)>;

    virtual ~SessionIdleQuery() = default;

    // Asks without waiting, from any thread; `answer` runs once, later, on the main thread.
    virtual void ask(Answer answer) = 0;
};

}  // namespace brisko::platform
