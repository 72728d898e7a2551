// Matching, duplicate and update rules of generic-password items, and their stored form.
#include "platform/storage/KeychainItemList.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace brisko::platform {
namespace {

constexpr std::array<std::pair<KeychainAccessibility, std::string_view>, 5> kAccessibilityCodes = {{
    {KeychainAccessibility::whenUnlocked, "ak"},
    {KeychainAccessibility::afterFirstUnlock, "ck"},
    {KeychainAccessibility::whenUnlockedThisDeviceOnly, "aku"},
    {KeychainAccessibility::afterFirstUnlockThisDeviceOnly, "cku"},
    {KeychainAccessibility::whenPasscodeSetThisDeviceOnly, "akpu"},
}};

constexpr int kStoredVersion = 1;

bool attributeMatches(const std::optional<std::string>& wanted, const std::optional<std::string>& actual) {
    return !wanted || wanted == actual;
}

void putText(Dictionary& d, const char* key, const std::optional<std::string>& v) {
    if (v) d[key] = *v;
}

std::optional<std::string> text(const Dictionary& d, const char* key) {
    auto it = d.find(key);
    if (it != d.end() && it->second.string()) return *it->second.string();
    return std::nullopt;
}

// The item's primary key alone.
KeychainItem keyOf(const KeychainItem& item) {
    return KeychainItem{.service = item.service,
                        .account = item.account,
                        .accessGroup = item.accessGroup,
                        .synchronizable = item.synchronizable,
                        .dataProtectionKeychain = item.dataProtectionKeychain};
}

// The primary key as one string, each text length-prefixed, for sets of keys: a journal may hold many
// (only a damaged or hostile file holds thousands), and the move looks every key up.
std::string keyText(const KeychainItem& item) {
    std::string out;
    for (const auto* part : {&item.service, &item.account, &item.accessGroup}) {
        if (!*part) {
            out += '-';
            continue;
        }
        out += std::to_string((*part)->size()) + ':';
        out += **part;
    }
    out += item.synchronizable ? '1' : '0';
    out += item.dataProtectionKeychain ? '1' : '0';
    return out;
}

std::unordered_set<std::string> keysOf(const std::vector<KeychainItem>& list) {
    std::unordered_set<std::string> keys;
    keys.reserve(list.size());
    for (const auto& item : list) keys.insert(keyText(item));
    return keys;
}

// A deletion's time as the journal keeps it: whole seconds, as the Secret Service dates its items, and
// stable through the stored form (whose dates may come back a microsecond early).
Date deletionTime(Date now) {
    return std::chrono::floor<std::chrono::seconds>(now);
}

// The primary key's attributes as stored, with `data` and the rest when `whole`.
Dictionary storedForm(const KeychainItem& item, bool whole) {
    Dictionary d;
    putText(d, "service", item.service);
    putText(d, "account", item.account);
    putText(d, "accessGroup", item.accessGroup);
    d["synchronizable"] = item.synchronizable;
    d["dataProtectionKeychain"] = item.dataProtectionKeychain;
    if (!whole) {
        if (item.modificationDate) d["deletionDate"] = *item.modificationDate;
        return d;
    }
    putText(d, "label", item.label);
    if (item.accessible) d["accessible"] = std::string(keychainAccessibilityCode(*item.accessible));
    d["data"] = item.data;
    if (item.creationDate) d["creationDate"] = *item.creationDate;
    if (item.modificationDate) d["modificationDate"] = *item.modificationDate;
    return d;
}

// The primary key's attributes of a stored entry.
KeychainItem keyFrom(const Dictionary& d) {
    KeychainItem item;
    item.service = text(d, "service");
    item.account = text(d, "account");
    item.accessGroup = text(d, "accessGroup");
    if (auto it = d.find("synchronizable"); it != d.end()) item.synchronizable = it->second.boolean().value_or(false);
    if (auto it = d.find("dataProtectionKeychain"); it != d.end())
        item.dataProtectionKeychain = it->second.boolean().value_or(false);
    return item;
}

}  // namespace

