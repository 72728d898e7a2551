// A session bus that answers slowly: it relays each client to the real session bus and holds the
// client's method calls for a while before the bus gets them.
//
//   delaying-bus --listen PATH --delay SECONDS [--member NAME]...
//
// Listens on the unix socket PATH; for each client it connects to the bus of $DBUS_SESSION_BUS_ADDRESS
// (unix:path= or unix:abstract=), passes the authentication lines through until BEGIN (a request for unix
// descriptor passing is refused, since descriptors are not relayed) and then holds every METHOD_CALL of
// the client SECONDS before the bus gets it, in the order they came. With --member only the calls of
// those member names are held and the rest pass at once. What the bus sends passes at once. It prints
// "ready" once it listens, and ends when its standard input closes.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
    std::string listen;
    Clock::duration delay{};
    std::set<std::string, std::less<>> members;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "delaying-bus: %s\nusage: delaying-bus --listen PATH --delay SECONDS [--member NAME]...\n",
                 why);
    std::exit(2);
}

Options parseOptions(int argc, char** argv) {
    Options options;
    bool delayGiven = false;
    for (int i = 1; i < argc; ++i) {
        const std::string_view flag = argv[i];
        if (i + 1 >= argc) usage("a value is missing");
        const char* value = argv[++i];
        if (flag == "--listen") {
            options.listen = value;
        } else if (flag == "--delay") {
            char* end = nullptr;
            const double seconds = std::strtod(value, &end);
            if (end == value || *end != '\0' || seconds < 0) usage("--delay takes a number of seconds");
            options.delay = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
            delayGiven = true;
        } else if (flag == "--member") {
            options.members.emplace(value);
        } else {
            usage("unknown option");
        }
    }
    if (options.listen.empty() || !delayGiven) usage("--listen and --delay are needed");
    return options;
}

// A D-Bus address value with its %xx escapes undone.
std::string unescape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '%' && i + 2 < value.size()) {
            out += static_cast<char>(std::strtol(std::string(value.substr(i + 1, 2)).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += value[i];
        }
    }
    return out;
}

// The socket address of the first unix:path= or unix:abstract= entry of the session bus's address.
std::optional<std::pair<sockaddr_un, socklen_t>> sessionBusSocket() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (!address) return std::nullopt;
    std::string_view rest = address;
    while (!rest.empty()) {
        const std::string_view entry = rest.substr(0, rest.find(';'));
        rest.remove_prefix(std::min(rest.size(), entry.size() + 1));
        if (!entry.starts_with("unix:")) continue;
        std::string_view keys = entry.substr(5);
        while (!keys.empty()) {
            const std::string_view pair = keys.substr(0, keys.find(','));
            keys.remove_prefix(std::min(keys.size(), pair.size() + 1));
            const auto equals = pair.find('=');
            if (equals == std::string_view::npos) continue;
            const std::string_view key = pair.substr(0, equals);
            const std::string value = unescape(pair.substr(equals + 1));
            sockaddr_un socketAddress{};
            socketAddress.sun_family = AF_UNIX;
            if (value.size() + 1 >= sizeof socketAddress.sun_path) continue;
            if (key == "path") {
                std::memcpy(socketAddress.sun_path, value.data(), value.size());
                return std::pair{socketAddress, static_cast<socklen_t>(sizeof socketAddress)};
            }
            if (key == "abstract") {
                std::memcpy(socketAddress.sun_path + 1, value.data(), value.size());
                return std::pair{socketAddress,
                                 static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + value.size())};
            }
        }
    }
    return std::nullopt;
}

bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;
        data.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

// Reads what is there into `into`; false at the end of the stream or an error.
bool readSome(int fd, std::string& into) {
    char buffer[65536];
    while (true) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        into.append(buffer, static_cast<std::size_t>(got));
        return true;
    }
}

// A message's header, as far as the relay needs it.
struct Header {
    std::size_t total = 0;  // 0 while the header is not complete
    bool methodCall = false;
    std::string member;
};

std::size_t align(std::size_t offset, std::size_t to) {
    return (offset + to - 1) / to * to;
}

// The fixed header (endianness, type, flags, version, body length, serial, length of the header fields)
// and the MEMBER field of the message at the start of `data`.
Header parseHeader(const std::string& data) {
    Header header;
    if (data.size() < 16) return header;
    const bool little = data[0] == 'l';
    auto u32 = [&](std::size_t at) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const auto byte = static_cast<std::uint8_t>(data[at + static_cast<std::size_t>(little ? 3 - i : i)]);
            v = (v << 8) | byte;
        }
        return v;
    };
    const std::size_t fieldsLength = u32(12);
    header.total = 16 + align(fieldsLength, 8) + u32(4);
    header.methodCall = data[1] == 1;
    if (data.size() < 16 + fieldsLength) return header;
    // Fields: an array of (code byte, variant), each aligned to 8; offsets count from the message's start.
    std::size_t at = 16;
    const std::size_t end = 16 + fieldsLength;
    while (at < end) {
        at = align(at, 8);
        if (at + 3 > end) break;
        const auto code = static_cast<std::uint8_t>(data[at]);
        const std::size_t signatureLength = static_cast<std::uint8_t>(data[at + 1]);
        if (signatureLength != 1 || at + 4 > end) break;
        const char type = data[at + 2];
        at += 4;  // code, signature length, signature, its nul
        if (type == 's' || type == 'o') {
            at = align(at, 4);
            if (at + 4 > end) break;
            const std::size_t length = u32(at);
            if (at + 4 + length > end) break;
            if (code == 3) header.member = data.substr(at + 4, length);
            at += 4 + length + 1;
        } else if (type == 'g') {
            at += 1 + static_cast<std::uint8_t>(data[at]) + 1;
        } else if (type == 'u') {
            at = align(at, 4) + 4;
        } else {
            break;
        }
    }
    return header;
}

