// The private copy of the KWin script, made with descriptor-relative calls that never follow a link.
#include "platform/desktop/kde/KWinScriptCopy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "platform/base/Error.hpp"
#include "platform/storage/Crypto.hpp"
#include "platform/storage/FileSystem.hpp"

namespace brisko::platform {

namespace {
constexpr std::string_view kFilePrefix = "kwin-active-window-";
constexpr std::string_view kFileSuffix = ".js";
constexpr std::size_t kNameRandomBytes = 8;
// Far more than the script: a resource this large is not ours.
constexpr std::uint64_t kMaxScriptBytes = 1 << 20;
// Copies of this process that still exist: while one does, the others in the folder are its own too.
std::atomic<int> liveCopies{0};

std::string because(const std::string& what, int error) {
    return what + " (" + std::strerror(error) + "), so KWin cannot report the active window.";
}

bool isCopyName(std::string_view name) {
    return name.size() > kFilePrefix.size() + kFileSuffix.size() && name.starts_with(kFilePrefix) &&
           name.ends_with(kFileSuffix);
}

// The script's text with the secret in place of its one mark; nothing when the mark is missing or
// stands more than once (not our script).
std::optional<std::string> withSecret(const Data& script, std::string_view secret) {
    std::string text(script.begin(), script.end());
    const auto at = text.find(KWinScriptCopy::kSecretMark);
    if (at == std::string::npos || text.find(KWinScriptCopy::kSecretMark, at + 1) != std::string::npos) {
        return std::nullopt;
    }
    return text.replace(at, KWinScriptCopy::kSecretMark.size(), secret);
}

// Opens (making it first when missing) the app's folder for the copies: a real folder, no link, that
// belongs to us or to `reader`, then given to `reader` and closed to everyone else.
UniqueFd openFolder(const std::filesystem::path& folder, uid_t reader, std::string& failure) {
    const auto parent = folder.parent_path();
    const auto name = folder.filename();
    UniqueFd parentFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!parentFd) {
        failure = because("The runtime folder " + parent.string() + " cannot be opened", errno);
        return {};
    }
    if (::mkdirat(parentFd.get(), name.c_str(), 0700) != 0 && errno != EEXIST) {
        failure = because("The folder " + folder.string() + " cannot be made", errno);
        return {};
    }
    UniqueFd fd(::openat(parentFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
        failure = because("The folder " + folder.string() + " is not a folder of the app's own", errno);
        return {};
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        failure = because("The folder " + folder.string() + " cannot be read", errno);
        return {};
    }
    if (st.st_uid != reader && st.st_uid != ::geteuid()) {
        failure = "The folder " + folder.string() +
                  " belongs to another user, so KWin cannot be given the window script safely.";
        return {};
    }
    if ((st.st_uid != reader && ::fchown(fd.get(), reader, static_cast<gid_t>(-1)) != 0) ||
        ((st.st_mode & 07777) != 0700 && ::fchmod(fd.get(), 0700) != 0)) {
        failure = because("The folder " + folder.string() + " cannot be closed to other users", errno);
        return {};
    }
    return fd;
}

void removeLeftovers(int folderFd) {
    DIR* dir = ::fdopendir(::dup(folderFd));
    if (!dir) return;
    while (const dirent* entry = ::readdir(dir)) {
        // unlinkat removes a planted link itself, never what it points to.
        if (isCopyName(entry->d_name)) ::unlinkat(folderFd, entry->d_name, 0);
    }
    ::closedir(dir);
}

// The groups of `user` as the user database has them; none for a user it does not know.
std::vector<gid_t> groupsOf(uid_t user) {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
    std::vector<gid_t> groups(64);
    for (int tries = 0; tries < 4; ++tries) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(found->pw_name, found->pw_gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        groups.resize(static_cast<std::size_t>(count) + 64);
    }
    return {found->pw_gid};
}

// True when `reader` may pass through every folder on the way to `folder` (whose parent must exist), as
// their owners, groups and modes say: KWin, run as `reader`, reads the copy by its path.
bool canPassTo(const std::filesystem::path& folder, uid_t reader) {
    if (reader == 0) return true;
    std::error_code ec;
    const auto parent = std::filesystem::canonical(folder.parent_path(), ec);
    if (ec) return false;
    const auto groups = groupsOf(reader);
    std::filesystem::path at;
    for (const auto& part : parent) {
        at /= part;
        struct stat st {};
        if (::stat(at.c_str(), &st) != 0) return false;
        const mode_t pass = st.st_uid == reader                                                  ? S_IXUSR
                            : std::find(groups.begin(), groups.end(), st.st_gid) != groups.end() ? S_IXGRP
                                                                                                 : S_IXOTH;
        if ((st.st_mode & pass) == 0) return false;
    }
    return true;
}

// The folder in the shared temporary folder: the user's id keeps the name apart from other users'.
std::filesystem::path temporaryFolder() {
    return FileSystem::temporaryDirectory() /
           (std::string(FileSystem::kAppFolderName) + "-" + std::to_string(::geteuid()));
}

// The folders the copies may go in, the runtime folder's first.
std::vector<std::filesystem::path> candidateFolders() {
    std::vector<std::filesystem::path> folders;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        folders.push_back(std::filesystem::path(runtime) / std::string(FileSystem::kAppFolderName));
    }
    folders.push_back(temporaryFolder());
    return folders;
}

std::optional<std::filesystem::path> reachableFolder(uid_t reader) {
    for (const auto& folder : candidateFolders()) {
        if (canPassTo(folder, reader)) return folder;
    }
    return std::nullopt;
}

bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}
}  // namespace

