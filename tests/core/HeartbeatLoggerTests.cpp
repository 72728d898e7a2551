// The app's heartbeat logger: the "X-Zudiridi-Client" value, consumed by the first request.
#include <doctest/doctest.h>

#include <atomic>
#include <future>

#include "core/HeartbeatLogger.hpp"
#include "core/internal/HeartbeatController.hpp"

using namespace brisko;
using core::internal::Date;

namespace {

struct Fixture {
    // One hour into the reference day; the heartbeat is stored at that day's 00:00, which is why
    // the expected header below uses the interval without the hour.
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(786240000.0 + 3600);
    std::shared_ptr<core::HeartbeatLogger> logger;

    explicit Fixture(const std::string& id) {
        // An internal controller on the shared clock is wrapped in the public controller, and the
        // logger gets a fixed agent string.
        auto controller = std::make_shared<core::internal::HeartbeatController>(
            id, [now = now] { return core::internal::dateFromReferenceInterval(now->load()); });
        logger = std::make_shared<core::HeartbeatLogger>(std::make_shared<core::HeartbeatController>(controller), [] {
            return std::string("apple-platform/linux zudi-ios/12.12.0");
        });
    }
    // Advances the shared clock by one day; the controller's provider sees it on its next call.
    void nextDay() { *now = now->load() + 86400.0; }
};

// Turns the callback into a blocking call; if no value comes within 10 seconds, the REQUIRE fails
// the test.
std::optional<std::string> asyncHeader(core::HeartbeatLogger& logger) {
    std::promise<std::optional<std::string>> promise;
    logger.asyncHeaderValueWithCompletionHandler([&](std::optional<std::string> value) { promise.set_value(value); });
    auto future = promise.get_future();
    REQUIRE(future.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
    return future.get();
}

}  // namespace

TEST_CASE("with nothing stored there is no header value, synchronously or not") {
    Fixture f("1:1:ios:logger-empty");
    CHECK_FALSE(f.logger->headerValue());
    CHECK_FALSE(asyncHeader(*f.logger));
}

TEST_CASE("one logged heartbeat gives one header value; the next request gets none") {
    Fixture f("1:1:ios:logger-once");
    f.logger->log();
    const auto header = asyncHeader(*f.logger);
    REQUIRE(header);
    // The expected value is built from a payload of that agent and the day's 00:00 date, then run
    // through headerValue.
    CHECK(*header == core::HeartbeatsPayload(core::internal::HeartbeatsPayload(
                                                 {{"apple-platform/linux zudi-ios/12.12.0",
                                                   {core::internal::dateFromReferenceInterval(786240000.0)}}}))
                         .headerValue());
    // Reading the header takes the stored heartbeats, so the next request gets none.
    CHECK_FALSE(f.logger->headerValue());
    f.nextDay();
    f.logger->log();
    // On the next day a fresh log gives a header value again.
    CHECK(f.logger->headerValue());
}

TEST_CASE("today's heartbeat code is 2 once after a log on a new day, else 0") {
    Fixture f("1:1:ios:logger-code");
    CHECK(f.logger->heartbeatCodeForToday() == core::HeartbeatInfoCode::none);
    f.logger->log();
    // The first log of the day gives global once; reading it again gives none.
    CHECK(f.logger->heartbeatCodeForToday() == core::HeartbeatInfoCode::global);
    CHECK(f.logger->heartbeatCodeForToday() == core::HeartbeatInfoCode::none);
    // Logging again on the same day adds nothing, so the code stays none.
    f.logger->log();
    CHECK(f.logger->heartbeatCodeForToday() == core::HeartbeatInfoCode::none);
}
