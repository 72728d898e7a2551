// sway's IPC: a message is "i3-ipc", the payload's length and the message type (both 32-bit, in the
// machine's byte order), then the payload; GET_TREE answers the layout tree as JSON.
#include "platform/desktop/wlroots/SwayWindowBorder.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/base/JSON.hpp"
#include "platform/base/UniqueFd.hpp"

namespace brisko::platform {

namespace {

constexpr std::string_view kMagic = "i3-ipc";
constexpr std::uint32_t kGetTree = 4;
constexpr std::size_t kHeaderSize = kMagic.size() + 2 * sizeof(std::uint32_t);
// A tree of many hundred windows is a few hundred kilobytes; anything past this is not sway's.
constexpr std::uint32_t kLongestTree = 16u << 20;

using Clock = std::chrono::steady_clock;

// Waits until the descriptor is ready for `events` or the deadline passes.
bool ready(int fd, short events, Clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) return false;
        pollfd descriptor{fd, events, 0};
        const int answered = ::poll(&descriptor, 1, static_cast<int>(left));
        if (answered > 0) return true;
        if (answered < 0 && errno != EINTR) return false;
    }
}

// Moves all `size` bytes through `transfer` (a send or a receive that does not wait) by the deadline.
template <typename Transfer>
bool transferAll(int fd, short events, std::uint8_t* data, std::size_t size, Clock::time_point deadline,
                 Transfer transfer) {
    while (size > 0) {
        if (!ready(fd, events, deadline)) return false;
        const ssize_t moved = transfer(data, size);
        if (moved < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (moved <= 0) return false;
        data += moved;
        size -= static_cast<std::size_t>(moved);
    }
    return true;
}

bool sendAll(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
    return transferAll(fd, POLLOUT, data, size, deadline, [fd](std::uint8_t* at, std::size_t left) {
        return ::send(fd, at, left, MSG_NOSIGNAL | MSG_DONTWAIT);
    });
}

bool receiveAll(int fd, std::uint8_t* data, std::size_t size, Clock::time_point deadline) {
    return transferAll(fd, POLLIN, data, size, deadline,
                       [fd](std::uint8_t* at, std::size_t left) { return ::recv(fd, at, left, MSG_DONTWAIT); });
}

// sway's tree as JSON text, or nothing.
std::optional<std::string> askTree(const char* socketPath, Clock::time_point deadline) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string_view path(socketPath);
    if (path.empty() || path.size() >= sizeof address.sun_path) return std::nullopt;
    path.copy(address.sun_path, path.size());
    UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket) return std::nullopt;
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A listener whose backlog is full completes the connection later.
        if (errno != EINPROGRESS && errno != EAGAIN) return std::nullopt;
        if (!ready(socket.get(), POLLOUT, deadline)) return std::nullopt;
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) return std::nullopt;
    }

    std::array<std::uint8_t, kHeaderSize> header{};
    std::memcpy(header.data(), kMagic.data(), kMagic.size());
    const std::uint32_t noPayload = 0;
    std::memcpy(header.data() + kMagic.size(), &noPayload, sizeof noPayload);
    std::memcpy(header.data() + kMagic.size() + sizeof noPayload, &kGetTree, sizeof kGetTree);
    if (!sendAll(socket.get(), header.data(), header.size(), deadline)) return std::nullopt;

    // Events are never subscribed to here: the first message back is the answer.
    if (!receiveAll(socket.get(), header.data(), header.size(), deadline)) return std::nullopt;
    std::uint32_t length = 0;
    std::uint32_t type = 0;
    std::memcpy(&length, header.data() + kMagic.size(), sizeof length);
    std::memcpy(&type, header.data() + kMagic.size() + sizeof length, sizeof type);
    if (std::memcmp(header.data(), kMagic.data(), kMagic.size()) != 0 || type != kGetTree || length > kLongestTree) {
        return std::nullopt;
    }
    std::string tree(length, '\0');
    if (!receiveAll(socket.get(), reinterpret_cast<std::uint8_t*>(tree.data()), tree.size(), deadline)) {
        return std::nullopt;
    }
    return tree;
}

// The border of the first window in the tree below `node` that is the process's and carries the app_id.
// sway lists a window as soon as it maps it, with the state it will show it in only once the window has
// answered (a transaction): until then its border reads "none" with a width of 0, which is taken as not
// shown yet.
std::optional<std::string> findBorder(const nlohmann::json& node, std::string_view appID, pid_t pid) {
    if (!node.is_object()) return std::nullopt;
    const auto id = node.find("app_id");
    const auto owner = node.find("pid");
    if (id != node.end() && id->is_string() && id->get_ref<const std::string&>() == appID && owner != node.end() &&
        owner->is_number_integer() && owner->get<std::int64_t>() == pid) {
        const auto border = node.find("border");
        const auto width = node.find("current_border_width");
        if (border == node.end() || !border->is_string()) return std::nullopt;
        if (border->get_ref<const std::string&>() == "none" && width != node.end() && width->is_number_integer() &&
            width->get<std::int64_t>() == 0) {
            return std::nullopt;
        }
        return border->get<std::string>();
    }
    for (const char* children : {"nodes", "floating_nodes"}) {
        const auto list = node.find(children);
        if (list == node.end() || !list->is_array()) continue;
        for (const auto& child : *list) {
            if (auto found = findBorder(child, appID, pid)) return found;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> swayWindowBorder(std::string_view appID, pid_t pid, std::chrono::milliseconds bound) {
    const char* socketPath = std::getenv("SWAYSOCK");
    if (!socketPath) return std::nullopt;
    const auto tree = askTree(socketPath, Clock::now() + bound);
    if (!tree) return std::nullopt;
    const auto document = readJSON(*tree, kMaxReplyJSONDepth);
    if (!document) return std::nullopt;
    return findBorder(*document, appID, pid);
}

}  // namespace brisko::platform