std::filesystem::path KWinScriptCopy::folder(uid_t reader) {
    if (auto folder = reachableFolder(reader)) return *folder;
    return candidateFolders().front();
}

std::unique_ptr<KWinScriptCopy> KWinScriptCopy::make(const std::filesystem::path& script, std::string_view secret,
                                                     uid_t reader, std::string& failure) {
    std::optional<std::string> text;
    try {
        text = withSecret(FileSystem::readFile(script, kMaxScriptBytes), secret);
    } catch (const ErrorException& e) {
        failure = "The KWin script " + script.string() + " cannot be read (" + e.error().localizedDescription() +
                  "), so the active window cannot be seen.";
        return nullptr;
    }
    if (!text) {
        failure = "The KWin script " + script.string() + " is not the app's own, so the active window cannot be seen.";
        return nullptr;
    }

    // Only root can give a file to another user; otherwise KWin runs as ours.
    if (reader != ::geteuid() && ::geteuid() != 0) {
        failure = "KWin runs as another user, so it cannot be given the window script safely.";
        return nullptr;
    }
    const auto reachable = reachableFolder(reader);
    if (!reachable) {
        failure = "KWin's user cannot pass into " + candidateFolders().front().parent_path().string() +
                  " or the temporary folder, so KWin cannot be given the window script.";
        return nullptr;
    }
    const auto& where = *reachable;
    auto folderFd = openFolder(where, reader, failure);
    if (!folderFd) return nullptr;
    // Left in the shared temporary folder, the folder is removed with its last copy.
    UniqueFd parentFd;
    if (where == temporaryFolder()) {
        parentFd = UniqueFd(::open(where.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    }
    if (liveCopies == 0) removeLeftovers(folderFd.get());

    const std::string name =
        std::string(kFilePrefix) + crypto::hexEncode(crypto::randomBytes(kNameRandomBytes)) + std::string(kFileSuffix);
    UniqueFd file(::openat(folderFd.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) {
        failure = because("The copy of the KWin script cannot be made in " + where.string(), errno);
        return nullptr;
    }
    // From here on the object removes the file, whatever fails.
    std::unique_ptr<KWinScriptCopy> copy(new KWinScriptCopy(std::move(folderFd), name, where / name));
    copy->parent_ = std::move(parentFd);
    bool written = (reader == ::geteuid() || ::fchown(file.get(), reader, static_cast<gid_t>(-1)) == 0) &&
                   writeAll(file.get(), *text);
    int error = errno;
    // A failed close can mean the text never reached the file.
    if (written && ::close(file.release()) != 0) {
        written = false;
        error = errno;
    }
    if (!written) {
        failure = because("The copy of the KWin script cannot be written in " + where.string(), error);
        return nullptr;
    }
    return copy;
}

KWinScriptCopy::KWinScriptCopy(UniqueFd folder, std::string name, std::filesystem::path path)
    : folder_(std::move(folder)), name_(std::move(name)), path_(std::move(path)) {
    ++liveCopies;
}

KWinScriptCopy::~KWinScriptCopy() {
    ::unlinkat(folder_.get(), name_.c_str(), 0);
    --liveCopies;
    if (!parent_) return;
    // Only the folder the copy was made in, and only when empty (another copy may still be in it).
    const auto folderName = path_.parent_path().filename();
    struct stat made {};
    struct stat now {};
    if (::fstat(folder_.get(), &made) == 0 &&
        ::fstatat(parent_.get(), folderName.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 && made.st_dev == now.st_dev &&
        made.st_ino == now.st_ino) {
        ::unlinkat(parent_.get(), folderName.c_str(), AT_REMOVEDIR);
    }
}

}  // namespace brisko::platform
