// Chooses the keychain backend and moves file-store items into the Secret Service once it answers.
#include "platform/storage/KeychainSelection.hpp"

#include "platform/base/Log.hpp"
#include "platform/base/Text.hpp"

namespace brisko::platform {
namespace {

// Every item of one keychain (data-protection or file-based), synchronizable or not.
KeychainQuery everything(bool dataProtection) {
    return KeychainQuery{.synchronizable = KeychainSynchronizable::any,
                         .useDataProtectionKeychain = dataProtection,
                         .matchLimit = KeychainQuery::kMatchLimitAll};
}

}  // namespace

std::optional<std::size_t> KeychainSelection::moveItems(Keychain& from, Keychain& to) {
    std::vector<KeychainItem> all;
    for (bool dataProtection : {false, true}) {
        std::vector<KeychainItem> items;
        OSStatus s = from.copyMatching(everything(dataProtection), items);
        // A store that cannot be read has nothing to move (the store logs why), and cannot serve either.
        if (s != errSecSuccess && s != errSecItemNotFound) return 0;
        all.insert(all.end(), items.begin(), items.end());
    }
    if (all.empty()) return 0;
    for (const auto& item : all) {
        if (to.addOrReplace(item) != errSecSuccess) return std::nullopt;
    }
    // Every value is in `to` now; only then do the file's copies go.
    for (bool dataProtection : {false, true}) {
        OSStatus s = from.deleteItems(everything(dataProtection));
        if (s != errSecSuccess && s != errSecItemNotFound) return std::nullopt;
    }
    return all.size();
}

std::shared_ptr<Keychain> KeychainSelection::choose(const Connect& connect, std::shared_ptr<Keychain> fileStore,
                                                    const Wait& wait, std::chrono::milliseconds retryDelay) {
    std::string whyNot;
    std::shared_ptr<Keychain> secretService = connect(whyNot);
    if (!secretService) {
        wait(retryDelay);
        secretService = connect(whyNot);
    }
    if (!secretService) {
        log(LogLevel::warning, "keychain", format(kNoSecretServiceMessage, {whyNot}));
        return fileStore;
    }
    std::optional<std::size_t> moved = moveItems(*fileStore, *secretService);
    if (!moved) {
        // The file holds the newest items; the service serves once they are in it.
        log(LogLevel::warning, "keychain", std::string(kMoveFailedMessage));
        return fileStore;
    }
    if (*moved > 0) log(LogLevel::notice, "keychain", format(kMovedItemsMessage, {*moved}));
    return secretService;
}

}  // namespace brisko::platform
