// Keychain item calls with the keychain storage's error values.
#include "core/KeychainUtils.hpp"

#include "platform/base/Text.hpp"

namespace brisko::core {

// The data-protection keychain is forced on every query passed through here, whatever the caller
// set.
platform::KeychainQuery KeychainUtils::multiplatformQueryWithQuery(platform::KeychainQuery query) {
    query.useDataProtectionKeychain = true;
    return query;
}

// The code is always 0 and the status appears only in the failure reason; for example, function
// "SecItemAdd" with status -1 gives "SecItemAdd (-1)".
platform::Error KeychainUtils::keychainErrorWithFunction(std::string_view function, platform::OSStatus status) {
    return platform::Error(std::string(kKeychainUtilsErrorDomain), 0,
                           {{std::string(platform::kLocalizedFailureReasonErrorKey),
                             platform::format("%@ (%li)", {function, static_cast<long>(status)})}});
}

std::optional<platform::Data> KeychainUtils::getItemWithQuery(platform::Keychain& keychain,
                                                              const platform::KeychainQuery& query,
                                                              std::optional<platform::Error>& error) {
    // Limiting the match to one item means only the first item's data is returned.
    auto q = multiplatformQueryWithQuery(query);
    q.matchLimit = 1;
    std::vector<platform::KeychainItem> items;
    const auto status = keychain.copyMatching(q, items);
    // A success status with no items does not return here; it falls through to the error below.
    if (status == platform::errSecSuccess && !items.empty()) return items.front().data;
    // A missing item is the one failure reported as nothing with no error.
    if (status == platform::errSecItemNotFound) return std::nullopt;
    error = keychainErrorWithFunction("SecItemCopyMatching", status);
    return std::nullopt;
}

bool KeychainUtils::setItem(platform::Keychain& keychain, const platform::Data& data,
                            const platform::KeychainQuery& query, std::optional<platform::Error>& error) {
    // The item is read first to choose between update and add. A read error stops the call before
    // anything is written.
    const auto q = multiplatformQueryWithQuery(query);
    std::optional<platform::Error> readError;
    const auto existing = getItemWithQuery(keychain, q, readError);
    if (readError) {
        error = std::move(readError);
        return false;
    }
    if (existing) {
        // Only the data is changed, so an existing item keeps its other attributes, including its
        // accessibility.
        const auto status = keychain.update(q, platform::KeychainItemChanges{.data = data});
        if (status != platform::errSecSuccess) {
            error = keychainErrorWithFunction("SecItemUpdate", status);
            return false;
        }
        return true;
    }
    // A new item takes its service, account and access group from the query, and is readable after
    // first unlock, on this device only.
    platform::KeychainItem item;
    item.service = q.service;
    item.account = q.account;
    item.accessGroup = q.accessGroup;
    item.dataProtectionKeychain = true;
    item.accessible = platform::KeychainAccessibility::afterFirstUnlockThisDeviceOnly;
    item.data = data;
    const auto status = keychain.add(item);
    if (status != platform::errSecSuccess) {
        error = keychainErrorWithFunction("SecItemAdd", status);
        return false;
    }
    return true;
}

bool KeychainUtils::removeItemWithQuery(platform::Keychain& keychain, const platform::KeychainQuery& query,
                                        std::optional<platform::Error>& error) {
    auto q = multiplatformQueryWithQuery(query);
    // Matching all items deletes every item of that service, account and access group, not just
    // the first.
    q.matchLimit = platform::KeychainQuery::kMatchLimitAll;
    const auto status = keychain.deleteItems(q);
    // A missing item counts as success, so removing the same key twice reports no error either
    // time.
    if (status == platform::errSecSuccess || status == platform::errSecItemNotFound) return true;
    error = keychainErrorWithFunction("SecItemDelete", status);
    return false;
}

}  // namespace brisko::core
