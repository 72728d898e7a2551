// Retry and backoff against a real server; the retry timer is fired by the test instead of waited for.
#include <doctest/doctest.h>

#include "fetcher/HTTPDate.hpp"
#include "fetcher/SessionFetcher.hpp"
#include "platform/base/Clock.hpp"
#include "platform/net/URLError.hpp"
#include "tests/fetcher/FetcherTestSupport.hpp"
#include "tests/support/HttpTestServer.hpp"

using namespace brisko;
using namespace brisko::fetcher;
using namespace brisko::fetcher::testing;
using brisko::testing::HttpTestServer;

namespace {

// Runs a fetch, firing each retry timer as soon as it is set; returns the waits the fetcher chose.
struct RetryRun {
    // One entry per retry timer, read from lastRetryInterval just before the timer is fired, so
    // its size is the number of retries.
    std::vector<double> waits;
    Completion completion;
};

// Firing each retry timer directly means no test waits real seconds. beforeEachFire runs after the
// wait is recorded and before the fire, so a test can advance a manual clock or turn retry off in
// between.
RetryRun runWithRetries(const std::shared_ptr<SessionFetcher>& fetcher, std::function<void()> beforeEachFire = {}) {
    CompletionRecorder recorder;
    RetryRun run;
    fetcher->beginFetchWithCompletionHandler(recorder.handler());
    while (true) {
        // The loop wakes on whichever comes first: a delivered completion, or a non-null
        // retryTimer, which means a retry has been scheduled.
        bool progressed = platform::MainLoop::runUntil([&] { return recorder.count() > 0 || fetcher->retryTimer(); },
                                                       std::chrono::seconds(10));
        REQUIRE(progressed);
        // A completion ends the run even if a timer were still set.
        if (recorder.count() > 0) break;
        auto timer = fetcher->retryTimer();
        // Read before firing, because firing starts the next attempt, which may choose a new
        // interval.
        run.waits.push_back(fetcher->lastRetryInterval());
        if (beforeEachFire) beforeEachFire();
        timer->fire();
        // Caps the run at 50 retries, so a fetcher that never gives up fails the test instead of
        // looping forever.
        REQUIRE(run.waits.size() < 50);
    }
    // Runs 20 ms more so that a second, unwanted completion would arrive and make the count check
    // below fail.
    platform::MainLoop::runFor(std::chrono::milliseconds(20));
    CHECK(recorder.count() == 1);
    run.completion = recorder.first();
    return run;
}

// Localhost must be allowed because the test server is local. minInterval becomes the first wait.
std::shared_ptr<SessionFetcher> retryingFetcher(const platform::URL& url, double minInterval) {
    auto fetcher = SessionFetcher::fetcherWithURL(url);
    fetcher->setAllowLocalhostRequest(true);
    fetcher->setRetryEnabled(true);
    fetcher->setMinRetryInterval(minInterval);
    return fetcher;
}

// Answers with `failure` the first `failures` times, then 200 "ok".
HttpTestServer::Handler failingThenOK(std::shared_ptr<std::atomic<int>> calls, int failures,
                                      HttpTestServer::Handler failure) {
    // calls is shared between invocations and pre-incremented, so the first call sees 1. With
    // failures = 2, calls 1 and 2 fail and call 3 gets 200 "ok".
    return [calls, failures, failure](const httplib::Request& req, httplib::Response& res) {
        if (++*calls <= failures) {
            failure(req, res);
        } else {
            res.status = 200;
            res.set_content("ok", "text/plain");
        }
    };
}

}  // namespace

// The expected waits start at the 1.5 s minimum and double each time (retryFactor is 2): 1.5, 3,
// 6, 12, 24, 48. The test expects the series to end there, with maxRetryInterval reported as 60,
// and then the 503 is delivered.
TEST_CASE("a GET failing with 503 waits 1.5, 3, 6, 12, 24 and 48 s, then delivers the error with its retry count") {
    FetcherEnvironment env;
    HttpTestServer server;
    server.on("GET", "/busy", HttpTestServer::text(503, "busy"));
    // Registered before the fetch, so every delay-started notification is counted, one per wait.
    NotificationCounter delayStarted(kSessionFetcherRetryDelayStartedNotification);

    auto fetcher = retryingFetcher(server.url("/busy"), 1.5);
    auto run = runWithRetries(fetcher);
    CHECK(run.waits == std::vector<double>{1.5, 3, 6, 12, 24, 48});
    CHECK(fetcher->maxRetryInterval() == 60.0);
    REQUIRE(run.completion.error);
    CHECK(run.completion.error->code() == 503);
    // The retry count in userInfo matches the six recorded waits.
    CHECK(run.completion.error->userInfoValue(kSessionFetcherNumberOfRetriesDoneKey)->integer() == 6);
    CHECK(run.completion.error->userInfoValue(kSessionFetcherElapsedIntervalWithRetriesKey)->number().has_value());
    CHECK(run.completion.error->userInfoValue("data"));
    // Seven requests: the first one plus six retries.
    CHECK(server.requestsTo("/busy").size() == 7);
    CHECK(delayStarted.count() == 6);
}

