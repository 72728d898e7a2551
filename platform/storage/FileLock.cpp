// The advisory lock file: open without following links, flock, and the holder's note.
#include "platform/storage/FileLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <utility>

namespace brisko::platform {
namespace {
// Bounds the note both when it is written and when it is read back.
constexpr std::size_t kMaxNoteBytes = 4096;
}  // namespace

namespace {
// The lock file opened without following a link (a planted one is removed once), when it is a regular
// file of this user; -1 otherwise, with the reason in `reason`.
int openLockFile(const std::filesystem::path& path, std::string& reason) {
    // O_NOFOLLOW makes the open fail with ELOOP when the path is a symbolic link. The link itself
    // is unlinked, not its target. The retry uses O_EXCL, so a link put back in between makes the
    // open fail instead of being followed. Mode 0600 applies only when the file is created.
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno == ELOOP && ::unlink(path.c_str()) == 0)
        fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        reason = std::strerror(errno);
        return -1;
    }
    // The checks use the opened descriptor, so they judge the very file that is locked. An
    // accepted existing file is reset to mode 0600.
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        reason = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
    } else if (st.st_uid != ::geteuid()) {
        reason = "owned by another user (uid " + std::to_string(st.st_uid) + ")";
    } else {
        ::fchmod(fd, 0600);
        return fd;
    }
    ::close(fd);
    return -1;
}
}  // namespace

std::optional<FileLock> FileLock::tryLock(const std::filesystem::path& path, Refusal* refusal) {
    Refusal why;
    const int fd = openLockFile(path, why.reason);
    if (fd >= 0) {
        int locked;
        // Non-blocking attempt, retried only when a signal interrupts it. EWOULDBLOCK means
        // someone holds the lock.
        while ((locked = ::flock(fd, LOCK_EX | LOCK_NB)) != 0 && errno == EINTR) {
        }
        if (locked == 0) return FileLock(path, fd);
        why.held = errno == EWOULDBLOCK;
        if (!why.held) why.reason = std::strerror(errno);
        ::close(fd);
    }
    if (refusal) *refusal = std::move(why);
    return std::nullopt;
}

std::optional<FileLock> FileLock::lock(const std::filesystem::path& path, std::string* reason) {
    std::string why;
    const int fd = openLockFile(path, why);
    if (fd >= 0) {
        // Blocks until the holder releases the lock, retrying after interruptions. Any other error
        // closes the file and leaves `why` set, so no lock is returned.
        while (::flock(fd, LOCK_EX) != 0) {
            if (errno != EINTR) {
                why = std::strerror(errno);
                ::close(fd);
                break;
            }
        }
        // An empty `why` means success, because openLockFile sets a reason only when it fails.
        if (why.empty()) return FileLock(path, fd);
    }
    if (reason) *reason = std::move(why);
    return std::nullopt;
}

std::optional<std::string> FileLock::readNote(const std::filesystem::path& path) {
    // Opened without taking the lock, so a reader may catch writeNote between truncation and write
    // and see nothing. O_NONBLOCK keeps an open of a FIFO at the path from hanging.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string note(kMaxNoteBytes, '\0');
    ssize_t n;
    // A single read of up to 4096 bytes from the start.
    while ((n = ::pread(fd, note.data(), note.size(), 0)) < 0 && errno == EINTR) {
    }
    ::close(fd);
    if (n <= 0) return std::nullopt;
    note.resize(static_cast<std::size_t>(n));
    return note;
}

// The moved-from object gets -1, so its destructor closes nothing.
FileLock::FileLock(FileLock&& other) noexcept : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        // Closing this object's own descriptor releases the lock it held before it takes over the
        // other's.
        if (fd_ >= 0) ::close(fd_);
        path_ = std::move(other.path_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

FileLock::~FileLock() {
    // Closing the last descriptor releases the lock.
    if (fd_ >= 0) ::close(fd_);
}

bool FileLock::writeNote(std::string_view note) {
    // An over-long note is refused, not cut short.
    if (fd_ < 0 || note.size() > kMaxNoteBytes) return false;
    // Truncating first means a shorter note leaves no tail of the old one. pwrite at explicit
    // offsets ignores the descriptor's position.
    if (::ftruncate(fd_, 0) != 0) return false;
    std::size_t written = 0;
    while (written < note.size()) {
        ssize_t n = ::pwrite(fd_, note.data() + written, note.size() - written, static_cast<off_t>(written));
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        written += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace brisko::platform
