// URL sessions against real local HTTP and HTTPS servers.
#include <doctest/doctest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <zlib.h>

#include "platform/base/Async.hpp"
#include "platform/net/URLSession.hpp"
#include "tests/support/HttpTestServer.hpp"
#include "tests/support/PortSockets.hpp"

using namespace brisko::platform;
using brisko::testing::HttpTestServer;
using brisko::testing::RawHttpServer;
using namespace std::chrono_literals;

namespace {

// Copies the bytes unchanged, so bodies with zero or non-UTF-8 bytes compare exactly.
std::string text(const Data& d) {
    return std::string(d.begin(), d.end());
}

// Records a session's delegate events in order ("response 200", "data", "complete", ...), with
// decisions the test can set.
class Recorder : public URLSessionDelegate {
public:
    // When set, decides each redirect: it returns the request to follow, possibly changed, or
    // nullopt, so the 3xx becomes the response; when unset, the proposed request is followed
    // unchanged.
    std::function<std::optional<URLRequest>(const HTTPURLResponse&, URLRequest)> redirectDecision;
    // When set, answers every challenge; when unset, the recorder asks for default handling.
    std::function<std::pair<URLSessionAuthChallengeDisposition, std::optional<URLCredential>>(
        const URLAuthenticationChallenge&)>
        challengeDecision;
    // The answer given to every response decision: allow lets the body flow, cancel ends the task,
    // becomeDownload turns it into a download.
    URLSessionResponseDisposition responseDisposition = URLSessionResponseDisposition::allow;

    void willPerformHTTPRedirection(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&,
                                    const std::shared_ptr<const HTTPURLResponse>& response, URLRequest newRequest,
                                    RedirectCompletion completion) override {
        // The event is logged before the decision, so it precedes the redirected request's own
        // events.
        add("redirect " + std::to_string(response->statusCode()));
        {
            // Locked only after add has returned, because add takes the same non-recursive mutex.
            std::lock_guard lock(mutex_);
            proposed_.push_back(newRequest);
        }
        // newRequest is moved only after its copy was kept above; the completion is called once,
        // either way.
        completion(redirectDecision ? redirectDecision(*response, std::move(newRequest))
                                    : std::optional(std::move(newRequest)));
    }
    void didReceiveChallenge(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&,
                             const URLAuthenticationChallenge& challenge, ChallengeCompletion completion) override {
        const auto& trust = challenge.protectionSpace.serverTrust;
        // No server trust means an HTTP-level challenge; otherwise the trust is evaluated here, so
        // the log tells whether the chain counted as trusted before the delegate chose anything.
        add(std::string("challenge ") + (!trust ? "http" : trust->evaluate() ? "trusted" : "untrusted"));
        if (challengeDecision) {
            auto [d, c] = challengeDecision(challenge);
            completion(d, std::move(c));
        } else {
            // Default handling leaves trust to the session, which the TLS tests expect to reject
            // an unknown CA.
            completion(URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
        }
    }
    void didReceiveResponse(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDataTask>&,
                            const std::shared_ptr<const HTTPURLResponse>& response,
                            ResponseCompletion completion) override {
        // Logged before completion runs, so "response N" always precedes the body's "data" event.
        add("response " + std::to_string(response->statusCode()));
        completion(responseDisposition);
    }
    void didReceiveData(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDataTask>&,
                        const Data& data) override {
        std::lock_guard lock(mutex_);
        // Consecutive data callbacks fold into one "data" event, so the event list does not depend
        // on how the network split the body, while every byte still reaches body_.
        if (events_.empty() || events_.back() != "data") events_.push_back("data");
        body_.insert(body_.end(), data.begin(), data.end());
    }
    void didSendBodyData(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&, std::int64_t,
                         std::int64_t total, std::int64_t expected) override {
        std::lock_guard lock(mutex_);
        // "sent" folds the same way; only the latest totals are kept, so sent_ ends at the full
        // body size.
        if (events_.empty() || events_.back() != "sent") events_.push_back("sent");
        sent_ = total;
        expectedToSend_ = expected;
    }
    void didBecomeDownloadTask(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDataTask>&,
                               const std::shared_ptr<URLSessionDownloadTask>&) override {
        add("became download");
    }
    void didResumeAtOffset(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDownloadTask>&,
                           std::int64_t offset, std::int64_t) override {
        add("resumed at " + std::to_string(offset));
    }
    void didWriteData(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDownloadTask>&, std::int64_t,
                      std::int64_t total, std::int64_t) override {
        std::lock_guard lock(mutex_);
        // "write" events fold too; written_ holds the running total and wakes waitForWritten.
        if (events_.empty() || events_.back() != "write") events_.push_back("write");
        written_ = total;
        cv_.notify_all();
    }
    void didFinishDownloadingToURL(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionDownloadTask>&,
                                   const URL& location) override {
        // The file is read during the callback: the tests later find the temporary path gone once
        // it is over.
        std::ifstream in(location.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::lock_guard lock(mutex_);
        events_.push_back("downloaded");
        downloaded_ = content;
        downloadPath_ = location.path();
    }
    void didFinishCollectingMetrics(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&,
                                    const URLSessionTaskMetrics& metrics) override {
        std::lock_guard lock(mutex_);
        events_.push_back("metrics");
        metrics_ = metrics;
    }
    // Each completion bumps the count and wakes waiters; error_ is overwritten, so error() gives
    // the latest task's outcome.
    void didCompleteWithError(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&,
                              const std::optional<Error>& error) override {
        std::lock_guard lock(mutex_);
        events_.push_back("complete");
        error_ = error;
        ++completions_;
        cv_.notify_all();
    }
    void didBecomeInvalidWithError(const std::shared_ptr<URLSession>&, const std::optional<Error>&) override {
        add("invalid");
    }

    // Counts every completion this recorder ever heard, so tests that reuse a recorder wait for
    // cumulative totals such as 1, then 2, then 3.
    bool waitForCompletions(int n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return completions_ >= n; });
    }
    // Any occurrence in the log satisfies the wait, including one logged before the call.
    bool waitForEvent(const std::string& e, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout,
                            [&] { return std::find(events_.begin(), events_.end(), e) != events_.end(); });
    }
    bool waitForWritten(std::int64_t n, std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        return cv_.wait_for(lock, timeout, [&] { return written_ >= n; });
    }
    // Accessors return copies under the lock, so a test can inspect them while callbacks still run
    // on session threads.
    std::vector<std::string> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    std::string body() {
        std::lock_guard lock(mutex_);
        return text(body_);
    }
    std::optional<Error> error() {
        std::lock_guard lock(mutex_);
        return error_;
    }
    int completions() {
        std::lock_guard lock(mutex_);
        return completions_;
    }
    std::vector<URLRequest> proposed() {
        std::lock_guard lock(mutex_);
        return proposed_;
    }
    std::string downloaded() {
        std::lock_guard lock(mutex_);
        return downloaded_;
    }
    std::string downloadPath() {
        std::lock_guard lock(mutex_);
        return downloadPath_;
    }
    std::int64_t sent() {
        std::lock_guard lock(mutex_);
        return sent_;
    }
    URLSessionTaskMetrics metrics() {
        std::lock_guard lock(mutex_);
        return metrics_;
    }

private:
    // Unlike the folding callbacks, add always appends and wakes every waiter.
    void add(std::string e) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(e));
        cv_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable cv_;
    // The ordered log the tests compare against whole expected lists.
    std::vector<std::string> events_;
    Data body_;
    std::optional<Error> error_;
    int completions_ = 0;
    std::vector<URLRequest> proposed_;
    std::string downloaded_, downloadPath_;
    // Running byte totals from the latest progress callbacks, zero until one arrives.
    std::int64_t sent_ = 0, expectedToSend_ = 0, written_ = 0;
    URLSessionTaskMetrics metrics_;
};

// The outcome of a completion-handler task, waited for by the test.
struct Outcome {
    std::optional<Data> data;
    std::shared_ptr<const HTTPURLResponse> response;
    std::optional<Error> error;
    // How often the completion handler ran; tests use it to prove a handler runs exactly once.
    int calls = 0;
};

// Collects one completion-handler outcome for the test to block on; the handler captures this, so
// the Waiter must outlive the task's call to it.
class Waiter {
public:
    URLSession::DataCompletion handler() {
        // Each call overwrites the outcome and counts itself, so a second call would show in
        // calls.
        return [this](std::optional<Data> d, std::shared_ptr<const HTTPURLResponse> r, std::optional<Error> e) {
            std::lock_guard lock(mutex_);
            outcome_.data = std::move(d);
            outcome_.response = std::move(r);
            outcome_.error = std::move(e);
            ++outcome_.calls;
            cv_.notify_all();
        };
    }
    Outcome wait(std::chrono::milliseconds timeout = 10s) {
        std::unique_lock lock(mutex_);
        // REQUIRE fails the whole test on timeout, so a caller only ever receives an outcome after
        // a call.
        REQUIRE(cv_.wait_for(lock, timeout, [&] { return outcome_.calls > 0; }));
        return outcome_;
    }
    int calls() {
        std::lock_guard lock(mutex_);
        return outcome_.calls;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    Outcome outcome_;
};

// Starts the task at once and blocks until its handler has run; the Waiter lives on this stack
// until then.
Outcome fetch(const std::shared_ptr<URLSession>& session, URLRequest request, std::chrono::milliseconds timeout = 10s) {
    Waiter w;
    session->dataTaskWithRequest(std::move(request), w.handler())->resume();
    return w.wait(timeout);
}

// A POST with its Content-Type set, for the echo handlers that send the body back.
URLRequest post(const URL& url, const std::string& body, const std::string& contentType = "application/json") {
    URLRequest r(url);
    r.setHTTPMethod("POST");
    r.setValue(contentType, "Content-Type");
    r.setHTTPBody(toData(body));
    return r;
}

// A null delegate gives a session driven only by completion handlers.
std::shared_ptr<URLSession>
sessionWith(std::shared_ptr<URLSessionDelegate> delegate,
            URLSessionConfiguration config = URLSessionConfiguration::defaultSessionConfiguration()) {
    return URLSession::sessionWithConfiguration(std::move(config), std::move(delegate));
}

// Binds port 0 on loopback so the system picks a free port, reads the number back, then closes
// without listening, so a connect there finds no listener.
int closedPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    REQUIRE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0);
    socklen_t len = sizeof(addr);
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace

