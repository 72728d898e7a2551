// Simulated fetches: test blocks answer in place of the network, for one fetcher, all fetchers or a service.
#include <filesystem>
#include <fstream>

#include <doctest/doctest.h>

#include "fetcher/SessionFetcher.hpp"
#include "fetcher/SessionFetcherService.hpp"
#include "tests/fetcher/FetcherTestSupport.hpp"
#include "tests/support/HttpTestServer.hpp"

using namespace brisko;
using namespace brisko::fetcher;
using namespace brisko::fetcher::testing;
using brisko::testing::HttpTestServer;

namespace {
// Every simulated response carries the same fixed URL; only the status and headers vary between
// tests.
std::shared_ptr<const platform::HTTPURLResponse> response(int status, platform::HTTPHeaders headers = {}) {
    return std::make_shared<const platform::HTTPURLResponse>(*platform::URL::parse("https://api.invalid/x"), status,
                                                             "HTTP/1.1", std::move(headers));
}

// Wraps a fixed response, body and error into a test block that replies immediately and ignores
// the fetcher it is handed. The three values are captured by copy, so the block stays usable after
// this helper returns.
SessionFetcher::TestBlock answering(std::shared_ptr<const platform::HTTPURLResponse> r,
                                    std::optional<platform::Data> data, std::optional<platform::Error> error) {
    return [r, data, error](std::shared_ptr<SessionFetcher>, SessionFetcher::TestResponse reply) {
        reply(r, data, error);
    };
}
}  // namespace

// The test block stands in for the network, yet the response block is still consulted with the
// simulated status. Completion is expected exactly once, with the simulated body and no error, and
// statusCode reports the simulated 200 afterwards.
TEST_CASE("a test block answers the fetch without touching the network") {
    FetcherEnvironment env;
    auto fetcher = SessionFetcher::fetcherWithURLString("https://api.invalid/x");
    fetcher->setTestBlock(
        answering(response(200, {{"Content-Type", "text/plain"}}), platform::toData("simulated"), std::nullopt));
    bool sawResponse = false;
    fetcher->setDidReceiveResponseBlock([&](auto r, auto disposition) {
        sawResponse = r && r->statusCode() == 200;
        disposition(platform::URLSessionResponseDisposition::allow);
    });
    CompletionRecorder recorder;
    fetcher->beginFetchWithCompletionHandler(recorder.handler());
    REQUIRE(recorder.wait());
    CHECK(recorder.count() == 1);
    CHECK(text(recorder.first().data) == "simulated");
    CHECK_FALSE(recorder.first().error);
    CHECK(sawResponse);
    CHECK(fetcher->statusCode() == 200);
}

// A chunk count of 3 splits both the 10-byte body and the 10-byte upload into pieces of 4, 4 and
// 2. Each piece is ceil(10 / 3) = 4 bytes, and the last piece takes the 2 that are left.
TEST_CASE("simulated data and progress arrive in pieces") {
    FetcherEnvironment env;
    auto fetcher = SessionFetcher::fetcherWithURLString("https://api.invalid/x");
    fetcher->setTestBlock(answering(response(200), platform::toData("0123456789"), std::nullopt));
    fetcher->setTestBlockAccumulateDataChunkCount(3);
    fetcher->setBodyData(platform::toData("abcdefghij"));
    std::vector<std::size_t> pieces;
    std::vector<std::int64_t> sent;
    std::string assembled;
    // Empty callbacks are skipped, so only real pieces are counted. Appending them checks that
    // they arrive in order and join back into the full body.
    fetcher->setAccumulateDataBlock([&](std::optional<platform::Data> piece) {
        if (!piece) return;
        pieces.push_back(piece->size());
        assembled += platform::toString(*piece);
    });
    // Only the first argument, the bytes sent in this step, is recorded; the running total and the
    // expected length are ignored.
    fetcher->setSendProgressBlock([&](std::int64_t bytes, std::int64_t, std::int64_t) { sent.push_back(bytes); });
    CompletionRecorder recorder;
    fetcher->beginFetchWithCompletionHandler(recorder.handler());
    REQUIRE(recorder.wait());
    CHECK(pieces == std::vector<std::size_t>{4, 4, 2});
    CHECK(sent == std::vector<std::int64_t>{4, 4, 2});
    CHECK(assembled == "0123456789");
}

// countingRetry counts how often the retry decision is asked and always declines, so each subcase
// ends with its first result.
TEST_CASE("simulated failures end through the same retry and status paths as real ones") {
    FetcherEnvironment env;
    int asked = 0;
    auto countingRetry = [&](bool, std::optional<platform::Error>, SessionFetcher::RetryResponse reply) {
        ++asked;
        reply(false);
    };

    // A 500 with no supplied error is turned into a status-domain error with code 500 without
    // asking the retry block, so asked stays 0.
    SUBCASE("a 500 response without an error becomes a status error, no retry decision") {
        auto fetcher = SessionFetcher::fetcherWithURLString("https://api.invalid/x");
        fetcher->setRetryEnabled(true);
        fetcher->setRetryBlock(countingRetry);
        fetcher->setTestBlock(answering(response(500), platform::toData("oops"), std::nullopt));
        CompletionRecorder recorder;
        fetcher->beginFetchWithCompletionHandler(recorder.handler());
        REQUIRE(recorder.wait());
        CHECK(recorder.first().error->domain() == kSessionFetcherStatusDomain);
        CHECK(recorder.first().error->code() == 500);
        CHECK(asked == 0);
    }
    // When the block supplies the error itself, the retry block is asked once, and its refusal
    // delivers that 503.
    SUBCASE("a supplied 503 error goes through the retry decision") {
        auto fetcher = SessionFetcher::fetcherWithURLString("https://api.invalid/x");
        fetcher->setRetryEnabled(true);
        fetcher->setRetryBlock(countingRetry);
        fetcher->setTestBlock(
            answering(response(503), std::nullopt, platform::Error(std::string(kSessionFetcherStatusDomain), 503)));
        CompletionRecorder recorder;
        fetcher->beginFetchWithCompletionHandler(recorder.handler());
        REQUIRE(recorder.wait());
        CHECK(recorder.first().error->code() == 503);
        CHECK(asked == 1);
    }
}

