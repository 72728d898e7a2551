// The file keychain: load, apply the shared item rules, write back atomically, all under a lock file.
#include "platform/storage/FileKeychain.hpp"

#include <sys/statvfs.h>

#include "platform/base/Clock.hpp"
#include "platform/base/Log.hpp"
#include "platform/storage/FileLock.hpp"
#include "platform/storage/FileSystem.hpp"
#include "platform/storage/PropertyList.hpp"

namespace brisko::platform {
namespace {

constexpr std::string_view kFileName = "keychain-items.plist";

}  // namespace

FileKeychain::FileKeychain(std::filesystem::path file) : file_(std::move(file)) {}

std::filesystem::path FileKeychain::defaultPath() {
    return FileSystem::applicationSupportDirectory() / kFileName;
}

bool FileKeychain::onReadOnlyFileSystem() const {
    std::filesystem::path existing = file_.parent_path();
    std::error_code ec;
    while (existing.has_relative_path() && !std::filesystem::exists(existing, ec)) existing = existing.parent_path();
    struct statvfs fs {};
    return ::statvfs(existing.c_str(), &fs) == 0 && (fs.f_flag & ST_RDONLY) != 0;
}

OSStatus FileKeychain::unchangeable(std::string_view what, const std::string& why) {
    if (!onReadOnlyFileSystem()) {
        log(LogLevel::error, "platform", std::string(what) + why);
    } else if (!readOnlyLogged_) {
        readOnlyLogged_ = true;
        log(LogLevel::error, "platform",
            "Keychain file " + file_.string() + " cannot be changed: it is on a read-only file system");
    }
    return errSecIO;
}

template <class Body> OSStatus FileKeychain::transact(bool writes, Body&& body) {
    std::lock_guard guard(mutex_);
    const std::filesystem::path folder = file_.parent_path();
    if (writes) {
        try {
            FileSystem::createDirectory(folder, true, 0700);
        } catch (const ErrorException& e) {
            return unchangeable("Keychain file folder unavailable: ", e.error().description());
        }
    }
    // Other processes using the same file wait here; the lock file is never reached through a link. A
    // read needs no lock where no process can change the file: without its folder (a writer makes it
    // first) or on a read-only file system.
    std::optional<FileLock> lock;
    if (writes || FileSystem::isDirectory(folder)) {
        std::filesystem::path lockPath = file_;
        lockPath += ".lock";
        std::string why;
        lock = FileLock::lock(lockPath, &why);
        if (!lock && (writes || !onReadOnlyFileSystem()))
            return unchangeable("Keychain file lock unavailable: ", lockPath.string() + ": " + why);
    }
    // A process killed in the middle of a write may have left its temporary copy of the items beside the
    // file. Every write is made under this lock, so none is in flight now.
    if (lock) FileSystem::removeLeftoverTemporaryFiles(file_);

    KeychainItemList list;
    if (FileSystem::fileExists(file_)) {
        std::optional<KeychainItemList> loaded;
        try {
            loaded = KeychainItemList::fromValue(PropertyList::readFile(file_));
        } catch (const ErrorException& e) {
            if (e.error().domain() != kCocoaErrorDomain || e.error().code() != kPropertyListReadCorruptError) {
                log(LogLevel::error, "platform", "Keychain file unreadable: " + e.error().description());
                return errSecIO;
            }
        }
        if (loaded) {
            list = std::move(*loaded);
        } else {
            // Keep the damaged file for the user; starting empty lets the app sign in again.
            auto aside = lock ? FileSystem::setAsideDamagedFile(file_) : std::nullopt;
            log(LogLevel::error, "platform",
                "Keychain file " + file_.string() + " is damaged; starting empty" +
                    (aside ? "; the old file is kept as " + aside->string() : std::string()));
        }
    }

    const KeychainItemList before = list;
    OSStatus status = body(list);
    // Saved only when changed: a move with nothing to record leaves the file as it is.
    if (!writes || status != errSecSuccess || list == before) return status;
    try {
        Data bytes = PropertyList::write(list.toValue(), PropertyListFormat::binary);
        FileSystem::writeFileAtomically(file_, bytes, {.mode = 0600, .createDirectories = true});
    } catch (const ErrorException& e) {
        return unchangeable("Keychain file not saved: ", e.error().description());
    }
    return errSecSuccess;
}

OSStatus FileKeychain::copyMatching(const KeychainQuery& query, std::vector<KeychainItem>& items) {
    items.clear();
    return transact(false, [&](KeychainItemList& list) { return list.copyMatching(query, items); });
}

OSStatus FileKeychain::add(const KeychainItem& item) {
    return transact(true, [&](KeychainItemList& list) { return list.add(item, now()); });
}

OSStatus FileKeychain::update(const KeychainQuery& query, const KeychainItemChanges& changes) {
    return transact(true, [&](KeychainItemList& list) { return list.update(query, changes, now()); });
}

OSStatus FileKeychain::deleteItems(const KeychainQuery& query) {
    return transact(true, [&](KeychainItemList& list) { return list.deleteItems(query, now()); });
}

OSStatus FileKeychain::beginMoveOut(KeychainMove& move) {
    move = {};
    // A store with nothing to move is only read: one that cannot be changed (a read-only home) then
    // leaves the other keychain serving.
    bool empty = false;
    if (OSStatus s = transact(false,
                              [&](KeychainItemList& list) {
                                  empty = list.items.empty() && list.moving.empty();
                                  return errSecSuccess;
                              });
        s != errSecSuccess || empty) {
        return s;
    }
    return transact(true, [&](KeychainItemList& list) {
        list.beginMoveOut(move);
        return errSecSuccess;
    });
}

OSStatus FileKeychain::endMoveOut(const KeychainMove& move) {
    return transact(true, [&](KeychainItemList& list) {
        list.endMoveOut(move);
        return errSecSuccess;
    });
}

}  // namespace brisko::platform