TEST_CASE("a GET delivers the body and a response read from the server's head") {
    HttpTestServer server;
    // The Content-Type carries a charset parameter, which the response splits into MIME type and
    // encoding name.
    server.on("GET", "/hello", HttpTestServer::text(200, "hi there", "text/plain; charset=utf-8", {{"X-Extra", "1"}}));
    auto session = sessionWith(nullptr);
    auto out = fetch(session, URLRequest(server.url("/hello?x=1")));
    REQUIRE_FALSE(out.error);
    REQUIRE(out.response);
    CHECK(out.calls == 1);
    CHECK(text(*out.data) == "hi there");
    CHECK(out.response->statusCode() == 200);
    CHECK(out.response->httpVersion() == "HTTP/1.1");
    CHECK(out.response->mimeType() == "text/plain");
    CHECK(out.response->textEncodingName() == "utf-8");
    // Eight bytes, the length of "hi there", taken from the Content-Length the server sent.
    CHECK(out.response->expectedContentLength() == 8);
    // Looked up in lower case on purpose: field names match without regard to case.
    CHECK(out.response->valueForHTTPHeaderField("x-extra") == "1");
    CHECK(out.response->url() == server.url("/hello?x=1"));
    REQUIRE(server.requests().size() == 1);
    CHECK(server.requests()[0].target == "/hello?x=1");
    // The request set no Accept-Encoding, so the session added one itself.
    CHECK(server.requests()[0].header("Accept-Encoding"));
}

TEST_CASE("any HTTP status is a response, not an error") {
    HttpTestServer server;
    server.on("GET", "/missing", HttpTestServer::json(404, R"({"error":"nope"})"));
    auto out = fetch(sessionWith(nullptr), URLRequest(server.url("/missing")));
    CHECK_FALSE(out.error);
    CHECK(out.response->statusCode() == 404);
    // A 404 still delivers its body, with no error.
    CHECK(text(*out.data) == R"({"error":"nope"})");
}

TEST_CASE("a POST sends its body, headers and method; session headers fill in what the request lacks") {
    HttpTestServer server;
    server.on("POST", "/ingest", HttpTestServer::echo());
    server.on("PUT", "/put", HttpTestServer::echo());
    server.on("DELETE", "/del", HttpTestServer::text(204, ""));
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    // Session headers only fill gaps: the request's own Authorization below overrides this one.
    config.httpAdditionalHeaders.set("X-Session", "s");
    config.httpAdditionalHeaders.set("Authorization", "Bearer session");
    auto session = sessionWith(nullptr, config);

    auto request = post(server.url("/ingest"), R"({"date":"2024-01-01","entries":[]})");
    request.setValue("Bearer token", "Authorization");
    request.setValue("999", "Content-Length");  // wrong on purpose: the session frames the body itself
    auto out = fetch(session, request);
    REQUIRE_FALSE(out.error);
    CHECK(text(*out.data) == R"({"date":"2024-01-01","entries":[]})");
    auto got = server.requestsTo("/ingest").at(0);
    CHECK(got.method == "POST");
    CHECK(got.header("Content-Type") == "application/json");
    CHECK(got.header("Authorization") == "Bearer token");
    CHECK(got.header("X-Session") == "s");
    // The length sent matches the body actually received, not the 999 the request carried.
    CHECK(got.header("Content-Length") == std::to_string(got.body.size()));
    // A body this small goes out without asking the server to continue first.
    CHECK_FALSE(got.header("Expect"));

    URLRequest put(server.url("/put"));
    put.setHTTPMethod("PUT");
    put.setHTTPBody(toData("abc"));
    CHECK(text(*fetch(session, put).data) == "abc");
    URLRequest del(server.url("/del"));
    del.setHTTPMethod("DELETE");
    CHECK(fetch(session, del).response->statusCode() == 204);
    CHECK(server.requestsTo("/del").at(0).method == "DELETE");

    // A header value with a line break would smuggle a second field: refused.
    URLRequest bad(server.url("/ingest"));
    // A CR LF in a value is refused before sending, with badURL.
    bad.setValue("a\r\nX-Injected: 1", "X-Value");
    auto refused = fetch(session, bad);
    CHECK(isURLError(refused.error, URLErrorCode::badURL));
}

TEST_CASE("header fields go on the wire in the request's order, session headers after them") {
    RawHttpServer raw;
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    config.httpAdditionalHeaders.set("X-Zulu", "z");
    auto session = sessionWith(nullptr, config);
    URLRequest request(raw.url("/order"));
    request.setValue("3", "X-Third");
    request.setValue("1", "X-First");
    request.setValue("2", "X-Second");
    // An empty value still goes on the wire, as a bare "X-Empty:" field.
    request.setValue("", "X-Empty");
    auto out = fetch(session, request);
    REQUIRE_FALSE(out.error);
    REQUIRE(raw.waitForRequests(1));
    auto names = RawHttpServer::headerNames(raw.heads().at(0));
    auto pos = [&](const std::string& n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
    CHECK(pos("X-Third") < pos("X-First"));
    CHECK(pos("X-First") < pos("X-Second"));
    CHECK(pos("X-Second") < pos("X-Zulu"));
    // An index below the list size means X-Zulu was found at all; a missing name's position equals
    // the size.
    CHECK(pos("X-Zulu") < static_cast<long>(names.size()));
    CHECK(raw.heads().at(0).find("\r\nX-Empty:") != std::string::npos);
}

TEST_CASE("delegate events come in order with the completion last and once") {
    HttpTestServer server;
    server.on("POST", "/echo", HttpTestServer::echo());
    auto recorder = std::make_shared<Recorder>();
    auto session = sessionWith(recorder);
    auto task = session->dataTaskWithRequest(post(server.url("/echo"), std::string(100000, 'x')));
    // A new task waits, suspended, until resume.
    CHECK(task->state() == URLSessionTaskState::suspended);
    task->resume();
    REQUIRE(recorder->waitForCompletions(1));
    // Upload progress first, then the response, the folded body, metrics and the completion last.
    CHECK(recorder->events() == std::vector<std::string>{"sent", "response 200", "data", "metrics", "complete"});
    CHECK(recorder->body() == std::string(100000, 'x'));
    CHECK_FALSE(recorder->error());
    // The full 100000 bytes were reported sent.
    CHECK(recorder->sent() == 100000);
    CHECK(task->state() == URLSessionTaskState::completed);
    CHECK(task->countOfBytesExpectedToSend() == 100000);
    CHECK(task->countOfBytesSent() == 100000);
    CHECK(task->countOfBytesReceived() == 100000);
    CHECK(task->response()->statusCode() == 200);
    auto metrics = recorder->metrics();
    REQUIRE(metrics.transactionMetrics.size() == 1);
    CHECK(metrics.transactionMetrics[0].networkProtocolName == "http/1.1");
    task->cancel();  // after completion: no second completion
    std::this_thread::sleep_for(50ms);
    CHECK(recorder->completions() == 1);
}

TEST_CASE("on the network queue, events, completions and a sequence of requests run where transfers end") {
    HttpTestServer server;
    server.on("POST", "/echo", HttpTestServer::echo());
    const auto& network = URLSession::networkQueue();

    // A delegate on that queue hears the usual events, in the usual order, on the queue itself.
    auto recorder = std::make_shared<Recorder>();
    // The delegate is served on the network queue itself.
    auto session =
        URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(), recorder, network);
    session->dataTaskWithRequest(post(server.url("/echo"), std::string(50000, 'y')))->resume();
    REQUIRE(recorder->waitForCompletions(1));
    CHECK(recorder->events() == std::vector<std::string>{"sent", "response 200", "data", "metrics", "complete"});
    CHECK(recorder->body() == std::string(50000, 'y'));

    // A completion handler of such a session runs on the queue, once.
    auto plain =
        URLSession::sessionWithConfiguration(URLSessionConfiguration::defaultSessionConfiguration(), nullptr, network);
    std::atomic<bool> onQueue{false};
    Waiter w;
    plain
        ->dataTaskWithRequest(post(server.url("/echo"), "z"),
                              [&onQueue, &network, h = w.handler()](auto d, auto r, auto e) mutable {
                                  // Records whether the handler ran on the network queue before
                                  // passing the outcome on to the Waiter.
                                  onQueue = network->isCurrent();
                                  h(std::move(d), std::move(r), std::move(e));
                              })
        ->resume();
    CHECK(text(*w.wait().data) == "z");
    CHECK(onQueue);

    // A sequence of requests awaited one after another by a coroutine on the queue; only its end comes
    // back to this thread. Each step sees the queue as current.
    std::mutex m;
    std::condition_variable cv;
    std::optional<std::string> result;
    // Each await must come back on the queue; leaving it returns a marker string, which the final
    // comparison then rejects.
    auto sequence = [](std::shared_ptr<URLSession> s, URL url, const DispatchQueue* queue) -> Task<std::string> {
        std::string joined;
        for (int i = 0; i < 20; ++i) {
            auto reply = co_await s->data(post(url, std::to_string(i)));
            if (!queue->isCurrent()) co_return "left the queue";
            joined += text(reply.data) + ",";
        }
        co_return joined;
    };
    // spawn runs the coroutine on the network queue; the callback, on that queue, hands the result
    // across under the mutex.
    spawn(network, sequence(plain, server.url("/echo"), network.get()), [&](std::exception_ptr, std::string r) {
        std::lock_guard lock(m);
        result = std::move(r);
        cv.notify_all();
    });
    std::unique_lock lock(m);
    REQUIRE(cv.wait_for(lock, 10s, [&] { return result.has_value(); }));
    // Twenty echoed bodies in order prove each request ran after the previous one ended.
    CHECK(*result == "0,1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,");
}