std::string_view keychainAccessibilityCode(KeychainAccessibility a) {
    for (auto& [value, code] : kAccessibilityCodes) {
        if (value == a) return code;
    }
    return {};
}

std::optional<KeychainAccessibility> keychainAccessibilityFromCode(std::string_view code) {
    for (auto& [value, c] : kAccessibilityCodes) {
        if (c == code) return value;
    }
    return std::nullopt;
}

bool KeychainItem::samePrimaryKey(const KeychainItem& other) const {
    return service == other.service && account == other.account && accessGroup == other.accessGroup &&
           synchronizable == other.synchronizable && dataProtectionKeychain == other.dataProtectionKeychain;
}

bool KeychainItem::isNewerThan(const KeychainItem& key) const {
    return modificationDate && key.modificationDate && *modificationDate > *key.modificationDate;
}

bool KeychainQuery::matches(const KeychainItem& item) const {
    if (useDataProtectionKeychain != item.dataProtectionKeychain) return false;
    if (synchronizable == KeychainSynchronizable::no && item.synchronizable) return false;
    if (synchronizable == KeychainSynchronizable::yes && !item.synchronizable) return false;
    if (accessible && accessible != item.accessible) return false;
    return attributeMatches(service, item.service) && attributeMatches(account, item.account) &&
           attributeMatches(accessGroup, item.accessGroup) && attributeMatches(label, item.label);
}

OSStatus KeychainItemList::copyMatching(const KeychainQuery& query, std::vector<KeychainItem>& out) const {
    out.clear();
    for (const auto& item : items) {
        if (!query.matches(item)) continue;
        out.push_back(item);
        if (query.matchLimit != KeychainQuery::kMatchLimitAll && out.size() >= query.matchLimit) break;
    }
    return out.empty() ? errSecItemNotFound : errSecSuccess;
}

OSStatus KeychainItemList::add(const KeychainItem& item, Date now) {
    if (std::any_of(items.begin(), items.end(), [&](const auto& i) { return i.samePrimaryKey(item); })) {
        return errSecDuplicateItem;
    }
    // The new item replaces the other keychain's copy at the next move: its deletion need not be carried.
    std::erase_if(moving, [&](const KeychainItem& key) { return key.modificationDate && key.samePrimaryKey(item); });
    KeychainItem stored = item;
    stored.creationDate = now;
    stored.modificationDate = now;
    items.push_back(std::move(stored));
    return errSecSuccess;
}

OSStatus KeychainItemList::update(const KeychainQuery& query, const KeychainItemChanges& changes, Date now) {
    bool any = false;
    for (auto& item : items) {
        if (!query.matches(item)) continue;
        any = true;
        if (changes.data) item.data = *changes.data;
        if (changes.accessible) item.accessible = changes.accessible;
        if (changes.label) item.label = changes.label;
        item.modificationDate = now;
    }
    return any ? errSecSuccess : errSecItemNotFound;
}

OSStatus KeychainItemList::deleteItems(const KeychainQuery& query, Date now) {
    std::vector<KeychainItem> removed;
    std::erase_if(items, [&](const KeychainItem& i) {
        if (!query.matches(i)) return false;
        removed.push_back(keyOf(i));
        return true;
    });
    if (removed.empty()) return errSecItemNotFound;
    // The other keychain may hold a copy from an earlier run (one it served in, or a move's): the next
    // move deletes it there, unless it is newer than this deletion.
    std::unordered_map<std::string, std::size_t> entries;
    for (std::size_t i = 0; i < moving.size(); ++i) entries.emplace(keyText(moving[i]), i);
    for (auto& key : removed) {
        auto entry = entries.find(keyText(key));
        if (entry == entries.end()) {
            key.modificationDate = deletionTime(now);
            moving.push_back(std::move(key));
        } else if (moving[entry->second].modificationDate) {
            moving[entry->second].modificationDate = deletionTime(now);
        }
    }
    return errSecSuccess;
}

