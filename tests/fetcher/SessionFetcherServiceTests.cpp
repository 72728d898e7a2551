// The fetcher service against a real server: per-host limits, priorities, the shared session, stopping,
// decorators and the settings its fetchers inherit.
#include <doctest/doctest.h>

#include "fetcher/SessionFetcherService.hpp"
#include "tests/fetcher/FetcherTestSupport.hpp"
#include "tests/support/HttpTestServer.hpp"

using namespace brisko;
using namespace brisko::fetcher;
using namespace brisko::fetcher::testing;
using brisko::testing::HttpTestServer;

namespace {

// A server whose "/gate" requests wait until the test opens the gate; it records the order of arrival.
struct GatedServer {
    HttpTestServer server;
    // Each "/gate" handler polls until this is set.
    std::atomic<bool> open{false};
    // inFlight counts handlers inside the gate. maxInFlight keeps the highest value seen, to check
    // the per-host limit from the server's side.
    std::atomic<int> inFlight{0};
    std::atomic<int> maxInFlight{0};

    GatedServer() {
        server.on("GET", "/gate", [this](const httplib::Request& req, httplib::Response& res) {
            // The compare-exchange loop raises maxInFlight to now. On failure it reloads seen, and
            // it stops once another thread has stored a value that is at least now.
            int now = ++inFlight;
            int seen = maxInFlight.load();
            while (now > seen && !maxInFlight.compare_exchange_weak(seen, now)) {
            }
            // Polls every 5 ms. It also stops when server.sleep returns false.
            while (!open && server.sleep(std::chrono::milliseconds(5))) {
            }
            --inFlight;
            // Echoes n, so each completion shows which fetcher it belongs to.
            res.set_content(req.get_param_value("n"), "text/plain");
        });
    }
    platform::URL url(int n) const { return server.url("/gate?n=" + std::to_string(n)); }
    std::vector<std::string> arrivalOrder() const {
        std::vector<std::string> order;
        // Order of arrival at the server; a request without n gives an empty string.
        for (const auto& r : server.requestsTo("/gate")) order.push_back(r.param("n").value_or(""));
        return order;
    }
};

// Every fetcher of this service may reach the local test server.
std::shared_ptr<SessionFetcherService> localService() {
    auto service = SessionFetcherService::make();
    service->setAllowLocalhostRequest(true);
    return service;
}

}  // namespace

TEST_CASE("the service runs at most the per-host limit at once and starts the rest as slots free up") {
    FetcherEnvironment env;
    GatedServer gated;
    auto service = localService();
    service->setMaxRunningFetchersPerHost(3);
    std::vector<CompletionRecorder> recorders(12);
    for (int i = 0; i < 12; ++i)
        service->fetcherWithURL(gated.url(i))->beginFetchWithCompletionHandler(recorders[i].handler());

    // Checked right after the begins, without running the main loop: 3 running, 9 delayed, 12 in
    // total.
    CHECK(service->numberOfRunningFetchers() == 3);
    CHECK(service->numberOfDelayedFetchers() == 9);
    CHECK(service->numberOfFetchers() == 12);
    REQUIRE(gated.server.waitForRequests(3));
    // After the first three arrive, running 100 ms more shows that no fourth request gets past the
    // limit.
    platform::MainLoop::runFor(std::chrono::milliseconds(100));
    CHECK(gated.server.requestCount() == 3);

    gated.open = true;
    REQUIRE(platform::MainLoop::runUntil(
        [&] { return std::all_of(recorders.begin(), recorders.end(), [](auto& r) { return r.count() == 1; }); }));
    // Each recorder got its own index back, so no completion went to the wrong handler.
    for (int i = 0; i < 12; ++i) CHECK(text(recorders[i].first().data) == std::to_string(i));
    // The server never saw more than three requests at once.
    CHECK(gated.maxInFlight <= 3);
    // A fetcher leaves the tables just after its completion was queued.
    CHECK(platform::MainLoop::runUntil([&] { return service->numberOfFetchers() == 0; }));
    // After all fetchers finish, issuedFetchers is expected to report none.
    CHECK_FALSE(service->issuedFetchers());
}