// Stopping from the response block is expected to suppress the data chunks and the completion. The
// will-cache block still runs once and must reply to its callback.
TEST_CASE("stopping a simulated fetch drops the guarded callbacks but not the decision blocks") {
    FetcherEnvironment env;
    // On the main queue every simulated callback is queued before the first one runs.
    auto fetcher = SessionFetcher::fetcherWithURLString("https://api.invalid/x");
    fetcher->setTestBlock(answering(response(200), platform::toData("data"), std::nullopt));
    std::atomic<int> responses{0}, chunks{0}, caches{0};
    // Captured weakly, so the block reaches the fetcher only while something else still owns it.
    std::weak_ptr<SessionFetcher> weak = fetcher;
    // The response block runs first on the callback queue and stops the fetch there.
    fetcher->setDidReceiveResponseBlock([&, weak](auto, auto disposition) {
        ++responses;
        if (auto f = weak.lock()) f->stopFetching();
        disposition(platform::URLSessionResponseDisposition::allow);
    });
    fetcher->setAccumulateDataBlock([&](std::optional<platform::Data>) { ++chunks; });
    fetcher->setWillCacheURLResponseBlock([&](platform::CachedURLResponse, auto reply) {
        ++caches;
        reply(std::nullopt);
    });
    CompletionRecorder recorder;
    fetcher->beginFetchWithCompletionHandler(recorder.handler());
    // Waits up to 5 s for the cache decision, then runs the loop 50 ms longer. This gives any late
    // chunk or completion callback a chance to appear before the counts are checked.
    REQUIRE(platform::MainLoop::runUntil([&] { return caches > 0; }, std::chrono::seconds(5)));
    platform::MainLoop::runFor(std::chrono::milliseconds(50));
    CHECK(responses == 1);
    CHECK(chunks == 0);
    CHECK(caches == 1);
    CHECK(recorder.count() == 0);
}

// A reply with no response, data or error leaves the fetch to the network. The global block is
// consulted exactly once, and the local server supplies the real body.
TEST_CASE("a global test block that answers nothing lets the fetch go to the network") {
    FetcherEnvironment env;
    HttpTestServer server;
    server.on("GET", "/real", HttpTestServer::text(200, "network"));
    int consulted = 0;
    SessionFetcher::setGlobalTestBlock([&](std::shared_ptr<SessionFetcher>, SessionFetcher::TestResponse reply) {
        ++consulted;
        reply(nullptr, std::nullopt, std::nullopt);
    });
    auto fetcher = SessionFetcher::fetcherWithURL(server.url("/real"));
    // The test server's URL is local, so local requests must be allowed for this fetch.
    fetcher->setAllowLocalhostRequest(true);
    CompletionRecorder recorder;
    fetcher->beginFetchWithCompletionHandler(recorder.handler());
    REQUIRE(recorder.wait());
    CHECK(consulted == 1);
    CHECK(text(recorder.first().data) == "network");
    CHECK(server.requestCount() == 1);
}

// A mock service built with faked data gives each fetcher it creates the same answer: here, three
// fetches each get the JSON body. A service built with an error delivers that error's code, -1009,
// instead.
TEST_CASE("a mock service answers every fetcher it makes") {
    FetcherEnvironment env;
    auto service = SessionFetcherService::mockFetcherServiceWithFakedData(platform::toData(R"({"a":1})"), std::nullopt);
    std::vector<CompletionRecorder> recorders(3);
    for (auto& recorder : recorders) {
        auto fetcher = service->fetcherWithURLString("http://api.invalid/thing");
        fetcher->beginFetchWithCompletionHandler(recorder.handler());
    }
    for (auto& recorder : recorders) {
        REQUIRE(recorder.wait());
        CHECK(text(recorder.first().data) == R"({"a":1})");
    }
    auto failing = SessionFetcherService::mockFetcherServiceWithFakedData(
        platform::toData("bad"), platform::Error(std::string(platform::kURLErrorDomain), -1009));
    CompletionRecorder failed;
    failing->fetcherWithURLString("http://api.invalid/thing")->beginFetchWithCompletionHandler(failed.handler());
    REQUIRE(failed.wait());
    CHECK(failed.first().error->code() == -1009);
}

TEST_CASE("a simulated download is written to the destination file") {
    FetcherEnvironment env;
    // The process id in the file name keeps parallel test runs from writing to the same file.
    auto path = std::filesystem::temp_directory_path() / ("fetcher-sim-" + std::to_string(::getpid()) + ".bin");
    auto fetcher = SessionFetcher::fetcherWithURLString("https://api.invalid/file");
    // With a destination file set, the simulated body is expected on disk rather than only in
    // memory. The test reads it back and then deletes the file.
    fetcher->setDestinationFileURL(platform::URL::fileURLWithPath(path.string()));
    fetcher->setTestBlock(answering(response(200), platform::toData("downloaded"), std::nullopt));
    CompletionRecorder recorder;
    fetcher->beginFetchWithCompletionHandler(recorder.handler());
    REQUIRE(recorder.wait());
    CHECK_FALSE(recorder.first().error);
    std::ifstream in(path);
    std::string contents((std::istreambuf_iterator<char>(in)), {});
    CHECK(contents == "downloaded");
    std::filesystem::remove(path);
}