TEST_CASE("a session reuses its connection for later requests to the same server") {
    HttpTestServer server;
    server.on("GET", "/a", HttpTestServer::text(200, "a"));
    auto session = sessionWith(nullptr);
    fetch(session, URLRequest(server.url("/a")));
    fetch(session, URLRequest(server.url("/a")));
    auto requests = server.requestsTo("/a");
    REQUIRE(requests.size() == 2);
    // The same client port means the second request used the first's connection.
    CHECK(requests[0].remotePort == requests[1].remotePort);
}

TEST_CASE("a finished session's connections never carry another session's requests") {
    HttpTestServer server;
    server.on("GET", "/a", HttpTestServer::text(200, "a"));
    // More sessions than finished pools are kept, each ended one way or the other.
    for (int i = 0; i < 8; ++i) {
        auto session = sessionWith(nullptr);
        auto first = fetch(session, URLRequest(server.url("/a")));
        auto second = fetch(session, URLRequest(server.url("/a")));
        CHECK_FALSE(first.error);
        CHECK_FALSE(second.error);
        // Even rounds invalidate the session, odd ones just drop it, so both ways of ending are
        // covered.
        if (i % 2 == 0) session->finishTasksAndInvalidate();
    }
    auto requests = server.requestsTo("/a");
    REQUIRE(requests.size() == 16);
    std::set<int> ports;
    for (std::size_t i = 0; i < requests.size(); i += 2) {
        // Requests come in pairs, since fetch waits for each before the next starts, so indices i
        // and i+1 belong to one session.
        CHECK(requests[i].remotePort == requests[i + 1].remotePort);  // within a session: one connection
        ports.insert(requests[i].remotePort);
    }
    // Eight distinct ports: no session picked up a connection left over from an earlier one.
    CHECK(ports.size() == 8);  // across sessions: a connection each
}

namespace {
// Whether a socket of this system is still connecting to local `port` (SYN sent, no answer yet).
bool connectingTo(int port) {
    std::ifstream table("/proc/net/tcp");
    std::string line;
    // The first line holds column headings and is skipped.
    std::getline(table, line);
    char wanted[16];
    // The port as four upper-case hex digits after a colon, matching how the table ends an
    // address: port 8080 gives ":1F90".
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, local, remote, state;
        fields >> slot >> local >> remote >> state;
        // The remote column is matched, as the socket's own local port is ephemeral.
        if (remote.ends_with(wanted) && state == "02") return true;
    }
    return false;
}
}  // namespace