TEST_CASE("waiting fetchers start lowest priority value first, then in the order they were queued") {
    FetcherEnvironment env;
    GatedServer gated;
    auto service = localService();
    // With a limit of 1, every fetcher after the first waits in the queue.
    service->setMaxRunningFetchersPerHost(1);
    std::vector<CompletionRecorder> recorders(6);
    const std::int64_t priorities[] = {0, 5, 1, 1, 3, -2};
    for (int i = 0; i < 6; ++i) {
        auto fetcher = service->fetcherWithURL(gated.url(i));
        fetcher->setServicePriority(priorities[i]);
        fetcher->beginFetchWithCompletionHandler(recorders[i].handler());
        // Waiting for fetcher 0 to reach the server makes sure it is running before the others
        // queue, so its priority of 0 does not matter.
        if (i == 0) REQUIRE(gated.server.waitForRequests(1));
    }
    CHECK(service->numberOfDelayedFetchers() == 5);
    gated.open = true;
    REQUIRE(platform::MainLoop::runUntil(
        [&] { return std::all_of(recorders.begin(), recorders.end(), [](auto& r) { return r.count() == 1; }); }));
    // Traced: fetcher 0 runs first. The waiting priorities are 1:5, 2:1, 3:1, 4:3 and 5:-2, so the
    // order is 5 (-2), then 2 and 3 (both 1, in queue order), then 4 (3), then 1 (5).
    CHECK(gated.arrivalOrder() == std::vector<std::string>{"0", "5", "2", "3", "4", "1"});
}

TEST_CASE("no fetcher is stranded by a limit of 0, and the never-delay priority skips the queue") {
    FetcherEnvironment env;
    GatedServer gated;
    auto service = localService();
    service->setMaxRunningFetchersPerHost(1);
    std::vector<CompletionRecorder> recorders(4);
    for (int i = 0; i < 3; ++i)
        service->fetcherWithURL(gated.url(i))->beginFetchWithCompletionHandler(recorders[i].handler());
    // One of the three runs and two wait.
    CHECK(service->numberOfDelayedFetchers() == 2);

    auto urgent = service->fetcherWithURL(gated.url(3));
    // kServicePriorityNeverDelay starts the fetcher despite the limit, so two requests reach the
    // server: fetcher 0 and this one.
    urgent->setServicePriority(kServicePriorityNeverDelay);
    urgent->beginFetchWithCompletionHandler(recorders[3].handler());
    REQUIRE(gated.server.waitForRequests(2));

    // Lowered to "no limit" while two wait: they must still start.
    service->setMaxRunningFetchersPerHost(0);
    gated.open = true;
    REQUIRE(platform::MainLoop::runUntil(
        [&] { return std::all_of(recorders.begin(), recorders.end(), [](auto& r) { return r.count() == 1; }); }));
    CHECK(platform::MainLoop::runUntil([&] { return service->numberOfFetchers() == 0; }));
}

TEST_CASE("stopAllFetchers stops running and waiting fetchers without starting the waiting ones") {
    FetcherEnvironment env;
    GatedServer gated;
    auto service = localService();
    // Two run and three wait.
    service->setMaxRunningFetchersPerHost(2);
    std::vector<CompletionRecorder> recorders(5);
    std::vector<std::shared_ptr<SessionFetcher>> fetchers;
    for (int i = 0; i < 5; ++i) {
        fetchers.push_back(service->fetcherWithURL(gated.url(i)));
        fetchers.back()->beginFetchWithCompletionHandler(recorders[i].handler());
    }
    REQUIRE(gated.server.waitForRequests(2));
    service->stopAllFetchers();
    // stopAllFetchers empties the tables at once, before any handler returns.
    CHECK(service->numberOfFetchers() == 0);
    CHECK(service->stoppedAllFetchersDate());
    gated.open = true;
    // Opening the gate lets the two stopped requests finish on the server. The service must then
    // report that no fetcher is left within 5 s.
    CHECK(service->waitForCompletionOfAllFetchersWithTimeout(5));
    platform::MainLoop::runFor(std::chrono::milliseconds(100));
    // Only the two that were already running ever reached the server; the waiting three were never
    // started.
    CHECK(gated.server.requestCount() == 2);
    // Stopped fetchers call no completion handler.
    for (auto& r : recorders) CHECK(r.count() == 0);
    for (auto& f : fetchers) CHECK_FALSE(f->isFetching());
}

