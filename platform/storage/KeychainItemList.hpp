// The keychain's rules (matching, duplicates, dates) over a plain list of items, shared by the file and
// memory backends, and the list's property-list form.
#pragma once

#include <optional>
#include <vector>

#include "platform/storage/Keychain.hpp"

namespace brisko::platform {

struct KeychainItemList {
    std::vector<KeychainItem> items;
    // The primary keys (no data) of items that a move out of this list may have put into another
    // keychain, kept until the move ends (Keychain::beginMoveOut).
    std::vector<KeychainItem> moving;

    bool operator==(const KeychainItemList&) const = default;

    OSStatus copyMatching(const KeychainQuery& query, std::vector<KeychainItem>& out) const;
    OSStatus add(const KeychainItem& item, Date now);
    OSStatus update(const KeychainQuery& query, const KeychainItemChanges& changes, Date now);
    OSStatus deleteItems(const KeychainQuery& query);
    // Keychain::beginMoveOut and endMoveOut over the list.
    void beginMoveOut(KeychainMove& move);
    void endMoveOut(const KeychainMove& move);

    // {"version": 1, "items": [{"service": ..., "data": <data>, ...}], "moving": [{"service": ..., ...}]},
    // "moving" only when there are such keys (builds that do not know it read the rest).
    Value toValue() const;
    // Nothing when the value is not such a list.
    static std::optional<KeychainItemList> fromValue(const Value& value);
};

}  // namespace brisko::platform