TEST_CASE("a finished session leaves alone the descriptors that its cancelled transfers' connections had") {
    // libcurl closes the socket of a transfer taken off while it connects itself, not through the
    // session's close callback; the number it had goes to whoever opens a descriptor next. Ending the
    // finished pool's connections must not reach the descriptors that now carry those numbers.
    //
    // A listener that never accepts, its one queue place taken: connections to it stay connecting.
    sockaddr_in address{};
    // A listener that never accepts; the connection below fills its queue.
    const int listener = brisko::testing::listenOnLoopback(address, 0);
    REQUIRE(listener >= 0);
    const int queued = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // With the queue full, the session's connect stays pending instead of completing.
    REQUIRE(::connect(queued, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
    const int port = ntohs(address.sin_port);

    auto recorder = std::make_shared<Recorder>();
    auto session = sessionWith(recorder);
    auto task = session->dataTaskWithRequest(URLRequest(*URL::parse("http://127.0.0.1:" + std::to_string(port) + "/")));
    task->resume();
    bool connecting = false;
    // Polls up to a thousand times, five milliseconds apart, about five seconds, for the session's
    // socket to show as connecting.
    for (int i = 0; i < 1000 && !(connecting = connectingTo(port)); ++i) std::this_thread::sleep_for(5ms);
    REQUIRE(connecting);
    // Cancelled while still connecting, so the transfer's socket is closed during the connect.
    task->cancel();
    REQUIRE(recorder->waitForCompletions(1));
    CHECK(isURLError(recorder->error(), URLErrorCode::cancelled));

    // The lowest free numbers, the closed socket's among them.
    struct Pipe {
        int fds[2];
        ino_t inodes[2];
    };
    // Eight pipes take the sixteen lowest free descriptor numbers, the freed socket's number among
    // them.
    std::vector<Pipe> pipes(8);
    auto inode = [](int fd) {
        struct stat st {};
        // A failed fstat gives inode 0, which never equals a live pipe's recorded inode.
        return ::fstat(fd, &st) == 0 ? st.st_ino : ino_t{0};
    };
    for (auto& p : pipes) {
        REQUIRE(::pipe2(p.fds, O_CLOEXEC) == 0);
        for (int i = 0; i < 2; ++i) p.inodes[i] = inode(p.fds[i]);
    }
    // Finishing the session ends its pool; closing a stale number now would hit one of the pipes.
    session->finishTasksAndInvalidate();
    REQUIRE(recorder->waitForEvent("invalid"));
    for (auto& p : pipes) {
        bool intact = true;
        for (int i = 0; i < 2; ++i) {
            CAPTURE(p.fds[i]);
            // A changed or missing inode shows that the descriptor was closed or reused behind the
            // test's back.
            CHECK(inode(p.fds[i]) == p.inodes[i]);
            intact = intact && inode(p.fds[i]) == p.inodes[i];
        }
        // Only intact pairs are exercised: a byte written must come out the other end.
        if (intact) {
            CHECK(::write(p.fds[1], "x", 1) == 1);
            char byte = 0;
            CHECK(::read(p.fds[0], &byte, 1) == 1);
        }
        ::close(p.fds[0]);
        ::close(p.fds[1]);
    }
    ::close(queued);
    ::close(listener);
}

TEST_CASE("a TLS server one session's delegate accepted is judged afresh by the next session") {
    HttpTestServer server(HttpTestServer::Mode::https);
    server.on("GET", "/secure", HttpTestServer::text(200, "secret"));
    auto accepting = std::make_shared<Recorder>();
    // The accepting delegate trusts whatever chain the server presents.
    accepting->challengeDecision = [](const URLAuthenticationChallenge& c) {
        return std::make_pair(URLSessionAuthChallengeDisposition::useCredential,
                              std::optional(URLCredential::forTrust(c.protectionSpace.serverTrust)));
    };
    for (int i = 0; i < 3; ++i) {
        auto trusting = sessionWith(accepting);
        trusting->dataTaskWithRequest(URLRequest(server.url("/secure")))->resume();
        // Counts are cumulative across the three rounds, since one recorder serves every trusting
        // session.
        REQUIRE(accepting->waitForCompletions(i + 1));
        CHECK_FALSE(accepting->error());
        trusting->finishTasksAndInvalidate();
        // Invalidation is awaited so the next session cannot reuse this one's connection.
        REQUIRE(accepting->waitForEvent("invalid"));

        auto out = fetch(sessionWith(nullptr), URLRequest(server.url("/secure")));
        // A fresh session without a delegate still rejects the server: acceptance is not carried
        // over between sessions.
        CHECK(isURLError(out.error, URLErrorCode::serverCertificateUntrusted));
    }
    auto events = accepting->events();
    // Three challenges, each untrusted: every trusting session judged the server anew.
    CHECK(std::count(events.begin(), events.end(), "challenge untrusted") == 3);
    // Only the accepted requests reached the server; the rejected ones failed in the handshake.
    CHECK(server.requestsTo("/secure").size() == 3);
}

TEST_CASE("the per-host connection limit makes requests share one connection") {
    HttpTestServer server;
    server.on("GET", "/slow", server.delayed(50ms, HttpTestServer::text(200, "ok")));
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    // One connection per host, so the four concurrent requests must queue for it.
    config.httpMaximumConnectionsPerHost = 1;
    auto session = sessionWith(nullptr, config);
    std::vector<std::unique_ptr<Waiter>> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.push_back(std::make_unique<Waiter>());
        session->dataTaskWithRequest(URLRequest(server.url("/slow")), waiters.back()->handler())->resume();
    }
    for (auto& w : waiters) CHECK_FALSE(w->wait().error);
    auto requests = server.requestsTo("/slow");
    REQUIRE(requests.size() == 4);
    // All four used the first request's client port, so one connection carried them all.
    for (auto& r : requests) CHECK(r.remotePort == requests[0].remotePort);
}

TEST_CASE("redirects are followed, and the delegate can change or refuse them") {
    HttpTestServer server;
    server.on("GET", "/start", HttpTestServer::redirect(302, "/next?from=start"));
    server.on("GET", "/next", HttpTestServer::text(200, "arrived"));
    server.on("POST", "/see-other", HttpTestServer::redirect(303, "/next"));
    server.on("POST", "/temporary", HttpTestServer::redirect(307, "/echo"));
    server.on("POST", "/echo", HttpTestServer::echo());
    server.on("GET", "/loop", HttpTestServer::redirect(302, "/loop"));

    SUBCASE("without a delegate the session follows") {
        auto out = fetch(sessionWith(nullptr), URLRequest(server.url("/start")));
        CHECK(text(*out.data) == "arrived");
        CHECK(out.response->url() == server.url("/next?from=start"));
    }
    SUBCASE("the delegate sees the proposed request and may refuse it: the 3xx is the result") {
        auto recorder = std::make_shared<Recorder>();
        // Refusing makes the 302 itself the result.
        recorder->redirectDecision = [](const HTTPURLResponse&, const URLRequest&) { return std::nullopt; };
        auto session = sessionWith(recorder);
        session->dataTaskWithRequest(URLRequest(server.url("/start")))->resume();
        REQUIRE(recorder->waitForCompletions(1));
        // The redirect is offered before the 302 is delivered as the response.
        CHECK(recorder->events() ==
              std::vector<std::string>{"redirect 302", "response 302", "data", "metrics", "complete"});
        // The body of the 302 reply is delivered as the task's data.
        CHECK(recorder->body() == "redirecting");
        REQUIRE(recorder->proposed().size() == 1);
        CHECK(recorder->proposed()[0].url() == server.url("/next?from=start"));
        // The refused target was never requested.
        CHECK(server.requestsTo("/next").empty());
    }
    SUBCASE("the delegate may answer a changed request") {
        auto recorder = std::make_shared<Recorder>();
        recorder->redirectDecision = [&](const HTTPURLResponse&, URLRequest r) {
            // The changed request must be the one sent, carrying the added field.
            r.setValue("yes", "X-Changed");
            return std::optional(std::move(r));
        };
        auto session = sessionWith(recorder);
        auto out = fetch(session, URLRequest(server.url("/start")));
        CHECK(text(*out.data) == "arrived");
        CHECK(server.requestsTo("/next").at(0).header("X-Changed") == "yes");
    }
    SUBCASE("303 turns a POST into a GET without body; 307 keeps method and body") {
        auto session = sessionWith(nullptr);
        auto out = fetch(session, post(server.url("/see-other"), "payload"));
        CHECK(text(*out.data) == "arrived");
        auto next = server.requestsTo("/next").at(0);
        // 303 turns the POST into a GET with no body and no Content-Type.
        CHECK(next.method == "GET");
        CHECK(next.body.empty());
        CHECK_FALSE(next.header("Content-Type"));
        auto kept = fetch(session, post(server.url("/temporary"), "payload"));
        // 307 keeps method and body, so the echo returns the payload.
        CHECK(text(*kept.data) == "payload");
        CHECK(server.requestsTo("/echo").at(0).method == "POST");
    }
    SUBCASE("an endless redirect loop fails with -1007") {
        auto out = fetch(sessionWith(nullptr), URLRequest(server.url("/loop")));
        // A redirect to itself stops at the session's redirect limit with httpTooManyRedirects.
        CHECK(isURLError(out.error, URLErrorCode::httpTooManyRedirects));
    }
}

TEST_CASE("a redirect keeps Authorization and Cookie within the origin and drops them for another") {
    HttpTestServer other;
    other.on("GET", "/landing", HttpTestServer::text(200, "other"));
    HttpTestServer server;
    server.on("GET", "/same", HttpTestServer::redirect(302, "/landing"));
    server.on("GET", "/landing", HttpTestServer::text(200, "same"));
    server.on("GET", "/away", HttpTestServer::redirect(302, other.baseURL() + "/landing"));
    auto recorder = std::make_shared<Recorder>();
    // A delegate that hands back the request with the credentials put back: still not sent away.
    recorder->redirectDecision = [](const HTTPURLResponse&, URLRequest r) {
        r.setValue("Bearer secret", "Authorization");
        return std::optional(std::move(r));
    };
    auto session = sessionWith(recorder);
    URLRequest request(server.url("/same"));
    request.setValue("Bearer secret", "Authorization");
    request.setValue("sid=1", "Cookie");
    // A redirect within one origin keeps both credentials.
    CHECK(text(*fetch(session, request).data) == "same");
    auto same = server.requestsTo("/landing").at(0);
    CHECK(same.header("Authorization") == "Bearer secret");
    CHECK(same.header("Cookie") == "sid=1");

    // The other server listens on another port, so its origin differs.
    request.setURL(server.url("/away"));
    CHECK(text(*fetch(session, request).data) == "other");
    auto proposed = recorder->proposed().back();
    // The proposed request reaches the delegate already without Authorization or Cookie.
    CHECK_FALSE(proposed.valueForHTTPHeaderField("Authorization"));
    CHECK_FALSE(proposed.valueForHTTPHeaderField("Cookie"));
    auto away = other.requestsTo("/landing").at(0);
    // The delegate put Authorization back, yet it still did not reach the other origin.
    CHECK_FALSE(away.header("Authorization"));
    CHECK_FALSE(away.header("Cookie"));
}

TEST_CASE("transport failures map to the platform's URL error codes") {
    HttpTestServer server;
    server.on("GET", "/slow", server.delayed(5s, HttpTestServer::text(200, "late")));
    server.on("GET", "/drop", server.dropAfter("only part", 1000));
    auto session = sessionWith(nullptr);

    SUBCASE("no data within the request's timeout: -1001") {
        URLRequest r(server.url("/slow"));
        // 0.3 seconds without data, far below the server's 5-second delay.
        r.setTimeoutInterval(0.3);
        auto started = std::chrono::steady_clock::now();
        auto out = fetch(session, r);
        CHECK(isURLError(out.error, URLErrorCode::timedOut));
        // Finishing well under the delay shows the timeout fired rather than the reply arriving.
        CHECK(std::chrono::steady_clock::now() - started < 3s);
        // The failing URL travels in the error's userInfo.
        CHECK(out.error->userInfoValue(kURLErrorFailingURLStringErrorKey)->string() != nullptr);
    }
    SUBCASE("the session's idle timeout applies when the request has none") {
        auto config = URLSessionConfiguration::defaultSessionConfiguration();
        config.timeoutIntervalForRequest = 0.3;
        URLRequest r(server.url("/slow"));
        // Zero means no timeout of its own, so the session's 0.3 seconds applies.
        r.setTimeoutInterval(0);
        auto out = fetch(sessionWith(nullptr, config), r);
        CHECK(isURLError(out.error, URLErrorCode::timedOut));
    }
    SUBCASE("a refused connection: -1004 with libcurl's message") {
        auto url = *URL::parse("http://127.0.0.1:" + std::to_string(closedPort()) + "/x");
        auto out = fetch(session, URLRequest(url));
        REQUIRE(isURLError(out.error, URLErrorCode::cannotConnectToHost));
        // The message starts with the code's sentence and names the host.
        CHECK(out.error->localizedDescription().find("Could not connect to the server.") == 0);
        CHECK(out.error->localizedDescription().find("127.0.0.1") != std::string::npos);
        CHECK(*out.error->userInfoValue(kURLErrorFailingURLStringErrorKey)->string() == url.absoluteString());
        CHECK(out.error->userInfoValue(kURLErrorFailingURLErrorKey)->object<const URL>());
    }
    SUBCASE("an unknown host: -1003") {
        // Names under .invalid never resolve, so lookup must fail.
        auto out = fetch(session, URLRequest(*URL::parse("http://no-such-host.invalid/")));
        CHECK(isURLError(out.error, URLErrorCode::cannotFindHost));
    }
    SUBCASE("a connection closed mid-body: -1005") {
        auto out = fetch(session, URLRequest(server.url("/drop")));
        CHECK(isURLError(out.error, URLErrorCode::networkConnectionLost));
    }
    SUBCASE("TLS spoken to a plain HTTP server: -1200") {
        // A TLS handshake against a plain HTTP listener cannot succeed.
        auto url = *URL::parse("https://127.0.0.1:" + std::to_string(server.port()) + "/slow");
        CHECK(isURLError(fetch(session, URLRequest(url)).error, URLErrorCode::secureConnectionFailed));
    }
    SUBCASE("a reply that is not HTTP: -1017") {
        RawHttpServer garbage("this is not HTTP\r\n\r\n");
        auto out = fetch(session, URLRequest(garbage.url("/")));
        REQUIRE(out.error);
        CHECK_MESSAGE(isURLError(out.error, URLErrorCode::cannotParseResponse), out.error->description());
    }
    SUBCASE("a URL the session cannot fetch: -1002, or -1000 without a URL") {
        // ftp is not a scheme the session fetches; a request without a URL is badURL instead.
        CHECK(isURLError(fetch(session, URLRequest(*URL::parse("ftp://127.0.0.1/x"))).error,
                         URLErrorCode::unsupportedURL));
        CHECK(isURLError(fetch(session, URLRequest()).error, URLErrorCode::badURL));
    }
}

TEST_CASE("a reply whose head or framing cannot be trusted is a network error, not a response") {
    auto session = sessionWith(nullptr);
    struct Case {
        std::string name;
        std::string reply;
        std::vector<URLErrorCode> codes;  // any of these
    };
    // Lengths that disagree or are no number, and heads cut off before their blank line, must all
    // fail rather than become a response.
    const std::vector<Case> broken = {
        {"two Content-Length fields that disagree",
         "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 12\r\n\r\nhello world!",
         {URLErrorCode::cannotParseResponse}},
        {"one Content-Length field listing values that disagree",
         "HTTP/1.1 200 OK\r\nContent-Length: 12, 5\r\n\r\nhello world!",
         {URLErrorCode::cannotParseResponse}},
        {"a Content-Length that is no number",
         "HTTP/1.1 200 OK\r\nContent-Length: twelve\r\n\r\nhello world!",
         {URLErrorCode::cannotParseResponse}},
        {"a status line and nothing more",
         "HTTP/1.1 200 OK\r\n",
         {URLErrorCode::networkConnectionLost, URLErrorCode::cannotParseResponse}},
        {"a status line without its line end",
         "HTTP/1.1 200 OK",
         {URLErrorCode::networkConnectionLost, URLErrorCode::cannotParseResponse}},
        {"a head cut short after a field",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n",
         {URLErrorCode::networkConnectionLost, URLErrorCode::cannotParseResponse}},
    };
    for (const auto& c : broken) {
        CAPTURE(c.name);
        RawHttpServer server(c.reply);
        auto out = fetch(session, URLRequest(server.url("/")));
        // A case delivered as a response is reported and skipped, so the remaining cases still
        // run.
        CHECK_MESSAGE(out.error, "delivered as a response");
        if (!out.error) continue;
        CHECK_MESSAGE(std::find_if(c.codes.begin(), c.codes.end(),
                                   [&](URLErrorCode code) { return isURLError(out.error, code); }) != c.codes.end(),
                      out.error->description());
        // A failed task hands over no data.
        CHECK_FALSE(out.data);
    }
    // The same length given twice, or a list of one length, frames the body as one field would.
    for (std::string fields : {"Content-Length: 5\r\nContent-Length: 5\r\n", "Content-Length: 5, 5\r\n"}) {
        CAPTURE(fields);
        // One field, or two agreeing ones, frame exactly the five bytes "hello".
        RawHttpServer server(std::string("HTTP/1.1 200 OK\r\n") + fields + "\r\nhello");
        auto out = fetch(session, URLRequest(server.url("/")));
        REQUIRE_FALSE(out.error);
        CHECK(text(*out.data) == "hello");
    }
}

TEST_CASE("a reply whose first field line is folded, after other replies on the session, is an error") {
    // Each transfer of a session had earlier ones before it; libcurl 7.88 follows a pointer to the last
    // field line of an earlier transfer of its handle when a reply's first field line is folded.
    auto session = sessionWith(nullptr);
    // Three rounds, each with a normal reply just before the folded one on the same session.
    for (int round = 0; round < 3; ++round) {
        CAPTURE(round);
        // The earlier reply leaves several field lines behind on the session's transfer.
        RawHttpServer plain("HTTP/1.1 200 OK\r\nX-First: one\r\nX-Second: two\r\nContent-Length: 2\r\n\r\nok");
        auto earlier = fetch(session, URLRequest(plain.url("/")));
        REQUIRE_FALSE(earlier.error);
        // The first field line begins with a tab, a fold with no earlier field of this reply to
        // continue.
        RawHttpServer folded("HTTP/1.1 200 OK\r\n\tcontinued: nothing\r\nContent-Length: 2\r\n\r\nok");
        auto out = fetch(session, URLRequest(folded.url("/")));
        REQUIRE_MESSAGE(out.error, "delivered as a response");
        // Either code is accepted; what matters is that no response is delivered.
        CHECK_MESSAGE((isURLError(out.error, URLErrorCode::cannotParseResponse) ||
                       isURLError(out.error, URLErrorCode::badServerResponse)),
                      out.error->description());
        CHECK_FALSE(out.data);
    }
}

TEST_CASE("a folded header line continues its field in place, each fold read as one space") {
    RawHttpServer server("HTTP/1.1 200 OK\r\n"
                         "Set-Cookie: a=1\r\n"
                         "X-Long: first\r\n"
                         "   second\r\n"
                         "\tthird \r\n"
                         "Set-Cookie: b=2;\r\n"
                         " Path=/\r\n"
                         "X-Blank: v\r\n"
                         "  \r\n"
                         "X-Empty:\r\n"
                         " later\r\n"
                         "Content-Length: 2\r\n"
                         "\r\n"
                         "ok");
    auto out = fetch(sessionWith(nullptr), URLRequest(server.url("/")));
    REQUIRE_FALSE(out.error);
    REQUIRE(out.response);
    // Folds join with single spaces and trailing blanks are trimmed, a blank continuation adds
    // nothing, a fold after an empty value gives "later", and duplicate Set-Cookie fields stay
    // separate and in order.
    const std::vector<HTTPHeaders::Field> expected = {
        {"Set-Cookie", "a=1"}, {"X-Long", "first second third"}, {"Set-Cookie", "b=2; Path=/"}, {"X-Blank", "v"},
        {"X-Empty", "later"},  {"Content-Length", "2"},
    };
    CHECK(out.response->allHeaderFields().fields() == expected);
    CHECK(text(*out.data) == "ok");
}

TEST_CASE("every error a session reports says what went wrong, not that the error is unknown") {
    // The unknown code's sentence is the baseline every listed code must differ from.
    const std::string unknown(urlErrorSentence(URLErrorCode::unknown));
    for (auto code : {URLErrorCode::cancelled,
                      URLErrorCode::badURL,
                      URLErrorCode::timedOut,
                      URLErrorCode::unsupportedURL,
                      URLErrorCode::cannotFindHost,
                      URLErrorCode::cannotConnectToHost,
                      URLErrorCode::networkConnectionLost,
                      URLErrorCode::httpTooManyRedirects,
                      URLErrorCode::resourceUnavailable,
                      URLErrorCode::notConnectedToInternet,
                      URLErrorCode::badServerResponse,
                      URLErrorCode::cannotDecodeContentData,
                      URLErrorCode::cannotParseResponse,
                      URLErrorCode::requestBodyStreamExhausted,
                      URLErrorCode::fileDoesNotExist,
                      URLErrorCode::noPermissionsToReadFile,
                      URLErrorCode::dataLengthExceedsMaximum,
                      URLErrorCode::secureConnectionFailed,
                      URLErrorCode::serverCertificateUntrusted,
                      URLErrorCode::clientCertificateRejected,
                      URLErrorCode::cannotCreateFile,
                      URLErrorCode::cannotWriteToFile}) {
        CAPTURE(static_cast<int>(code));
        CHECK(urlErrorSentence(code) != unknown);
    }
    // The exact wording that the size-limit test later finds at the start of its message.
    CHECK(urlErrorSentence(URLErrorCode::dataLengthExceedsMaximum) == "resource exceeds maximum size");
}

TEST_CASE("cancel ends a task with -999 and exactly one completion") {
    HttpTestServer server;
    // Four pieces 300 ms apart, so the body takes long enough to cancel mid-way.
    server.on("GET", "/slow", server.chunked({"a", "b", "c", "d"}, 300ms));
    auto recorder = std::make_shared<Recorder>();
    auto session = sessionWith(recorder);

    SUBCASE("while the body arrives") {
        auto task = session->dataTaskWithRequest(URLRequest(server.url("/slow")));
        task->resume();
        REQUIRE(recorder->waitForEvent("response 200"));
        task->cancel();
        // A second cancel must add no second completion.
        task->cancel();
        REQUIRE(recorder->waitForCompletions(1));
        // Time for a late duplicate completion to show up before counting.
        std::this_thread::sleep_for(100ms);
        CHECK(recorder->completions() == 1);
        CHECK(isURLError(recorder->error(), URLErrorCode::cancelled));
        CHECK(recorder->events().back() == "complete");
        CHECK(task->state() == URLSessionTaskState::completed);
    }
    SUBCASE("before it was ever resumed") {
        auto task = session->dataTaskWithRequest(URLRequest(server.url("/slow")));
        // Cancelling an unresumed task still completes it, cancelled, without contacting the
        // server.
        task->cancel();
        REQUIRE(recorder->waitForCompletions(1));
        CHECK(isURLError(recorder->error(), URLErrorCode::cancelled));
        CHECK(server.requestCount() == 0);
    }
    SUBCASE("with a completion handler") {
        Waiter w;
        auto task = session->dataTaskWithRequest(URLRequest(server.url("/slow")), w.handler());
        task->resume();
        // Cancelled only once the request reached the server.
        REQUIRE(server.waitForRequests(1));
        task->cancel();
        auto out = w.wait();
        CHECK(isURLError(out.error, URLErrorCode::cancelled));
        CHECK_FALSE(out.data);
        std::this_thread::sleep_for(50ms);
        CHECK(w.calls() == 1);
        // A task with a completion handler reports through it, not through the delegate's
        // completion.
        CHECK(recorder->completions() == 0);
    }
}

TEST_CASE("the response decision can cancel the task or turn it into a download") {
    HttpTestServer server;
    server.on("GET", "/file", HttpTestServer::text(200, "file content"));
    auto recorder = std::make_shared<Recorder>();
    auto session = sessionWith(recorder);
    SUBCASE("cancel") {
        recorder->responseDisposition = URLSessionResponseDisposition::cancel;
        session->dataTaskWithRequest(URLRequest(server.url("/file")))->resume();
        REQUIRE(recorder->waitForCompletions(1));
        CHECK(isURLError(recorder->error(), URLErrorCode::cancelled));
        // Cancelled at the response decision, before any body was delivered.
        CHECK(recorder->body().empty());
    }
    SUBCASE("become download") {
        recorder->responseDisposition = URLSessionResponseDisposition::becomeDownload;
        session->dataTaskWithRequest(URLRequest(server.url("/file")))->resume();
        REQUIRE(recorder->waitForCompletions(1));
        CHECK_FALSE(recorder->error());
        auto events = recorder->events();
        CHECK(std::find(events.begin(), events.end(), "became download") != events.end());
        CHECK(recorder->downloaded() == "file content");
        CHECK(recorder->body().empty());
        // The temporary file is gone once the delegate callback is over.
        CHECK_FALSE(std::filesystem::exists(recorder->downloadPath()));
    }
}

TEST_CASE("an upload task sends a file as the body") {
    HttpTestServer server;
    server.on("POST", "/upload", HttpTestServer::echo());
    // The process id keeps concurrent test runs from sharing the file.
    auto path = std::filesystem::temp_directory_path() / ("brisko-upload-test-" + std::to_string(::getpid()));
    // 300003 bytes in all, counting the trailing "end".
    std::string content(300000, 'u');
    content += "end";
    std::ofstream(path, std::ios::binary) << content;
    auto recorder = std::make_shared<Recorder>();
    auto session = sessionWith(recorder);
    URLRequest request(server.url("/upload"));
    request.setHTTPMethod("POST");
    request.setValue("application/octet-stream", "Content-Type");
    auto task = session->uploadTaskWithRequest(request, URL::fileURLWithPath(path.string()));
    task->resume();
    REQUIRE(recorder->waitForCompletions(1));
    CHECK_FALSE(recorder->error());
    CHECK(recorder->body() == content);
    // The progress total equals the file's size.
    CHECK(recorder->sent() == static_cast<std::int64_t>(content.size()));
    CHECK(task->countOfBytesExpectedToSend() == static_cast<std::int64_t>(content.size()));
    std::filesystem::remove(path);

    Waiter w;
    session->uploadTaskWithRequest(request, URL::fileURLWithPath("/nonexistent/file"), w.handler())->resume();
    // A missing file fails with fileDoesNotExist.
    CHECK(isURLError(w.wait().error, URLErrorCode::fileDoesNotExist));
}

TEST_CASE("an upload task sends a range of a file, read in place") {
    HttpTestServer server;
    server.on("POST", "/upload", HttpTestServer::echo());
    auto path = std::filesystem::temp_directory_path() / ("brisko-range-test-" + std::to_string(::getpid()));
    std::string content;
    // A repeating alphabet, so a wrong offset shows up as different bytes.
    for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 26);
    std::ofstream(path, std::ios::binary) << content;
    auto file = URL::fileURLWithPath(path.string());
    auto recorder = std::make_shared<Recorder>();
    auto session = sessionWith(recorder);
    URLRequest request(server.url("/upload"));
    request.setHTTPMethod("POST");
    request.setValue("application/octet-stream", "Content-Type");

    struct Range {
        std::int64_t offset, length;
    };
    // A middle range, the whole file, the last byte (199999 plus 1 ends at 200000) and an empty
    // range.
    for (auto range : {Range{12345, 100000}, Range{0, 200000}, Range{199999, 1}, Range{5000, 0}}) {
        CAPTURE(range.offset);
        Waiter w;
        auto task = session->uploadTaskWithRequest(request, file, range.offset, range.length, w.handler());
        task->resume();
        auto outcome = w.wait();
        REQUIRE_FALSE(outcome.error);
        // The echo must return exactly the bytes at offset for length.
        CHECK(text(*outcome.data) == content.substr(range.offset, range.length));
        CHECK(task->countOfBytesExpectedToSend() == range.length);
    }

    SUBCASE("a range beyond the end of the file fails before anything is sent: -1008") {
        // 150000 plus 50001 passes the 200000-byte end, 200001 starts past it even with length 0,
        // and -1 is negative.
        for (auto range : {Range{150000, 50001}, Range{200001, 0}, Range{-1, 10}}) {
            Waiter w;
            session->uploadTaskWithRequest(request, file, range.offset, range.length, w.handler())->resume();
            CHECK(isURLError(w.wait().error, URLErrorCode::resourceUnavailable));
        }
        // Only the four ranges above reached the server; none of these three was sent.
        CHECK(server.requestsTo("/upload").size() == 4);
    }
    std::filesystem::remove(path);
}