void KeychainItemList::beginMoveOut(KeychainMove& move) {
    move.items = items;
    move.deleted.clear();
    const auto held = keysOf(items);
    std::unordered_set<std::string> recorded;
    recorded.reserve(moving.size());
    for (auto& key : moving) {
        const auto [at, fresh] = recorded.insert(keyText(key));
        if (!fresh) continue;
        if (!held.contains(*at)) {
            move.deleted.push_back(key);
        } else {
            // The move may put the held item into the other keychain at any time from here on.
            key.modificationDate.reset();
        }
    }
    for (const auto& item : items) {
        if (recorded.insert(keyText(item)).second) moving.push_back(keyOf(item));
    }
}

void KeychainItemList::endMoveOut(const KeychainMove& move) {
    // An item changed since the move began stays, with its key: the next move takes its newer value. (The
    // dates are not compared: they may come back from the stored form a little rounded.)
    std::unordered_map<std::string, const KeychainItem*> moved;
    moved.reserve(move.items.size());
    for (const auto& item : move.items) moved.emplace(keyText(item), &item);
    std::unordered_set<std::string> removed;
    std::erase_if(items, [&](const KeychainItem& item) {
        std::string key = keyText(item);
        auto it = moved.find(key);
        if (it == moved.end()) return false;
        const KeychainItem& m = *it->second;
        if (m.data != item.data || m.label != item.label || m.accessible != item.accessible) return false;
        removed.insert(std::move(key));
        return true;
    });
    // The move forgets the keys of the items it removed itself, and the deletions it carried over that
    // are still as it read them. A moved key whose item vanished in between (another process deleted it
    // during the move) stays, so that the next move deletes the copy this one put into the other keychain.
    std::unordered_map<std::string, std::optional<Date>> carried;
    carried.reserve(move.deleted.size());
    for (const auto& key : move.deleted) carried.emplace(keyText(key), key.modificationDate);
    const auto held = keysOf(items);
    std::erase_if(moving, [&](const KeychainItem& key) {
        std::string text = keyText(key);
        if (held.contains(text)) return false;
        if (removed.contains(text)) return true;
        auto it = carried.find(text);
        return it != carried.end() && it->second == key.modificationDate;
    });
}

Value KeychainItemList::toValue() const {
    Array list;
    for (const auto& item : items) list.push_back(storedForm(item, true));
    Dictionary out{{"version", kStoredVersion}, {"items", std::move(list)}};
    if (!moving.empty()) {
        Array keys;
        for (const auto& key : moving) keys.push_back(storedForm(key, false));
        out["moving"] = std::move(keys);
    }
    return out;
}

std::optional<KeychainItemList> KeychainItemList::fromValue(const Value& value) {
    const Value* version = value.find("version");
    const Value* list = value.find("items");
    if (!version || version->integer() != kStoredVersion || !list || !list->array()) return std::nullopt;
    KeychainItemList out;
    for (const Value& entry : *list->array()) {
        const Dictionary* d = entry.dictionary();
        const Value* data = entry.find("data");
        if (!d || !data || !data->data()) return std::nullopt;
        KeychainItem item = keyFrom(*d);
        item.label = text(*d, "label");
        if (auto code = text(*d, "accessible")) item.accessible = keychainAccessibilityFromCode(*code);
        item.data = *data->data();
        if (const Value* v = entry.find("creationDate")) item.creationDate = v->date();
        if (const Value* v = entry.find("modificationDate")) item.modificationDate = v->date();
        out.items.push_back(std::move(item));
    }
    // The items stay readable whatever the keys' state.
    if (const Value* keys = value.find("moving"); keys && keys->array()) {
        for (const Value& entry : *keys->array()) {
            const Dictionary* d = entry.dictionary();
            if (!d) continue;
            KeychainItem key = keyFrom(*d);
            if (const Value* v = entry.find("deletionDate")) key.modificationDate = v->date();
            out.moving.push_back(std::move(key));
        }
    }
    return out;
}

}  // namespace brisko::platform
