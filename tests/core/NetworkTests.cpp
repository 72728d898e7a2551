// The utilities' network client against a local HTTP server.
#include <doctest/doctest.h>

#include <httplib.h>
#include <utime.h>

#include <atomic>
#include <thread>

#include "core/Gzip.hpp"
#include "core/Network.hpp"
#include "platform/storage/FileSystem.hpp"
#include "tests/core/CoreTestEnvironment.hpp"

using namespace brisko;
using namespace brisko::core;

namespace {

// Runs an httplib server on an OS-chosen loopback port. Binding in the constructor makes url()
// valid before the listening thread starts serving.
class LocalServer {
public:
    LocalServer() {
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
    }
    // stop has to come first, because listen_after_bind returns only once the server is stopped,
    // and join waits for that.
    ~LocalServer() {
        server_.stop();
        thread_.join();
    }
    httplib::Server& server() { return server_; }
    platform::URL url(std::string_view path) const {
        return *platform::URL::parse("http://127.0.0.1:" + std::to_string(port_) + std::string(path));
    }

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
};

struct Outcome {
    std::shared_ptr<const platform::HTTPURLResponse> response;
    std::optional<platform::Data> data;
    std::optional<platform::Error> error;
    bool onMain = false;
};

// completion() captures this, so a Capture must outlive the request it is passed to.
struct Capture {
    std::optional<Outcome> outcome;
    Network::Completion completion() {
        return [this](auto response, auto data, auto error) {
            // Records whether the completion ran on the main thread, as the tests require delivery
            // there.
            outcome = Outcome{response, data, error, platform::isMainThread()};
        };
    }
    const Outcome& wait() {
        // Waits until a completion has run, and fails the test if waitOnMain gives up first.
        REQUIRE(testing::waitOnMain([&] { return outcome.has_value(); }));
        return *outcome;
    }
};

// The payload as posted: the local server may or may not have inflated the gzip body already.
std::string postedPayload(const std::string& body) {
    // A body that inflates as gzip yields the inflated text. Otherwise the server has already
    // inflated it, and the body is returned unchanged.
    if (auto inflated = dataByInflatingGzippedData(platform::toData(body))) return platform::toString(*inflated);
    return body;
}

std::shared_ptr<Network> makeNetwork() {
    auto fake = platform::FakeReachability::make();
    // The static vector keeps every fake alive for the rest of the run, in case a network still
    // refers to it through api().
    static std::vector<std::shared_ptr<platform::FakeReachability>> keep;
    keep.push_back(fake);
    auto network = Network::initWithReachabilityHost("127.0.0.1", fake->api());
    REQUIRE(network);
    return network;
}

}  // namespace

// The handler records the headers and body so they can be checked after the reply has arrived.
TEST_CASE("a POST sends the payload gzip-compressed with its headers and delivers the reply on the main queue") {
    LocalServer local;
    std::string encoding, type, length, custom, body;
    local.server().Post("/upload", [&](const httplib::Request& req, httplib::Response& res) {
        encoding = req.get_header_value("Content-Encoding");
        type = req.get_header_value("Content-Type");
        length = req.get_header_value("Content-Length");
        custom = req.get_header_value("X-Custom");
        body = req.body;
        res.set_content("accepted", "text/plain");
    });
    auto network = makeNetwork();
    Capture capture;
    const std::string payload(2000, 'x');
    auto sessionID = network->postURL(local.url("/upload"), {{"X-Custom", "yes"}}, platform::toData(payload), nullptr,
                                      false, capture.completion());
    // The returned session identifier carries the background-upload prefix. The upload counts as
    // in progress until its completion has been delivered.
    REQUIRE(sessionID);
    CHECK(sessionID->starts_with("com.eul.network.background-upload-"));
    CHECK(network->hasUploadInProgress());
    const auto& outcome = capture.wait();
    CHECK_FALSE(outcome.error);
    REQUIRE(outcome.response);
    CHECK(outcome.response->statusCode() == 200);
    CHECK(outcome.data == platform::toData("accepted"));
    CHECK(outcome.onMain);
    CHECK_FALSE(network->hasUploadInProgress());
    CHECK(encoding == "gzip");
    CHECK(type == "application/x-www-form-urlencoded");
    CHECK(custom == "yes");
    CHECK(postedPayload(body) == payload);
}

// A null body must still go out as a POST with Content-Length 0. The preset values "unset" and 99
// would remain if the handler never ran.
TEST_CASE("an empty payload is posted with an empty body and a zero length") {
    LocalServer local;
    std::string length = "unset";
    std::size_t size = 99;
    local.server().Post("/empty", [&](const httplib::Request& req, httplib::Response& res) {
        length = req.get_header_value("Content-Length");
        size = req.body.size();
        res.status = 204;
    });
    auto network = makeNetwork();
    Capture capture;
    network->postURL(local.url("/empty"), {}, nullptr, false, capture.completion());
    CHECK(capture.wait().response->statusCode() == 204);
    CHECK(length == "0");
    CHECK(size == 0);
}