TEST_CASE("a delegate that takes no response decision, metrics or upload progress is not asked for them") {
    HttpTestServer server;
    server.on("POST", "/echo", HttpTestServer::echo());
    struct Quiet : Recorder {
        bool progress = true;
        // Declining the response decision and metrics removes "response 200" and "metrics" from
        // the log.
        bool wantsResponseDecision(const std::shared_ptr<URLSessionDataTask>&) override { return false; }
        bool wantsMetrics(const std::shared_ptr<URLSessionTask>&) override { return false; }
        // Upload progress is heard only when this flag asks for it.
        bool wantsUploadProgress(const std::shared_ptr<URLSessionTask>&) override { return progress; }
    };
    struct Case {
        bool progress;
        std::vector<std::string> events;
    };
    // A body larger than a send buffer, and one that goes out at once.
    for (const std::size_t size : {std::size_t{100000}, std::size_t{1000}}) {
        // With progress wanted, "sent" comes first; without it, only data and the completion.
        for (const auto& c : {Case{true, {"sent", "data", "complete"}}, Case{false, {"data", "complete"}}}) {
            CAPTURE(size);
            CAPTURE(c.progress);
            auto recorder = std::make_shared<Quiet>();
            recorder->progress = c.progress;
            auto session = sessionWith(recorder);
            auto task = session->dataTaskWithRequest(post(server.url("/echo"), std::string(size, 'q')));
            task->resume();
            REQUIRE(recorder->waitForCompletions(1));
            CHECK(recorder->events() == c.events);
            CHECK(recorder->body() == std::string(size, 'q'));
            CHECK_FALSE(recorder->error());
            REQUIRE(task->response());
            CHECK(task->response()->statusCode() == 200);
            // The task's own count is kept either way.
            CHECK(task->countOfBytesSent() == static_cast<std::int64_t>(size));
        }
    }
}

