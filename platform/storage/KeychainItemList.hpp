// The keychain's rules (matching, duplicates, dates) over a plain list of items, shared by the file and
// memory backends, and the list's property-list form.
#pragma once

#include <optional>
#include <vector>

#include "platform/storage/Keychain.hpp"

namespace brisko::platform {

struct KeychainItemList {
    std::vector<KeychainItem> items;
    // The journal: the primary keys (no data) of items that another keychain may hold from this list's
    // side, to be deleted there once this list no longer holds them. A key a move out of this list took
    // (Keychain::beginMoveOut) stays until the move ends, without a date: any copy of it goes. A key whose
    // item was deleted here carries the time of the deletion (whole seconds, as its modificationDate):
    // only copies no newer than that go, since the other keychain may have taken a newer sign-in since.
    std::vector<KeychainItem> moving;

    bool operator==(const KeychainItemList&) const = default;

    OSStatus copyMatching(const KeychainQuery& query, std::vector<KeychainItem>& out) const;
    OSStatus add(const KeychainItem& item, Date now);
    OSStatus update(const KeychainQuery& query, const KeychainItemChanges& changes, Date now);
    // Deleting records each deleted item's key in the journal, dated `now` (a key a move took keeps its
    // entry as it is); adding an item drops a dated entry of its key.
    OSStatus deleteItems(const KeychainQuery& query, Date now);
    // Keychain::beginMoveOut and endMoveOut over the list.
    void beginMoveOut(KeychainMove& move);
    void endMoveOut(const KeychainMove& move);

    // {"version": 1, "items": [{"service": ..., "data": <data>, ...}], "moving": [{"service": ...,
    // "deletionDate": <date>, ...}]}, "moving" only when there are such keys (builds that do not know it
    // read the rest; builds that do not know "deletionDate" take such a key as a move's).
    Value toValue() const;
    // Nothing when the value is not such a list.
    static std::optional<KeychainItemList> fromValue(const Value& value);
};

}  // namespace brisko::platform
