// How the process's keychain is chosen: the Secret Service when one answers, else the file store.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "platform/storage/Keychain.hpp"

namespace brisko::platform {

struct KeychainSelection {
    // The log line when no Secret Service answers.
    static constexpr std::string_view kNoSecretServiceMessage =
        "No Secret Service answered (%@); keeping keychain items in a private file instead";
    static constexpr std::string_view kMovedItemsMessage =
        "Moved keychain items from the private file into the Secret Service: %lu";
    static constexpr std::string_view kMoveFailedMessage =
        "The Secret Service did not take the keychain items of the private file; keeping them in the file "
        "for now";

    using Connect = std::function<std::shared_ptr<Keychain>(std::string& whyNot)>;
    using Wait = std::function<void(std::chrono::milliseconds)>;

    // Asks `connect`, and once more after `retryDelay` when it fails. With a Secret Service, the items an
    // earlier run kept in the file store move into it; without one, or when they cannot all move, the
    // file store is used and the log says so.
    static std::shared_ptr<Keychain> choose(const Connect& connect, std::shared_ptr<Keychain> fileStore,
                                            const Wait& wait, std::chrono::milliseconds retryDelay);

    // Adds every item of `from` to `to`; an item `to` already holds under the same primary key takes the
    // data, label and accessibility of `from`'s, which is the newer (the file store is written only in
    // runs without a Secret Service). Once every value is in `to`, empties `from`. The move is recorded in
    // `from` first (Keychain::beginMoveOut): until it ends, what `from` deletes is deleted from `to` at the
    // next move, so that nothing a move that did not finish put into `to` comes back. Returns how many
    // items moved (0 when `from` cannot be read); nullopt when the move did not finish, and `from` keeps
    // all of its items.
    static std::optional<std::size_t> moveItems(Keychain& from, Keychain& to);
};

}  // namespace brisko::platform
