// Fuzzes what a URL session reads of a server's reply: the input is every byte a local server answers a
// GET with before it closes the connection (status line, header fields, folded lines, challenges,
// encodings, the body). The task must end with a response or an error of the URL domain, never with
// more body than the session's limit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "platform/base/Log.hpp"
#include "platform/net/URLError.hpp"
#include "platform/net/URLSession.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko::platform;
using brisko::fuzzing::require;

namespace {

constexpr std::int64_t kBodyLimit = 1 << 20;

// Answers every connection's request head with the current reply, then closes the connection.
class ReplyingServer {
public:
    ReplyingServer() {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(address);
        require(::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) == 0 && ::listen(listener_, 16) == 0 &&
                    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) == 0,
                "the local server listens");
        port_ = ntohs(address.sin_port);
        std::thread([this] { serve(); }).detach();
    }

    int port() const { return port_; }
    void setReply(std::string reply) {
        std::lock_guard lock(mutex_);
        reply_ = std::move(reply);
    }

private:
    void serve() {
        while (true) {
            const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (connection < 0) continue;
            readRequestHead(connection);
            std::string reply;
            {
                std::lock_guard lock(mutex_);
                reply = reply_;
            }
            for (std::size_t sent = 0; sent < reply.size();) {
                const auto n = ::send(connection, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
                if (n <= 0) break;
                sent += static_cast<std::size_t>(n);
            }
            ::shutdown(connection, SHUT_WR);
            ::close(connection);
        }
    }

    static void readRequestHead(int connection) {
        std::string head;
        char buffer[4096];
        while (head.find("\r\n\r\n") == std::string::npos) {
            const auto n = ::recv(connection, buffer, sizeof(buffer), 0);
            if (n <= 0) return;
            head.append(buffer, static_cast<std::size_t>(n));
        }
    }

    int listener_ = -1;
    int port_ = 0;
    std::mutex mutex_;
    std::string reply_;
};

// Follows no redirect, so that a reply can never send the session elsewhere: the 3xx is the response.
class StayingDelegate : public URLSessionDelegate {
public:
    void willPerformHTTPRedirection(const std::shared_ptr<URLSession>&, const std::shared_ptr<URLSessionTask>&,
                                    const std::shared_ptr<const HTTPURLResponse>&, URLRequest,
                                    RedirectCompletion completion) override {
        completion(std::nullopt);
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static ReplyingServer server;
    static const auto session = [] {
        auto configuration = URLSessionConfiguration::defaultSessionConfiguration();
        configuration.timeoutIntervalForRequest = 5;
        configuration.maximumDecodedBodyLength = kBodyLimit;
        return URLSession::sessionWithConfiguration(configuration, std::make_shared<StayingDelegate>());
    }();
    static const auto url = *URL::parse("http://127.0.0.1:" + std::to_string(server.port()) + "/reply");

    LogCapture quiet;
    server.setReply(std::string(brisko::fuzzing::asText(data, size)));
    std::promise<void> ended;
    auto task =
        session->dataTaskWithURL(url, [&](std::optional<Data> body, std::shared_ptr<const HTTPURLResponse> response,
                                          std::optional<Error> error) {
            if (error) {
                require(error->domain() == kURLErrorDomain, "a failed reply is an error of the URL domain");
            } else {
                require(response && body, "a reply taken gives its response and body");
                require(response->statusCode() >= 100 && response->statusCode() <= 999, "the status has three digits");
                require(static_cast<std::int64_t>(body->size()) <= kBodyLimit, "no body beyond the session's limit");
                (void)response->description();
                (void)response->suggestedFilename();
            }
            ended.set_value();
        });
    task->resume();
    require(ended.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready, "the task ends");
    return 0;
}