// A 302 reply goes back to the caller without /target ever being hit. A 303 is followed to
// /target, giving its 200 reply and body.
TEST_CASE("a redirect of 302 is delivered, not followed; a 303 is followed") {
    LocalServer local;
    std::atomic<int> targetHits{0};
    local.server().Get("/moved",
                       [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target", 302); });
    local.server().Get("/see-other",
                       [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/target", 303); });
    local.server().Get("/target", [&](const httplib::Request&, httplib::Response& res) {
        ++targetHits;
        res.set_content("target", "text/plain");
    });
    auto network = makeNetwork();
    Capture moved;
    network->getURL(local.url("/moved"), {}, nullptr, false, moved.completion());
    CHECK(moved.wait().response->statusCode() == 302);
    CHECK(targetHits == 0);
    Capture seeOther;
    network->getURL(local.url("/see-other"), {}, nullptr, false, seeOther.completion());
    CHECK(seeOther.wait().response->statusCode() == 200);
    CHECK(seeOther.wait().data == platform::toData("target"));
}

TEST_CASE("a transfer that breaks off in the body is reported as a failure") {
    LocalServer local;
    // The response declares 100000 bytes, but the provider writes ten and returns false. The
    // client thus receives a short body and must report an error in the URL domain.
    local.server().Get("/partial", [](const httplib::Request&, httplib::Response& res) {
        res.set_content_provider(100000, "text/plain", [](std::size_t, std::size_t, httplib::DataSink& sink) {
            sink.write("0123456789", 10);
            return false;  // closes the connection with most of the body missing
        });
    });
    auto network = makeNetwork();
    Capture capture;
    network->getURL(local.url("/partial"), {}, nullptr, false, capture.completion());
    const auto& outcome = capture.wait();
    REQUIRE(outcome.error);
    CHECK(outcome.error->domain() == platform::kURLErrorDomain);
}

// In background mode the body goes through a file in the network's temporary directory. The tests
// check that file is removed after completion and that a recent file with the same prefix survives
// the stale-file sweep.
TEST_CASE("a background upload goes through a temporary file that is removed afterwards, with stale files") {
    LocalServer local;
    std::string received;
    local.server().Post("/bg", [&](const httplib::Request& req, httplib::Response& res) {
        received = req.body;
        res.status = 200;
    });
    const auto folder = NetworkURLSession::temporaryDirectory();
    platform::FileSystem::createDirectory(folder, true);
    const auto stale = folder / "EULUpload_temp_stale";
    const auto recent = folder / "EULUpload_temp_recent";
    platform::FileSystem::writeFileAtomically(stale, platform::toData("old"));
    platform::FileSystem::writeFileAtomically(recent, platform::toData("new"));
    // Without birth times the modification time stands in; where birth times exist the stale file may
    // look new, so only the upload file's own removal is certain.
    const utimbuf old{0, 0};
    ::utime(stale.c_str(), &old);

    auto network = makeNetwork();
    Capture capture;
    auto sessionID =
        network->postURL(local.url("/bg"), platform::toData("background body"), nullptr, true, capture.completion());
    REQUIRE(sessionID);
    // The upload file's name is the fixed prefix followed by the returned session identifier.
    const auto uploadFile = folder / ("EULUpload_temp_" + *sessionID);
    CHECK(capture.wait().response->statusCode() == 200);
    CHECK(postedPayload(received) == "background body");
    CHECK_FALSE(std::filesystem::exists(uploadFile));
    CHECK(std::filesystem::exists(recent));
}

TEST_CASE("request errors, logs and system completion handlers") {
    auto network = makeNetwork();
    // Records each code and message the network sends to its logger delegate.
    struct Lines : NetworkLoggerDelegate {
        std::vector<std::pair<long, std::string>> lines;
        void networkLogWithLevel(long level, NetworkMessageCode code, const std::string& message,
                                 const std::vector<std::optional<std::string>>&) override {
            lines.emplace_back(code, message);
            (void)level;
        }
    };
    auto lines = std::make_shared<Lines>();
    network->setLoggerDelegate(lines);
    Capture capture;
    // The gzip-failure code comes back through the completion as an error in the network domain,
    // with code 3 and a string Context entry. It is also logged with code 900002.
    network->handleErrorWithCode(kNetworkErrorCodeGzipFailed, nullptr, capture.completion());
    const auto& outcome = capture.wait();
    REQUIRE(outcome.error);
    CHECK(outcome.error->domain() == "com.eul.network.ErrorDomain");
    CHECK(outcome.error->code() == 3);
    CHECK(outcome.error->userInfoValue("Context")->string());
    REQUIRE_FALSE(lines->lines.empty());
    CHECK(lines->lines.back().first == 900002);

    // The handler registered for this background session identifier must run once the system
    // completion for the same identifier is called, and the wait allows for it running later.
    bool called = false;
    Network::handleEventsForBackgroundURLSessionID("com.eul.network.background-upload-relaunch",
                                                   [&] { called = true; });
    NetworkURLSession::callSystemCompletionHandler("com.eul.network.background-upload-relaunch");
    CHECK(testing::waitOnMain([&] { return called; }));
    CHECK(network->isNetworkConnected());
    CHECK(network->timeoutInterval() == 60);
    // A timeout of 0 is not applied: the next request is still built with 60.
    network->setTimeoutInterval(0);
    CHECK(network->requestWithURL(*platform::URL::parse("http://127.0.0.1/"), {}).timeoutInterval() == 60);
}