TEST_CASE("an upload whose bytes keep moving is not idle, whether or not anyone hears of its progress") {
    // A server that takes the body slowly: 512 KiB every 40 ms, so the first 16 MiB of a 24 MiB body
    // take well over a second to go out, longer than the request's idle timeout, while bytes move all
    // the time. The last 8 MiB it reads at once: the two kernels hold some megabytes between the ends,
    // so the client's last bytes leave long before the server reads them, and a slow tail would leave
    // the client waiting for the reply with nothing moving.
    constexpr std::size_t kBodySize = 24u << 20;
    constexpr std::size_t kFastTail = 8u << 20;
    sockaddr_in addr{};
    const int listener = brisko::testing::listenOnLoopback(addr);
    REQUIRE(listener >= 0);
    const auto url = *URL::parse("http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/slow-reader");
    std::atomic<bool> stop{false};
    std::thread server([&] {
        while (!stop) {
            pollfd p{listener, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            int fd = ::accept(listener, nullptr, nullptr);
            if (fd < 0) continue;
            std::string head;
            std::size_t body = 0;
            // 512 KiB per read with a 40 ms pause: 32 reads for 16 MiB is at least 1.28 s, well
            // over the 0.75 s idle timeout.
            std::vector<char> buffer(512 << 10);
            bool inBody = false;
            while (!stop && body < kBodySize) {
                const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
                if (n <= 0) break;
                std::size_t used = 0;
                if (!inBody) {
                    head.append(buffer.data(), static_cast<std::size_t>(n));
                    const auto end = head.find("\r\n\r\n");
                    if (end == std::string::npos) continue;
                    inBody = true;
                    // The body bytes in the read that finished the head; used marks them as
                    // already counted.
                    body = head.size() - (end + 4);
                    used = static_cast<std::size_t>(n);
                }
                // Reads after the head add their full size to the body count.
                if (used == 0) body += static_cast<std::size_t>(n);
                if (body < kBodySize - kFastTail) std::this_thread::sleep_for(40ms);
            }
            const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
            // The reply goes out only after the whole body was read.
            if (body >= kBodySize) (void)::send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
            ::close(fd);
        }
    });
    struct NoProgress : URLSessionDelegate {
        bool wantsUploadProgress(const std::shared_ptr<URLSessionTask>&) override { return false; }
    };
    // Run once with no delegate and once with one that declines progress, so the timeout cannot
    // depend on progress callbacks.
    for (auto delegate :
         {std::shared_ptr<URLSessionDelegate>(), std::shared_ptr<URLSessionDelegate>(std::make_shared<NoProgress>())}) {
        CAPTURE(static_cast<bool>(delegate));
        URLRequest request = post(url, std::string(kBodySize, 'u'), "application/octet-stream");
        // Idle timeout of 0.75 s, shorter than the slow part of the upload.
        request.setTimeoutInterval(0.75);
        // Thirty seconds for the whole transfer, far longer than it needs.
        auto out = fetch(sessionWith(delegate), request, 30s);
        CHECK_MESSAGE(!out.error, (out.error ? out.error->localizedDescription() : std::string()));
        CHECK((out.data && text(*out.data) == "ok"));
    }
    // The server thread polls every 50 ms, so it sees stop and exits before join returns.
    stop = true;
    server.join();
    ::close(listener);
}

TEST_CASE("idle connections are kept for the next requests, however many ran at once") {
    HttpTestServer server;
    server.on("GET", "/slow", server.delayed(50ms, HttpTestServer::text(200, "ok")));
    auto session = sessionWith(nullptr);  // six connections per host
    auto burst = [&] {
        std::vector<std::unique_ptr<Waiter>> waiters;
        for (int i = 0; i < 6; ++i) {
            waiters.push_back(std::make_unique<Waiter>());
            session->dataTaskWithRequest(URLRequest(server.url("/slow")), waiters.back()->handler())->resume();
        }
        for (auto& w : waiters) CHECK_FALSE(w->wait().error);
    };
    burst();
    burst();
    auto requests = server.requestsTo("/slow");
    REQUIRE(requests.size() == 12);
    std::set<int> first, second;
    for (std::size_t i = 0; i < 6; ++i) first.insert(requests[i].remotePort);
    for (std::size_t i = 6; i < 12; ++i) second.insert(requests[i].remotePort);
    // Six concurrent requests opened six connections.
    CHECK(first.size() == 6);
    // The second burst reused exactly those six, none dropped as idle in excess.
    CHECK(second == first);
}

TEST_CASE("a download goes to a temporary file and resumes from where it was cancelled") {
    HttpTestServer server;
    std::string body;
    // 4000 bytes of digits.
    for (int i = 0; i < 4000; ++i) body += std::to_string(i % 10);
    server.on("GET", "/big", server.resumable(body, "\"v1\"", 500, 100ms));
    auto recorder = std::make_shared<Recorder>();
    auto session = sessionWith(recorder);

    auto task = session->downloadTaskWithRequest(URLRequest(server.url("/big")));
    task->resume();
    // Cancelled only after at least 1000 bytes were written to the file.
    REQUIRE(recorder->waitForWritten(1000));
    std::optional<Data> resumeData;
    std::mutex m;
    std::condition_variable cv;
    bool got = false;
    // The callback may run on another thread, so the data crosses under the mutex.
    task->cancelByProducingResumeData([&](std::optional<Data> d) {
        std::lock_guard lock(m);
        resumeData = std::move(d);
        got = true;
        cv.notify_all();
    });
    {
        std::unique_lock lock(m);
        REQUIRE(cv.wait_for(lock, 5s, [&] { return got; }));
    }
    REQUIRE(recorder->waitForCompletions(1));
    REQUIRE(resumeData);
    auto error = recorder->error();
    REQUIRE(isURLError(error, URLErrorCode::cancelled));
    // The cancelled error also carries the resume data in its userInfo.
    CHECK(error->userInfoValue(kURLSessionDownloadTaskResumeData));

    auto resumed = session->downloadTaskWithResumeData(*resumeData);
    resumed->resume();
    REQUIRE(recorder->waitForCompletions(2));
    CHECK_FALSE(recorder->error());
    CHECK(recorder->downloaded() == body);
    auto events = recorder->events();
    auto resumedAt = std::find_if(events.begin(), events.end(), [](auto& e) { return e.rfind("resumed at ", 0) == 0; });
    REQUIRE(resumedAt != events.end());
    // A nonzero offset shows the download continued instead of restarting.
    CHECK(*resumedAt != "resumed at 0");
    auto last = server.requestsTo("/big").back();
    CHECK(last.header("Range").value_or("").rfind("bytes=", 0) == 0);
    // The resumed request asks for the rest, conditioned on the same entity tag.
    CHECK(last.header("If-Range") == "\"v1\"");
    // The finished temporary file was removed after delivery.
    CHECK_FALSE(std::filesystem::exists(recorder->downloadPath()));

    // Resume data that names a file outside the session's own downloads is not followed there.
    auto tampered = toData(std::string(R"({"version":1,"url":")") + server.url("/big").absoluteString() +
                           R"(","file":"/etc/passwd","offset":10,"etag":"\"v1\""})");
    // The tampered data names a file outside the session's downloads, with offset 10.
    session->downloadTaskWithResumeData(tampered)->resume();
    REQUIRE(recorder->waitForCompletions(3));
    CHECK(recorder->downloaded() == body);
    // No Range was sent: the download restarted from the beginning and still delivered the whole
    // body.
    CHECK_FALSE(server.requestsTo("/big").back().header("Range"));
}

