// Chooses the keychain backend and moves file-store items into the Secret Service once it answers.
#include "platform/storage/KeychainSelection.hpp"

#include "platform/base/Log.hpp"
#include "platform/base/Text.hpp"

namespace brisko::platform {
std::optional<std::size_t> KeychainSelection::moveItems(Keychain& from, Keychain& to) {
    KeychainMove move;
    if (from.beginMoveOut(move) != errSecSuccess) {
        // A store that cannot be read has nothing to move (the store logs why), and cannot serve either;
        // one that is read but cannot record the move serves the run.
        std::vector<KeychainItem> items;
        OSStatus s = from.copyMatching(
            KeychainQuery{.synchronizable = KeychainSynchronizable::any, .matchLimit = KeychainQuery::kMatchLimitAll},
            items);
        if (s != errSecSuccess && s != errSecItemNotFound) return 0;
        return std::nullopt;
    }
    if (move.items.empty() && move.deleted.empty()) return 0;
    // From here on a failure leaves the moving keys recorded in `from`: whatever of this move reached `to`,
    // even by a call that ended by our time-out and still lands, the next move puts right.
    for (const auto& key : move.deleted) {
        if (OSStatus s = to.deleteExactly(key); s != errSecSuccess && s != errSecItemNotFound) return std::nullopt;
    }
    for (const auto& item : move.items) {
        if (to.addOrReplace(item) != errSecSuccess) return std::nullopt;
    }
    // Every value is in `to` now; only then do the file's copies go.
    if (from.endMoveOut(move) != errSecSuccess) return std::nullopt;
    return move.items.size();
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
