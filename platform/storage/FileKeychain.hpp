// A keychain kept in one private file (mode 0600), for sessions without a Secret Service.
#pragma once

#include <filesystem>
#include <mutex>

#include "platform/storage/Keychain.hpp"
#include "platform/storage/KeychainItemList.hpp"

namespace brisko::platform {

// The items live in a binary property list, rewritten atomically on each change and read afresh on each
// call, under a lock file so that two processes never interleave their changes. On a read-only file
// system the items are read and every change fails (errSecIO), which the log says once. The list of
// moving keys (Keychain::beginMoveOut) is kept in the same file. The data is only as safe as the file's
// permissions: the Secret Service is preferred whenever one runs.
class FileKeychain : public Keychain {
public:
    explicit FileKeychain(std::filesystem::path file);
    // $XDG_DATA_HOME/brisko-desktop/keychain-items.plist
    static std::filesystem::path defaultPath();

    OSStatus copyMatching(const KeychainQuery& query, std::vector<KeychainItem>& items) override;
    OSStatus add(const KeychainItem& item) override;
    OSStatus update(const KeychainQuery& query, const KeychainItemChanges& changes) override;
    OSStatus deleteItems(const KeychainQuery& query) override;
    OSStatus beginMoveOut(KeychainMove& move) override;
    OSStatus endMoveOut(const KeychainMove& move) override;
    std::string_view backendName() const override { return "file"; }

    const std::filesystem::path& path() const { return file_; }

private:
    // Runs `body` on the loaded list under both locks; saves the list when `writes` and the body
    // succeeded and changed it.
    template <class Body> OSStatus transact(bool writes, Body&& body);
    // Whether the file's folder (or its nearest existing parent) is on a read-only file system.
    bool onReadOnlyFileSystem() const;
    // errSecIO for a change that cannot be made, logged with `what` and `why`; on a read-only file system
    // the log says so once.
    OSStatus unchangeable(std::string_view what, const std::string& why);

    std::filesystem::path file_;
    std::mutex mutex_;
    bool readOnlyLogged_ = false;
};

}  // namespace brisko::platform