TEST_CASE("transient transport failures are retried, others are not") {
    FetcherEnvironment env;
    HttpTestServer server;
    auto calls = std::make_shared<std::atomic<int>>(0);

    // The first request is answered only after 1.5 s, well past the 0.2 s request timeout, so it
    // fails with -1001. The retry gets "ok".
    SUBCASE("-1001: the request timed out") {
        server.on("GET", "/slow",
                  failingThenOK(calls, 1,
                                server.delayed(std::chrono::milliseconds(1500), HttpTestServer::text(200, "late"))));
        platform::URLRequest request(server.url("/slow"));
        request.setTimeoutInterval(0.2);
        auto fetcher = retryingFetcher(server.url("/slow"), 1.0);
        fetcher->setRequest(request);
        auto run = runWithRetries(fetcher);
        CHECK(run.waits.size() == 1);
        CHECK(text(run.completion.data) == "ok");
        CHECK_FALSE(run.completion.error);
    }
    SUBCASE("-1005: the connection was lost") {
        // The first two requests are cut off by the server's dropAfter handler, which the fetcher
        // sees as a lost connection. The waits double from 1.0 to 2.0.
        server.on("GET", "/drop", failingThenOK(calls, 2, server.dropAfter("par", 100)));
        auto run = runWithRetries(retryingFetcher(server.url("/drop"), 1.0));
        CHECK(run.waits == std::vector<double>{1.0, 2.0});
        CHECK(text(run.completion.data) == "ok");
    }
    SUBCASE("502, 504 and 408 are retried like 503") {
        for (int status : {502, 504, 408}) {
            *calls = 0;
            auto path = "/status" + std::to_string(status);
            server.on("GET", path, failingThenOK(calls, 1, HttpTestServer::text(status, "x")));
            auto run = runWithRetries(retryingFetcher(server.url(path), 1.0));
            CHECK(run.waits.size() == 1);
            CHECK_FALSE(run.completion.error);
        }
    }
    SUBCASE("404 and 500 are delivered at once") {
        server.on("GET", "/404", HttpTestServer::text(404, "no"));
        // A Retry-After header does not make a 500 retryable.
        server.on("GET", "/500", HttpTestServer::text(500, "no", "text/plain", {{"Retry-After", "1"}}));
        CHECK(runWithRetries(retryingFetcher(server.url("/404"), 1.0)).waits.empty());
        auto run = runWithRetries(retryingFetcher(server.url("/500"), 1.0));
        CHECK(run.waits.empty());
        CHECK(run.completion.error->code() == 500);
    }
    // This fetcher never calls setRetryEnabled, so a 503 is not retried.
    SUBCASE("with retry off a 503 is delivered at once") {
        server.on("GET", "/busy", HttpTestServer::text(503, "busy"));
        auto fetcher = SessionFetcher::fetcherWithURL(server.url("/busy"));
        fetcher->setAllowLocalhostRequest(true);
        auto run = runWithRetries(fetcher);
        CHECK(run.waits.empty());
        CHECK(run.completion.error->code() == 503);
    }
}

TEST_CASE("a retry block has the last word") {
    FetcherEnvironment env;
    HttpTestServer server;
    server.on("GET", "/busy", HttpTestServer::text(503, "busy"));
    server.on("GET", "/teapot", HttpTestServer::text(418, "tea"));
    // Records, for each retry-block call, whether a retry was suggested and the error code (0 when
    // there is no error).
    std::vector<std::pair<bool, std::int64_t>> asked;

    auto refusing = retryingFetcher(server.url("/busy"), 1.0);
    refusing->setRetryBlock(
        [&](bool suggested, std::optional<platform::Error> error, SessionFetcher::RetryResponse reply) {
            asked.emplace_back(suggested, error ? error->code() : 0);
            // Refusing the suggested retry delivers the 503 at once, so the block is asked only
            // once.
            reply(false);
        });
    auto refused = runWithRetries(refusing);
    CHECK(refused.waits.empty());
    CHECK(asked == std::vector<std::pair<bool, std::int64_t>>{{true, 503}});

    asked.clear();
    int answers = 0;
    auto insisting = retryingFetcher(server.url("/teapot"), 1.0);
    insisting->setRetryBlock(
        [&](bool suggested, std::optional<platform::Error> error, SessionFetcher::RetryResponse reply) {
            asked.emplace_back(suggested, error ? error->code() : 0);
            // Answers 1 and 2 are true and answer 3 is false. That gives two retries and three
            // questions, even though a 418 is not suggested for retry.
            reply(++answers < 3);
        });
    auto insisted = runWithRetries(insisting);
    CHECK(insisted.waits.size() == 2);
    CHECK(asked.size() == 3);
    CHECK_FALSE(asked[0].first);
}