TEST_CASE("a service's fetchers share one session, which is dropped after it has been unused") {
    FetcherEnvironment env;
    HttpTestServer server;
    server.on("GET", "/a", HttpTestServer::text(200, "a"));
    auto service = localService();
    // Each call uses a new fetcher from the service and waits for its completion.
    auto fetchOnce = [&] {
        CompletionRecorder recorder;
        service->fetcherWithURL(server.url("/a"))->beginFetchWithCompletionHandler(recorder.handler());
        REQUIRE(recorder.wait());
        CHECK(text(recorder.first().data) == "a");
    };
    fetchOnce();
    // After the first fetch the service holds a session.
    auto session = service->session();
    REQUIRE(session);
    fetchOnce();
    CHECK(service->session() == session);
    auto requests = server.requestsTo("/a");
    REQUIRE(requests.size() == 2);
    // The same client port on both requests shows that one connection was reused.
    CHECK(requests[0].remotePort == requests[1].remotePort);

    // The discard timer runs while no task uses the session; firing it throws the session away.
    auto dispatcher = service->sessionDelegate();
    REQUIRE(dispatcher->discardTimer());
    dispatcher->discardTimer()->fire();
    CHECK_FALSE(service->session());
    // Discarding the session also replaces the session delegate.
    CHECK(service->sessionDelegate() != dispatcher);
    fetchOnce();
    CHECK(service->session());
    // The next fetch builds a new session.
    CHECK(service->session() != session);

    service->setReuseSession(false);
    CHECK_FALSE(service->reuseSession());
    fetchOnce();
    // With reuseSession off, the service keeps no session after a fetch.
    CHECK_FALSE(service->session());
}

TEST_CASE("a fetcher of the shared session hears of its response and metrics when it has blocks for them") {
    FetcherEnvironment env;
    HttpTestServer server;
    server.on("GET", "/a", HttpTestServer::text(200, "a"));
    auto service = localService();

    auto refusing = service->fetcherWithURL(server.url("/a"));
    std::atomic<int> responses{0};
    // Cancelling in the response block ends this fetch with a cancelled URL error, and the block
    // runs once.
    refusing->setDidReceiveResponseBlock([&](auto response, auto disposition) {
        CHECK(response->statusCode() == 200);
        ++responses;
        disposition(platform::URLSessionResponseDisposition::cancel);
    });
    auto measured = service->fetcherWithURL(server.url("/a"));
    std::vector<platform::URLSessionTaskMetrics> metrics;
    // Only this fetcher has a metrics block. It expects one metrics report with one transaction.
    measured->setMetricsCollectionBlock([&](platform::URLSessionTaskMetrics m) { metrics.push_back(m); });
    // A fetcher with no extra blocks on the same shared session must still complete normally.
    auto plain = service->fetcherWithURL(server.url("/a"));

    CompletionRecorder refused, timed, done;
    refusing->beginFetchWithCompletionHandler(refused.handler());
    measured->beginFetchWithCompletionHandler(timed.handler());
    plain->beginFetchWithCompletionHandler(done.handler());
    REQUIRE(refused.wait());
    REQUIRE(timed.wait());
    REQUIRE(done.wait());
    CHECK(responses == 1);
    CHECK(platform::isURLError(refused.first().error, platform::URLErrorCode::cancelled));
    CHECK(text(timed.first().data) == "a");
    REQUIRE(metrics.size() == 1);
    CHECK(metrics[0].transactionMetrics.size() == 1);
    CHECK(text(done.first().data) == "a");
}

TEST_CASE("fetchers inherit the service's settings and queues") {
    FetcherEnvironment env;
    HttpTestServer server;
    server.on("GET", "/ua", HttpTestServer::text(200, "ok"));
    auto service = localService();
    service->setUserAgent("Service/2.0");
    service->setRetryEnabled(true);
    service->setMaxRetryInterval(15);
    service->setAllowedInsecureSchemes({"http"});
    service->setProperties(platform::Dictionary{{"k", "v"}});

    auto fetcher = service->fetcherWithURL(server.url("/ua"));
    CHECK(fetcher->isRetryEnabled());
    CHECK(fetcher->maxRetryInterval() == 15);
    CHECK(fetcher->propertyForKey("k") == platform::Value("v"));
    // The callback queue defaults to the main queue.
    CHECK(fetcher->callbackQueue() == platform::DispatchQueue::main());
    CHECK(fetcher->sessionDelegateQueue()->label() == kSessionFetcherDelegateQueueLabel);
    CompletionRecorder recorder;
    fetcher->beginFetchWithCompletionHandler(recorder.handler());
    REQUIRE(recorder.wait());
    // The service's user agent is sent on the fetcher's request.
    CHECK(server.requestsTo("/ua").at(0).header("User-Agent") == "Service/2.0");

    auto concurrent = platform::DispatchQueue::make("fetcher.tests.concurrent");
    // With a concurrent callback queue set, each new fetcher gets its own serial queue, labelled
    // kSessionFetcherSerialCallbackQueueLabel, instead of the concurrent one.
    service->setConcurrentCallbackQueue(concurrent);
    auto own = service->fetcherWithURL(server.url("/ua"));
    CHECK(own->callbackQueue() != concurrent);
    CHECK(own->callbackQueue()->label() == kSessionFetcherSerialCallbackQueueLabel);
    // Setting a null queue falls back to the main queue.
    service->setCallbackQueue(nullptr);
    CHECK(service->callbackQueue() == platform::DispatchQueue::main());
}

