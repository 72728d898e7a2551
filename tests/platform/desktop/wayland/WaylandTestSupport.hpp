// Helpers of the tests on sway (scripts/with-compositor.sh sway): a settled Wayland connection, waiting
// for the activated window, swaymsg, counting log lines, and a desktop answering the idle query.
#pragma once

#include <doctest/doctest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/Log.hpp"
#include "platform/desktop/SessionIdleQuery.hpp"
#include "platform/desktop/wayland/WaylandConnection.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"

namespace brisko::test {

inline std::shared_ptr<platform::WaylandConnection> connect() {
    auto connection = platform::WaylandConnection::start({});
    REQUIRE(connection->waitUntilSettled(std::chrono::seconds(5)));
    return connection;
}

inline bool activeIs(const platform::WaylandConnection& c, const std::string& appID,
                     std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return c.waitForActive([&](const std::optional<platform::WaylandToplevel>& t) { return t && t->appID == appID; },
                           timeout);
}

inline void swaymsg(const std::string& command) {
    REQUIRE(run("swaymsg -q '" + command + "'") == 0);
}

// A desktop that says at once how long the session has been idle (or that it does not say), to the
// first `times` questions; to later ones it does not say.
class AnsweringQuery : public platform::SessionIdleQuery {
public:
    explicit AnsweringQuery(std::optional<double> seconds, int times = std::numeric_limits<int>::max())
        : seconds_(seconds), times_(times) {}
    void ask(Answer answer) override { answer(++asked <= times_ ? seconds_ : std::nullopt); }
    std::atomic<int> asked{0};

private:
    std::optional<double> seconds_;
    int times_;
};

}  // namespace brisko::test