TEST_CASE("Retry-After sets the wait within the limits, with a floor, and never retries forever") {
    FetcherEnvironment env;
    // The fetcher reads time from this manual clock, so its total elapsed-time limit moves only
    // when the test advances the clock.
    auto clock = std::make_shared<platform::ManualClock>(platform::now());
    platform::ScopedClock scopedClock(clock);
    HttpTestServer server;

    SUBCASE("a number of seconds, capped by the maximum") {
        server.on("GET", "/later", HttpTestServer::text(503, "", "text/plain", {{"Retry-After", "5"}}));
        auto fetcher = retryingFetcher(server.url("/later"), 1.0);
        // The maximum of 4 is below the Retry-After of 5, so every wait is capped to 4.
        fetcher->setMaxRetryInterval(4);
        // Advancing 4 s per retry reaches three times the maximum (12 s) after three retries.
        auto run = runWithRetries(fetcher, [&] { clock->advance(std::chrono::seconds(4)); });
        // Retries stop once three times the maximum has passed since the first request.
        CHECK(run.waits.size() >= 3);
        CHECK(run.waits.size() <= 4);
        for (double wait : run.waits) CHECK(wait == 4);
        CHECK(run.completion.error->code() == 503);
    }
    SUBCASE("a date ten seconds ahead") {
        // Formatted from the manual clock, so the expected wait of 10 s does not depend on real
        // time.
        auto when = formatHTTPDate(clock->now() + std::chrono::seconds(10));
        server.on("GET", "/date", HttpTestServer::text(503, "", "text/plain", {{"Retry-After", when}}));
        auto fetcher = retryingFetcher(server.url("/date"), 1.0);
        int fired = 0;
        auto run = runWithRetries(fetcher, [&] {
            // Turning retry off at the first fire ends the run after exactly one wait. The
            // relative epsilon of 0.15 accepts 10 ± 1.5 s.
            if (++fired == 1) fetcher->setRetryEnabled(false);
        });
        REQUIRE(run.waits.size() == 1);
        CHECK(run.waits[0] == doctest::Approx(10).epsilon(0.15));
    }
    SUBCASE("a date past 2262 waits the maximum, one before 1970 the floor") {
        struct Case {
            const char* date;
            double wait;
        };
        // A date far in the future is expected to give the 4 s maximum. A date before 1970 is
        // expected to give the 1 s floor.
        for (const Case c : {Case{"Sun, 06 Nov 6994 08:49:37 GMT", 4.0}, Case{"Mon, 01 Jan 1601 00:00:00 GMT", 1.0}}) {
            CAPTURE(c.date);
            server.on("GET", "/date", HttpTestServer::text(503, "", "text/plain", {{"Retry-After", c.date}}));
            auto fetcher = retryingFetcher(server.url("/date"), 1.0);
            fetcher->setMaxRetryInterval(4);
            int fired = 0;
            auto run = runWithRetries(fetcher, [&] {
                if (++fired == 1) fetcher->setRetryEnabled(false);
            });
            REQUIRE(run.waits.size() == 1);
            CHECK(run.waits[0] == c.wait);
        }
    }
    SUBCASE("\"0\" again and again: a one-second floor and the total time limit") {
        server.on("GET", "/now", HttpTestServer::text(503, "", "text/plain", {{"Retry-After", "0"}}));
        // The 0.01 minimum is below the one-second floor, so each Retry-After of "0" should still
        // give at least 1 s.
        auto fetcher = retryingFetcher(server.url("/now"), 0.01);
        fetcher->setMaxRetryInterval(2);
        auto run = runWithRetries(fetcher, [&] { clock->advance(std::chrono::seconds(1)); });
        for (double wait : run.waits) CHECK(wait >= 1.0);
        // Three times the maximum (6 s) since the first request, one second per retry.
        CHECK(run.waits.size() <= 7);
        CHECK(run.completion.error->code() == 503);
    }
}

TEST_CASE("retry settings: zero means unset or a fresh random minimum") {
    auto fetcher = SessionFetcher::fetcherWithURLString("https://example.invalid/");
    // Setting the maximum to zero leaves it unset, which reads back as -1.
    fetcher->setMaxRetryInterval(0);
    CHECK(fetcher->maxRetryInterval() == -1);
    for (int i = 0; i < 20; ++i) {
        // Each zero picks a fresh random minimum in [1, 2). The 20 rounds sample that range.
        fetcher->setMinRetryInterval(0);
        CHECK(fetcher->minRetryInterval() >= 1.0);
        CHECK(fetcher->minRetryInterval() < 2.0);
    }
    fetcher->setRetryEnabled(true);
    CHECK(fetcher->retryFactor() == 2.0);
    CHECK(SessionFetcher::isRetryError(platform::makeURLError(platform::URLErrorCode::timedOut)));
    CHECK(SessionFetcher::isRetryError(platform::makeURLError(platform::URLErrorCode::networkConnectionLost)));
    // No connection and a status-domain 500 are not treated as retry errors.
    CHECK_FALSE(SessionFetcher::isRetryError(platform::makeURLError(platform::URLErrorCode::notConnectedToInternet)));
    CHECK_FALSE(SessionFetcher::isRetryError(platform::Error(std::string(kSessionFetcherStatusDomain), 500)));
}