TEST_CASE("decorators may change a request before it starts and see every result") {
    FetcherEnvironment env;
    HttpTestServer server;
    server.on("GET", "/d", HttpTestServer::text(200, "decorated"));

    class HeaderDecorator : public FetcherDecoratorProtocol {
    public:
        std::atomic<int> finished{0};
        // Adds a header to the fetcher's request and hands it back with no error, which lets the
        // fetch start.
        void fetcherWillStart(const std::shared_ptr<SessionFetcher>& fetcher, WillStartCompletion completion) override {
            auto request = fetcher->request();
            request->setValue(std::string_view("yes"), "X-Decorated");
            completion(request, std::nullopt);
        }
        // Counts only results carrying the expected body. completion() is called in every case.
        void fetcherDidFinish(const std::shared_ptr<SessionFetcher>&, const std::optional<platform::Data>& data,
                              const std::optional<platform::Error>&, DidFinishCompletion completion) override {
            if (data && platform::toString(*data) == "decorated") ++finished;
            completion();
        }
    };
    auto service = localService();
    auto decorator = std::make_shared<HeaderDecorator>();
    service->addDecorator(decorator);
    CompletionRecorder recorder;
    service->fetcherWithURL(server.url("/d"))->beginFetchWithCompletionHandler(recorder.handler());
    REQUIRE(recorder.wait());
    CHECK(server.requestsTo("/d").at(0).header("X-Decorated") == "yes");
    CHECK(decorator->finished == 1);

    service->removeDecorator(decorator);
    CHECK(service->decorators().empty());
    // The temporary is the decorator's only owner. The test expects the list to be empty
    // afterwards, so the list does not keep a decorator alive.
    service->addDecorator(std::make_shared<HeaderDecorator>());
    CHECK(service->decorators().empty());
}

TEST_CASE("the service's host tables: file URLs count as localhost, URLs without host are never counted") {
    FetcherEnvironment env;
    auto service = localService();
    service->setMaxRunningFetchersPerHost(1);
    // File URLs are counted under "localhost".
    auto file = service->fetcherWithURL(platform::URL::fileURLWithPath("/tmp/x"));
    CHECK(service->fetcherShouldBeginFetching(file));
    CHECK(service->runningFetchersByHost().count("localhost") == 1);
    // Asking again for the same fetcher still says yes and does not add a second running entry.
    CHECK(service->fetcherShouldBeginFetching(file));
    CHECK(service->numberOfRunningFetchers() == 1);
    auto second = service->fetcherWithURL(platform::URL::fileURLWithPath("/tmp/y"));
    // The limit of 1 for "localhost" is taken, so a second file fetcher may not begin.
    CHECK_FALSE(service->fetcherShouldBeginFetching(second));
    CHECK_FALSE(service->isDelayingFetcher(second));
    auto hostless = service->fetcherWithURLString("data:,hello");
    // A URL without a host may always begin and is kept out of the host tables.
    CHECK(service->fetcherShouldBeginFetching(hostless));
    CHECK(service->numberOfFetchers() == 2);
    CHECK_FALSE(service->issuedFetchersWithRequestURL(*platform::URL::parse("data:,hello")));
    // Stopping the running file fetcher frees its slot, and nothing is left waiting.
    service->fetcherDidStop(file);
    CHECK(service->numberOfDelayedFetchers() == 0);
    second->stopFetching();
    // Clears whatever the tables still hold before the test environment is torn down.
    service->stopAllFetchers();
}
