// Matching, duplicate and update rules of generic-password items, and their stored form.
#include "platform/storage/KeychainItemList.hpp"

#include <algorithm>
#include <array>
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

bool holdsKey(const std::vector<KeychainItem>& list, const KeychainItem& key) {
    return std::any_of(list.begin(), list.end(), [&](const KeychainItem& i) { return i.samePrimaryKey(key); });
}

// The primary key's attributes as stored, with `data` and the rest when `whole`.
Dictionary storedForm(const KeychainItem& item, bool whole) {
    Dictionary d;
    putText(d, "service", item.service);
    putText(d, "account", item.account);
    putText(d, "accessGroup", item.accessGroup);
    d["synchronizable"] = item.synchronizable;
    d["dataProtectionKeychain"] = item.dataProtectionKeychain;
    if (!whole) return d;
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

OSStatus KeychainItemList::deleteItems(const KeychainQuery& query) {
    auto removed = std::erase_if(items, [&](const auto& i) { return query.matches(i); });
    return removed > 0 ? errSecSuccess : errSecItemNotFound;
}

void KeychainItemList::beginMoveOut(KeychainMove& move) {
    move.items = items;
    move.deleted.clear();
    for (const auto& key : moving) {
        if (!holdsKey(items, key)) move.deleted.push_back(key);
    }
    for (const auto& item : items) {
        if (!holdsKey(moving, item)) moving.push_back(keyOf(item));
    }
}

void KeychainItemList::endMoveOut(const KeychainMove& move) {
    // An item changed since the move began stays, with its key: the next move takes its newer value. (The
    // dates are not compared: they may come back from the stored form a little rounded.)
    std::erase_if(items, [&](const KeychainItem& item) {
        return std::any_of(move.items.begin(), move.items.end(), [&](const KeychainItem& moved) {
            return moved.samePrimaryKey(item) && moved.data == item.data && moved.label == item.label &&
                   moved.accessible == item.accessible;
        });
    });
    // A key stays while the list holds its item, or when it was not part of this move (the item was
    // deleted since the move began, and the other keychain may hold it).
    std::erase_if(moving, [&](const KeychainItem& key) {
        return !holdsKey(items, key) && (holdsKey(move.items, key) || holdsKey(move.deleted, key));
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
            if (const Dictionary* d = entry.dictionary()) out.moving.push_back(keyFrom(*d));
        }
    }
    return out;
}

}  // namespace brisko::platform
