// Wayland idle time: the connection's idle reading, with the desktop's answer for the time before the
// notification's set-up.
#include "platform/desktop/wayland/WaylandIdleTime.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/base/Log.hpp"
#include "platform/desktop/wayland/WaylandConnection.hpp"

namespace brisko::platform {

namespace {
using Clock = std::chrono::steady_clock;

constexpr std::string_view kUnknownBeforeStartLog =
    "[Idle] idle time before the start is unknown: the desktop does not say when the last input was, so until "
    "the next input the idle seconds count from the app's start";
}  // namespace

struct WaylandIdleTime::State : std::enable_shared_from_this<State> {
    std::vector<std::shared_ptr<SessionIdleQuery>> queries;
    std::mutex mutex;
    // Guarded by mutex: the answers about the idle time before the set-up at `askedFor`.
    std::optional<Clock::time_point> askedFor;
    std::size_t pending = 0;
    std::optional<Clock::time_point> lastInputAt;  // the earliest last input an answer gave
    bool carried = false;                          // the reading counts from what an earlier connection knew
    bool loggedUnknown = false;

    // Under the mutex: the answers hold for the reading: they are about its set-up, or about an earlier
    // one with no input seen since (the reading carries a last input from no later than that set-up).
    bool answersHold(const WaylandIdleReading& reading) const {
        return askedFor &&
               (*askedFor == reading.setUpAt || (reading.carriedLastInput && *reading.carriedLastInput <= *askedFor));
    }

    // Asks the desktop when the reading counts from a set-up it was not asked about yet: at the start
    // and after each reconnect.
    void askIfNeeded(const WaylandIdleReading& reading) {
        if (!reading.sinceSetUp) return;
        {
            std::lock_guard lock(mutex);
            if (askedFor == reading.setUpAt) return;
            if (!answersHold(reading)) lastInputAt.reset();
            askedFor = reading.setUpAt;
            pending = queries.size();
            carried = reading.carriedLastInput.has_value();
        }
        if (queries.empty()) {
            finishAsking();
            return;
        }
        std::weak_ptr<State> weak = weak_from_this();
        for (const auto& query : queries) {
            query->ask([weak, setUpAt = reading.setUpAt](std::optional<double> seconds) {
                if (auto self = weak.lock()) self->take(setUpAt, seconds);
            });
        }
    }

    void take(Clock::time_point setUpAt, std::optional<double> seconds) {
        {
            std::lock_guard lock(mutex);
            if (askedFor != setUpAt || pending == 0) return;
            --pending;
            const auto now = Clock::now();
            // An idle time longer than the clock has run (since boot) is no answer.
            if (seconds && std::isfinite(*seconds) && *seconds >= 0 &&
                *seconds <= std::chrono::duration<double>(now.time_since_epoch()).count()) {
                const auto at =
                    now - std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(*seconds));
                lastInputAt = lastInputAt ? std::min(*lastInputAt, at) : at;
            }
            if (pending > 0) return;
        }
        finishAsking();
    }

    // Logs, once, when every answer is in, none said anything, and no earlier connection knew either.
    void finishAsking() {
        {
            std::lock_guard lock(mutex);
            if (pending > 0 || lastInputAt || carried || loggedUnknown) return;
            loggedUnknown = true;
        }
        log(LogLevel::notice, "platform", kUnknownBeforeStartLog);
    }

    // The seconds since the last input the answers gave, if any hold for the reading.
    std::optional<double> answeredSeconds(const WaylandIdleReading& reading) {
        std::lock_guard lock(mutex);
        if (!answersHold(reading) || !lastInputAt) return std::nullopt;
        return std::chrono::duration<double>(Clock::now() - *lastInputAt).count();
    }
};

WaylandIdleTime::WaylandIdleTime(std::shared_ptr<WaylandConnection> connection,
                                 std::vector<std::shared_ptr<SessionIdleQuery>> queries)
    : connection_(connection ? std::move(connection) : WaylandConnection::shared()), state_(std::make_shared<State>()) {
    state_->queries = std::move(queries);
    // Ask as soon as the notification goes idle, so that the first sample finds the answer.
    std::weak_ptr<State> weak = state_;
    connection_->observeIdle(state_, [weak](const WaylandIdleReading& reading) {
        if (auto state = weak.lock()) state->askIfNeeded(reading);
    });
}

std::optional<double> WaylandIdleTime::secondsSinceLastInput() {
    const auto reading = connection_->idleReading();
    if (!reading) return std::nullopt;
    if (!reading->sinceSetUp && !reading->carriedLastInput) return reading->seconds;
    state_->askIfNeeded(*reading);
    const auto answered = state_->answeredSeconds(*reading);
    return answered ? std::max(reading->seconds, *answered) : reading->seconds;
}

}  // namespace brisko::platform