TEST_CASE("a download with a completion handler hands over the file") {
    HttpTestServer server;
    server.on("GET", "/f", HttpTestServer::text(200, "contents"));
    auto session = sessionWith(nullptr);
    std::mutex m;
    std::condition_variable cv;
    std::string content;
    bool done = false;
    session
        ->downloadTaskWithRequest(URLRequest(server.url("/f")),
                                  [&](const std::optional<URL>& location, const std::shared_ptr<const HTTPURLResponse>&,
                                      const std::optional<Error>& e) {
                                      std::lock_guard lock(m);
                                      REQUIRE_FALSE(e);
                                      // The file is read before the handler returns.
                                      std::ifstream in(location->path());
                                      std::getline(in, content);
                                      done = true;
                                      cv.notify_all();
                                  })
        ->resume();
    std::unique_lock lock(m);
    REQUIRE(cv.wait_for(lock, 10s, [&] { return done; }));
    CHECK(content == "contents");
}

TEST_CASE("a gzip body arrives decompressed") {
    HttpTestServer server;
    std::string original(50000, 'z');
    server.on("GET", "/gz", HttpTestServer::gzip(200, original, "application/json"));
    auto out = fetch(sessionWith(nullptr), URLRequest(server.url("/gz")));
    REQUIRE_FALSE(out.error);
    CHECK(text(*out.data) == original);
    CHECK(out.response->valueForHTTPHeaderField("Content-Encoding") == "gzip");
    // The length is unknown because Content-Length counts the compressed bytes, not the decoded
    // body.
    CHECK(out.response->expectedContentLength() == URLResponse::kUnknownLength);
}

