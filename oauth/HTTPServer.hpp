// A small HTTP/1.1 server on the loopback interface for authorization redirects: a TCP server that turns
// every accepted connection into an HTTPConnection. Every local program reaches it from the same address,
// so it cannot tell the browser from another program by the peer; its figures (HTTPServerLimits) keep a
// program that connects and stalls, trickles its bytes, floods it with requests or reads no answer from
// holding the listener or its memory:
// - 32 places. When all are taken, a newcomer takes the place of the connection that has waited longest
//   without progress: one waiting for a request (idle, or with a request not yet whole), one whose answers
//   have made no write progress for 1 s, or one whose exchange (from the first byte of a request until
//   nothing is left to answer) has lasted longer than the request time-out. A connection whose request
//   has arrived whole is answered first: when no place can be freed, the newcomer is closed instead.
// - A request may take 10 s from its first byte to arrive whole (else 408 and the connection closes) and
//   may be 64 KiB at most (else 413); a connection holds at most 8 requests waiting for their answers
//   and reads no more until answers have been written.
// - A connection with nothing to answer, or whose answers make no write progress, closes after 30 s;
//   the system holds at most about 32 KiB of a connection's answers that its peer has not read.
#pragma once

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "oauth/HTTPConnection.hpp"
#include "oauth/HTTPMessage.hpp"
#include "oauth/HTTPServerRequest.hpp"
#include "oauth/TCPServer.hpp"

namespace brisko::oauth {

class HTTPServer;

// One object usually receives the server's and its connections' messages: the server hands its delegate
// on to every connection it makes. Every message is delivered on the main queue.
class HTTPServerDelegate : public TCPServerDelegate, public HTTPConnectionDelegate {
public:
    virtual void HTTPServerDidMakeNewConnection(HTTPServer& /*server*/,
                                                const std::shared_ptr<HTTPConnection>& /*connection*/) {}
};

// Limits of the server; the defaults suit a redirect listener.
struct HTTPServerLimits {
    std::size_t maxRequestSize = 64 * 1024;
    std::size_t maxConnections = 32;
    std::chrono::milliseconds idleTimeout{30'000};
    // What the system holds of a connection's answers that its peer has not read (the socket's send
    // buffer, asked for; the system doubles it). Without it the system grows that buffer to megabytes, and
    // writing to a peer that reads nothing would seem to progress for thousands of answers.
    int sendBufferSize = 16 * 1024;
    // A connection whose answers make no write progress for this long may give its place to a newcomer.
    std::chrono::milliseconds stallTimeout{1'000};
    // A request must arrive whole within this time of its first byte, however its bytes trickle in; else
    // it is answered 408 and the connection closes. An exchange lasting longer may give its place to a
    // newcomer.
    std::chrono::milliseconds requestTimeout{10'000};
};

class HTTPServer : public TCPServer {
public:
    // Makes the connection for an accepted socket (HTTPConnection unless set otherwise).
    using ConnectionClass = std::function<std::shared_ptr<HTTPConnection>(
        PeerAddress address, asio::ip::tcp::socket socket, const std::shared_ptr<HTTPServer>& server)>;

    static std::shared_ptr<HTTPServer> make(HTTPServerLimits limits = {});
    explicit HTTPServer(HTTPServerLimits limits = {});
    ~HTTPServer() override;

    const HTTPServerLimits& limits() const { return limits_; }

    ConnectionClass connectionClass() const;
    void setConnectionClass(ConnectionClass connectionClass);
    template <std::derived_from<HTTPConnection> C> void setConnectionClass() {
        setConnectionClass([](PeerAddress address, asio::ip::tcp::socket socket,
                              const std::shared_ptr<HTTPServer>& server) -> std::shared_ptr<HTTPConnection> {
            return std::make_shared<C>(std::move(address), std::move(socket), server);
        });
    }

    // The live connections, oldest first.
    std::vector<std::shared_ptr<HTTPConnection>> connections() const;
    std::size_t connectionCount() const { return connectionCount_.load(); }
    // Takes the connection off the list (a connection does so itself when it closes).
    void removeConnection(const std::shared_ptr<HTTPConnection>& connection);

protected:
    // Makes the connection, lists it, gives it the server's delegate (when that one answers requests)
    // and tells the delegate; a plain TCP delegate message is not sent.
    void handleNewConnectionFromAddress(const PeerAddress& address, asio::ip::tcp::socket socket) override;

private:
    friend class HTTPConnection;
    bool makeRoom();                                          // on the queue
    void removeConnection(const HTTPConnection* connection);  // on the queue

    const HTTPServerLimits limits_;
    mutable std::mutex mutex_;
    ConnectionClass connClass_;
    // Touched on the queue only.
    std::vector<std::shared_ptr<HTTPConnection>> connections_;
    std::atomic<std::size_t> connectionCount_{0};
};

}  // namespace brisko::oauth