// The two sockets of a relay.
struct Ends {
    int client;
    int bus;
};

// One client and its own connection to the real bus.
class Relay : public std::enable_shared_from_this<Relay> {
public:
    Relay(const Options& options, Ends ends) : options_(options), client_(ends.client), bus_(ends.bus) {}
    ~Relay() {
        ::close(client_);
        ::close(bus_);
    }
    Relay(const Relay&) = delete;
    Relay& operator=(const Relay&) = delete;

    void start() {
        std::thread([self = shared_from_this()] { self->fromBus(); }).detach();
        std::thread([self = shared_from_this()] { self->fromClient(); }).detach();
        std::thread([self = shared_from_this()] { self->releaseHeld(); }).detach();
    }

private:
    struct Held {
        Clock::time_point due;
        std::string message;
    };

    bool toBus(std::string_view data) {
        std::lock_guard lock(busWrite_);
        return sendAll(bus_, data);
    }
    bool toClient(std::string_view data) {
        std::lock_guard lock(clientWrite_);
        return sendAll(client_, data);
    }

    void fromBus() {
        std::string data;
        while (readSome(bus_, data)) {
            if (!toClient(data)) break;
            data.clear();
        }
        ::shutdown(client_, SHUT_RDWR);
    }

    void fromClient() {
        std::string pending;
        bool authenticated = false;
        while (readSome(client_, pending)) {
            if (!authenticated && !passAuthentication(pending, authenticated)) break;
            if (authenticated && !passMessages(pending)) break;
        }
        {
            std::lock_guard lock(mutex_);
            clientEnded_ = true;
        }
        changed_.notify_all();
    }

    // Passes the complete authentication lines of `pending`; `authenticated` once BEGIN went through.
    bool passAuthentication(std::string& pending, bool& authenticated) {
        std::size_t end;
        while (!authenticated && (end = pending.find("\r\n")) != std::string::npos) {
            std::string line = pending.substr(0, end + 2);
            pending.erase(0, end + 2);
            std::string_view command(line);
            if (command.starts_with('\0')) command.remove_prefix(1);
            if (command == "NEGOTIATE_UNIX_FD\r\n") {
                if (!toClient("ERROR \"descriptors are not relayed\"\r\n")) return false;
                continue;
            }
            if (!toBus(line)) return false;
            authenticated = command == "BEGIN\r\n";
        }
        return true;
    }

    // Passes or holds each complete message of `pending`.
    bool passMessages(std::string& pending) {
        while (true) {
            const Header header = parseHeader(pending);
            if (header.total == 0 || pending.size() < header.total) return true;
            std::string message = pending.substr(0, header.total);
            pending.erase(0, header.total);
            const bool hold =
                header.methodCall && (options_.members.empty() || options_.members.contains(header.member));
            if (!hold) {
                if (!toBus(message)) return false;
                continue;
            }
            {
                std::lock_guard lock(mutex_);
                held_.push_back({Clock::now() + options_.delay, std::move(message)});
            }
            changed_.notify_all();
        }
    }

    // Gives the bus each held call when its time comes; once the client is gone and nothing is held,
    // ends the bus connection.
    void releaseHeld() {
        std::unique_lock lock(mutex_);
        while (true) {
            changed_.wait(lock, [this] { return !held_.empty() || clientEnded_; });
            if (held_.empty()) break;
            // Calls are held alike, so the first one held is the first one due.
            const auto due = held_.front().due;
            while (Clock::now() < due) changed_.wait_until(lock, due);
            Held next = std::move(held_.front());
            held_.pop_front();
            lock.unlock();
            const bool sent = toBus(next.message);
            lock.lock();
            if (!sent) break;
        }
        ::shutdown(bus_, SHUT_WR);
    }

    const Options& options_;
    const int client_;
    const int bus_;
    std::mutex busWrite_;
    std::mutex clientWrite_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Held> held_;
    bool clientEnded_ = false;
};

}  // namespace

int main(int argc, char** argv) {
    static const Options options = parseOptions(argc, argv);
    const auto bus = sessionBusSocket();
    if (!bus) usage("DBUS_SESSION_BUS_ADDRESS has no unix:path= or unix:abstract= address");

    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (options.listen.size() >= sizeof address.sun_path) usage("the --listen path is too long");
    std::memcpy(address.sun_path, options.listen.data(), options.listen.size());
    if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener, 64) != 0) {
        std::fprintf(stderr, "delaying-bus: cannot listen on %s: %s\n", options.listen.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);

    std::thread([] {
        char buffer[64];
        while (true) {
            const ssize_t got = ::read(STDIN_FILENO, buffer, sizeof buffer);
            if (got == 0 || (got < 0 && errno != EINTR)) break;
        }
        ::unlink(options.listen.c_str());
        std::_Exit(0);
    }).detach();

    while (true) {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            std::fprintf(stderr, "delaying-bus: accept: %s\n", std::strerror(errno));
            return 1;
        }
        const int upstream = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (upstream < 0 || ::connect(upstream, reinterpret_cast<const sockaddr*>(&bus->first), bus->second) != 0) {
            std::fprintf(stderr, "delaying-bus: cannot reach the session bus: %s\n", std::strerror(errno));
            if (upstream >= 0) ::close(upstream);
            ::close(client);
            continue;
        }
        std::make_shared<Relay>(options, Ends{client, upstream})->start();
    }
}