namespace {
// `body` compressed by zlib: 31 window bits make a gzip member, 15 a zlib stream, -15 bare deflate.
std::string compressed(const std::string& body, int windowBits) {
    z_stream z{};
    // Best compression with memory level 9; windowBits picks the wrapper as described above.
    REQUIRE(deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, windowBits, 9, Z_DEFAULT_STRATEGY) == Z_OK);
    // deflateBound makes the buffer large enough for one Z_FINISH call to finish the stream.
    std::string out(deflateBound(&z, body.size()), '\0');
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
    z.avail_in = static_cast<uInt>(body.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    REQUIRE(deflate(&z, Z_FINISH) == Z_STREAM_END);
    // Trimmed to the bytes actually produced.
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Answers with `body` as it stands and the given "Content-Encoding".
HttpTestServer::Handler encoded(std::string body, std::string encoding) {
    return [body = std::move(body), encoding = std::move(encoding)](const httplib::Request&, httplib::Response& res) {
        // The header only claims the encoding; the body goes out exactly as given, so it may be
        // wrong on purpose.
        res.set_header("Content-Encoding", encoding);
        res.set_content(body, "text/plain");
    };
}
}  // namespace

TEST_CASE("a compressed body is data only when its stream ends cleanly") {
    HttpTestServer server;
    std::string original;
    for (int i = 0; i < 3000; ++i) original += "line " + std::to_string(i) + "\n";
    const std::string gzip = compressed(original, 31);
    // A zlib-wrapped stream and a bare deflate stream are both accepted as "deflate".
    server.on("GET", "/zlib", encoded(compressed(original, 15), "deflate"));
    server.on("GET", "/raw", encoded(compressed(original, -15), "deflate"));
    // Two gzip members back to back decode to both texts joined.
    server.on("GET", "/members", encoded(gzip + compressed("and more", 31), "gzip"));
    server.on("GET", "/cut", encoded(gzip.substr(0, gzip.size() / 2), "gzip"));
    // Plain text labelled gzip, a valid member followed by junk, and an unsupported encoding must
    // all fail to decode.
    server.on("GET", "/bogus", encoded(original, "gzip"));
    server.on("GET", "/trailing", encoded(gzip + "junk", "gzip"));
    server.on("GET", "/brotli", encoded(original, "br"));
    auto session = sessionWith(nullptr);
    auto get = [&](const char* path) { return fetch(session, URLRequest(server.url(path))); };

    CHECK(text(*get("/zlib").data) == original);
    CHECK(text(*get("/raw").data) == original);
    CHECK(text(*get("/members").data) == original + "and more");
    // Half a gzip member, with a Content-Length that matches what was sent: the connection ended early.
    auto cut = get("/cut");
    // The cut member looks like a connection that ended early.
    CHECK_MESSAGE(isURLError(cut.error, URLErrorCode::networkConnectionLost), cut.error->description());
    CHECK_FALSE(cut.data);
    for (const char* path : {"/bogus", "/trailing", "/brotli"}) {
        CAPTURE(path);
        auto out = get(path);
        CHECK(isURLError(out.error, URLErrorCode::cannotDecodeContentData));
        CHECK_FALSE(out.data);
    }
    // The session offers exactly gzip and deflate, not br.
    CHECK(server.requestsTo("/zlib").at(0).header("Accept-Encoding") == "gzip, deflate");
}

TEST_CASE("a deflate body decodes however the network cuts it, with its zlib wrapper or without") {
    HttpTestServer server;
    std::string original;
    for (int i = 0; i < 500; ++i) original += "line " + std::to_string(i) + "\n";
    // The zlib wrapper and bare deflate, told apart only by their first bytes.
    const std::pair<const char*, int> forms[] = {{"/zlib", 15}, {"/bare", -15}};
    for (const auto& [path, windowBits] : forms) {
        const std::string body = compressed(original, windowBits);
        // The first bytes arrive one at a time, as a slow network may hand them over.
        auto send = server.chunked({body.substr(0, 1), body.substr(1, 1), body.substr(2)}, 30ms, "text/plain");
        server.on("GET", path, [send](const httplib::Request& req, httplib::Response& res) {
            send(req, res);
            // The header is set after the chunked handler has run, so the label applies to its
            // reply.
            res.set_header("Content-Encoding", "deflate");
        });
    }
    auto session = sessionWith(nullptr);
    for (const auto& [path, windowBits] : forms) {
        CAPTURE(path);
        auto out = fetch(session, URLRequest(server.url(path)));
        // REQUIRE stops at the first failure, so the description is read only when an error
        // exists.
        REQUIRE_MESSAGE(!out.error, out.error->description());
        CHECK(text(*out.data) == original);
    }
}

TEST_CASE("a body past the session's maximum fails with -1103, compressed or not; downloads have no limit") {
    HttpTestServer server;
    // 2 MiB of body against a 1 MiB limit.
    const std::string twoMiB(2 * 1024 * 1024, 'x');
    server.on("GET", "/big", HttpTestServer::text(200, twoMiB));
    // Exactly 1 MiB fits: the limit allows a body of its full size.
    server.on("GET", "/exact", HttpTestServer::text(200, twoMiB.substr(0, 1024 * 1024)));
    // 64 MiB of zeros in a gzip member of about 64 KiB.
    const std::string bomb = compressed(std::string(64 * 1024 * 1024, '\0'), 31);
    // The compressed member stays under 100 KiB, tiny next to its decoded size.
    CHECK(bomb.size() < 100 * 1024);
    server.on("GET", "/bomb", encoded(bomb, "gzip"));
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    config.maximumDecodedBodyLength = 1024 * 1024;
    auto limited = sessionWith(nullptr, config);

    auto big = fetch(limited, URLRequest(server.url("/big")));
    REQUIRE(isURLError(big.error, URLErrorCode::dataLengthExceedsMaximum));
    CHECK(big.error->localizedDescription().find("resource exceeds maximum size") == 0);
    // The message names the limit, 1048576 bytes, that is 1024 times 1024.
    CHECK(big.error->localizedDescription().find("1048576") != std::string::npos);
    CHECK(fetch(limited, URLRequest(server.url("/exact"))).data->size() == 1024 * 1024);
    // The default limit stops the bomb as it inflates (32 MiB of it, which takes a while under
    // ThreadSanitizer on a busy machine).
    CHECK(isURLError(fetch(sessionWith(nullptr), URLRequest(server.url("/bomb")), 60s).error,
                     URLErrorCode::dataLengthExceedsMaximum));

    SUBCASE("also for a delegate's data task") {
        auto recorder = std::make_shared<Recorder>();
        // The limit applies to a delegate's data task as well.
        sessionWith(recorder, config)->dataTaskWithRequest(URLRequest(server.url("/big")))->resume();
        REQUIRE(recorder->waitForCompletions(1));
        CHECK(isURLError(recorder->error(), URLErrorCode::dataLengthExceedsMaximum));
    }
    SUBCASE("but not for a download to a file") {
        std::mutex m;
        std::condition_variable cv;
        std::optional<std::uintmax_t> size;
        std::optional<Error> error;
        limited
            ->downloadTaskWithRequest(
                URLRequest(server.url("/big")),
                [&](std::optional<URL> location, std::shared_ptr<const HTTPURLResponse>, std::optional<Error> e) {
                    std::lock_guard lock(m);
                    error = std::move(e);
                    // Zero when no location was given.
                    size = location ? std::filesystem::file_size(location->path()) : 0;
                    cv.notify_all();
                })
            ->resume();
        std::unique_lock lock(m);
        REQUIRE(cv.wait_for(lock, 10s, [&] { return size.has_value(); }));
        CHECK_FALSE(error);
        // The download file holds the full 2 MiB despite the session's limit.
        CHECK(*size == twoMiB.size());
    }
}

TEST_CASE("TLS: an untrusted server fails with -1202 unless trusted by CA file or by the delegate") {
    HttpTestServer server(HttpTestServer::Mode::https);
    server.on("GET", "/secure", HttpTestServer::text(200, "secret"));

    SUBCASE("the system CA store does not know the test CA") {
        auto out = fetch(sessionWith(nullptr), URLRequest(server.url("/secure")));
        REQUIRE(isURLError(out.error, URLErrorCode::serverCertificateUntrusted));
        // The handshake fails, so no request reached the server.
        CHECK(server.requestCount() == 0);
    }
    SUBCASE("the configuration's CA file makes it trusted; the delegate is asked once per connection") {
        auto config = URLSessionConfiguration::defaultSessionConfiguration();
        // The test CA's file makes the server trusted for this session.
        config.tlsTrustedCAFile = HttpTestServer::caCertificatePath();
        auto recorder = std::make_shared<Recorder>();
        auto session = sessionWith(recorder, config);
        session->dataTaskWithRequest(URLRequest(server.url("/secure")))->resume();
        REQUIRE(recorder->waitForCompletions(1));
        CHECK_FALSE(recorder->error());
        CHECK(recorder->body() == "secret");
        session->dataTaskWithRequest(URLRequest(server.url("/secure")))->resume();
        REQUIRE(recorder->waitForCompletions(2));
        auto events = recorder->events();
        // One challenge for two requests: the second reused the connection.
        CHECK(std::count(events.begin(), events.end(), "challenge trusted") == 1);
        // The challenge comes before any other event of the first task.
        CHECK(events.front() == "challenge trusted");
    }
    SUBCASE("the delegate may accept the untrusted server") {
        auto recorder = std::make_shared<Recorder>();
        recorder->challengeDecision = [](const URLAuthenticationChallenge& c) {
            CHECK(c.protectionSpace.authenticationMethod == kURLAuthenticationMethodServerTrust);
            CHECK(c.protectionSpace.host == "127.0.0.1");
            CHECK_FALSE(c.protectionSpace.serverTrust->certificateChain().empty());
            return std::make_pair(URLSessionAuthChallengeDisposition::useCredential,
                                  std::optional(URLCredential::forTrust(c.protectionSpace.serverTrust)));
        };
        auto session = sessionWith(recorder);
        session->dataTaskWithRequest(URLRequest(server.url("/secure")))->resume();
        REQUIRE(recorder->waitForCompletions(1));
        CHECK_FALSE(recorder->error());
        CHECK(recorder->body() == "secret");
        // The chain is untrusted before the delegate accepts it.
        CHECK(recorder->events().front() == "challenge untrusted");
    }
    SUBCASE("a delegate that refuses an untrusted server gets -1202; refusing a trusted one cancels") {
        auto recorder = std::make_shared<Recorder>();
        recorder->challengeDecision = [](const URLAuthenticationChallenge&) {
            return std::make_pair(URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge,
                                  std::optional<URLCredential>());
        };
        sessionWith(recorder)->dataTaskWithRequest(URLRequest(server.url("/secure")))->resume();
        REQUIRE(recorder->waitForCompletions(1));
        // Refusing an untrusted server gives serverCertificateUntrusted.
        CHECK(isURLError(recorder->error(), URLErrorCode::serverCertificateUntrusted));

        auto config = URLSessionConfiguration::defaultSessionConfiguration();
        config.tlsTrustedCAFile = HttpTestServer::caCertificatePath();
        sessionWith(recorder, config)->dataTaskWithRequest(URLRequest(server.url("/secure")))->resume();
        REQUIRE(recorder->waitForCompletions(2));
        // Refusing a server the CA file made trusted gives cancelled instead.
        CHECK(isURLError(recorder->error(), URLErrorCode::cancelled));
        auto events = recorder->events();
        // The refused task never delivered a response.
        CHECK(std::find(events.begin(), events.end(), "response 200") == events.end());
    }
}

TEST_CASE("invalidation: running tasks finish, then the delegate hears that the session became invalid") {
    HttpTestServer server;
    server.on("GET", "/slow", server.delayed(200ms, HttpTestServer::text(200, "done")));
    auto recorder = std::make_shared<Recorder>();
    auto session = sessionWith(recorder);

    SUBCASE("finish tasks") {
        session->dataTaskWithRequest(URLRequest(server.url("/slow")))->resume();
        // Invalidated right after resume: the running task still completes first.
        session->finishTasksAndInvalidate();
        REQUIRE(recorder->waitForEvent("invalid"));
        auto events = recorder->events();
        CHECK(events.back() == "invalid");
        CHECK(std::find(events.begin(), events.end(), "complete") != events.end());
        CHECK_FALSE(recorder->error());
        CHECK(session->isInvalidated());
        // The delegate is let go once the session is invalid.
        CHECK_FALSE(session->delegate());
        Waiter w;
        session->dataTaskWithRequest(URLRequest(server.url("/slow")), w.handler())->resume();
        // A task on an invalid session completes at once with cancelled.
        CHECK(isURLError(w.wait().error, URLErrorCode::cancelled));
    }
    SUBCASE("cancel tasks") {
        session->dataTaskWithRequest(URLRequest(server.url("/slow")))->resume();
        // The running task is cancelled rather than finished.
        session->invalidateAndCancel();
        REQUIRE(recorder->waitForEvent("invalid"));
        CHECK(isURLError(recorder->error(), URLErrorCode::cancelled));
        CHECK(recorder->events().back() == "invalid");
    }
}

TEST_CASE("a session with a cookie storage sends its cookies and hands it every Set-Cookie") {
    struct Store : HTTPCookieStorage {
        std::mutex m;
        std::vector<std::string> stored;
        std::optional<std::string> cookieHeaderForRequest(const URLRequest& r) override {
            // Cookies are offered only for /second, so /first goes without.
            return r.url()->path() == "/second" ? std::optional<std::string>("a=1") : std::nullopt;
        }
        void storeCookiesFromResponse(const HTTPURLResponse& response, const URLRequest&) override {
            std::lock_guard lock(m);
            // Every Set-Cookie value is stored, in order.
            for (auto& v : response.allHeaderFields().values("Set-Cookie")) stored.push_back(v);
        }
    };
    HttpTestServer server;
    server.on("GET", "/first", [](const httplib::Request&, httplib::Response& res) {
        res.status = 302;
        res.set_header("Location", "/second");
        res.set_header("Set-Cookie", "a=1; Path=/");
        res.set_header("Set-Cookie", "b=2; Expires=Wed, 21 Oct 2037 07:28:00 GMT");
    });
    server.on("GET", "/second", HttpTestServer::text(200, "ok"));
    auto store = std::make_shared<Store>();
    auto config = URLSessionConfiguration::defaultSessionConfiguration();
    config.httpCookieStorage = store;
    auto session = sessionWith(nullptr, config);
    CHECK(text(*fetch(session, URLRequest(server.url("/first"))).data) == "ok");
    // Cookies are taken from the 302 reply too, before the redirect is followed.
    CHECK(store->stored == std::vector<std::string>{"a=1; Path=/", "b=2; Expires=Wed, 21 Oct 2037 07:28:00 GMT"});
    // The cookie from storage went with the redirected request.
    CHECK(server.requestsTo("/second").at(0).header("Cookie") == "a=1");
    CHECK_FALSE(server.requestsTo("/first").at(0).header("Cookie"));

    URLRequest noCookies(server.url("/second"));
    // With cookie handling off, storage is not asked, so no Cookie field goes out.
    noCookies.setHTTPShouldHandleCookies(false);
    fetch(session, noCookies);
    CHECK_FALSE(server.requestsTo("/second").at(1).header("Cookie"));
}

TEST_CASE("a suspended task moves no data until resumed") {
    HttpTestServer server;
    server.on("GET", "/pieces", server.chunked({"1", "2", "3"}, 200ms));
    auto recorder = std::make_shared<Recorder>();
    auto session = sessionWith(recorder);
    auto task = session->dataTaskWithRequest(URLRequest(server.url("/pieces")));
    task->resume();
    REQUIRE(recorder->waitForEvent("response 200"));
    // Suspended after the response, with pieces still due 200 ms apart.
    task->suspend();
    CHECK(task->state() == URLSessionTaskState::suspended);
    // 300 ms is longer than the gap between pieces, so the body would finish here if data still
    // moved.
    std::this_thread::sleep_for(300ms);
    CHECK(recorder->completions() == 0);
    task->resume();
    REQUIRE(recorder->waitForCompletions(1));
    // Resumed, the rest of the body arrives whole.
    CHECK(recorder->body() == "123");
}

TEST_CASE("the coroutine form returns body and response and throws transport errors") {
    HttpTestServer server;
    server.on("POST", "/echo", HttpTestServer::echo());
    auto session = URLSession::shared();
    // runOnMainLoop drives the coroutine until it returns its result.
    auto result = runOnMainLoop(session->data(post(server.url("/echo"), "ping")));
    CHECK(text(result.data) == "ping");
    CHECK(result.response->statusCode() == 200);
    // The separate body replaces the request's empty one.
    auto uploaded = runOnMainLoop(session->upload(post(server.url("/echo"), ""), toData("pong")));
    CHECK(text(uploaded.data) == "pong");

    auto url = *URL::parse("http://127.0.0.1:" + std::to_string(closedPort()) + "/");
    try {
        runOnMainLoop(session->data(URLRequest(url)));
        FAIL("no error thrown");
    } catch (const ErrorException& e) {
        // A failed transfer is thrown as an ErrorException carrying the URL error code.
        CHECK(e.error().code() == static_cast<int>(URLErrorCode::cannotConnectToHost));
    }
    // The shared session cannot be invalidated.
    session->invalidateAndCancel();
    // Invalidation is ignored for the shared session, which stays usable.
    CHECK_FALSE(session->isInvalidated());
}
