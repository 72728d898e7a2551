// Keychain status texts and the choice of the process's keychain backend.
#include "platform/storage/Keychain.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "platform/base/Log.hpp"
#include "platform/base/Text.hpp"
#include "platform/storage/FileKeychain.hpp"
#include "platform/storage/InMemoryKeychain.hpp"
#include "platform/storage/KeychainSelection.hpp"
#include "platform/storage/SecretServiceKeychain.hpp"

namespace brisko::platform {
namespace {

// Guards defaultInstance. The first defaultKeychain call fills it, and every later call returns
// that same instance.
std::mutex defaultMutex;
std::shared_ptr<Keychain> defaultInstance;

// How long to wait before asking the Secret Service a second time; at login it may start after us.
constexpr std::chrono::milliseconds kSecretServiceRetryDelay{1500};

}  // namespace

std::string Keychain::statusMessage(OSStatus status) {
    switch (status) {
    case errSecSuccess:
        return "No error.";
    case errSecUnimplemented:
        return "Function or operation not implemented.";
    case errSecIO:
        return "I/O error (bummers)";
    case errSecParam:
        return "One or more parameters passed to a function were not valid.";
    case errSecAllocate:
        return "Failed to allocate memory.";
    case errSecUserCanceled:
        return "User canceled the operation.";
    case errSecNotAvailable:
        return "No keychain is available. You may need to restart your computer.";
    case errSecDuplicateItem:
        return "The specified item already exists in the keychain.";
    case errSecItemNotFound:
        return "The specified item could not be found in the keychain.";
    case errSecInteractionNotAllowed:
        return "User interaction is not allowed.";
    case errSecDecode:
        return "Unable to decode the provided data.";
    case errSecMissingEntitlement:
        return "A required entitlement isn't present.";
    default:
        // Unknown statuses give an empty text; statusError checks for the empty string to fall
        // back to the number.
        return {};
    }
}

Error Keychain::statusError(OSStatus status, std::string_view function) {
    std::string message = statusMessage(status);
    // For example, status -1 with function "SecItemAdd" becomes "OSStatus -1" here, then
    // "SecItemAdd (-1) OSStatus -1" below.
    if (message.empty()) message = format("OSStatus %d", {status});
    if (!function.empty()) message = format("%@ (%d) %@", {function, status, message});
    return Error(std::string(kOSStatusErrorDomain), status, {{std::string(kLocalizedDescriptionKey), message}});
}

namespace {

// The query of an item's primary key; it also reaches items of another key that lack an attribute the
// item has (a query cannot ask for an absent one).
KeychainQuery sameKeyQuery(const KeychainItem& item) {
    // The item's synchronizable flag maps to yes or no, never any, so items of the other sync
    // state are left out. Match-all lets reachesOnlySameKey see every item the query reaches.
    return KeychainQuery{.service = item.service,
                         .account = item.account,
                         .accessGroup = item.accessGroup,
                         .synchronizable =
                             item.synchronizable ? KeychainSynchronizable::yes : KeychainSynchronizable::no,
                         .useDataProtectionKeychain = item.dataProtectionKeychain,
                         .matchLimit = KeychainQuery::kMatchLimitAll};
}

// Whether the query of the item's key reaches only items of that key: errSecSuccess, else the status to
// answer (errSecItemNotFound when it reaches none). `held` gets what it reaches.
OSStatus reachesOnlySameKey(Keychain& keychain, const KeychainItem& item, std::vector<KeychainItem>& held) {
    // errSecItemNotFound from the lookup is passed on unchanged, which is how deleteExactly
    // reports a missing key.
    if (OSStatus s = keychain.copyMatching(sameKeyQuery(item), held); s != errSecSuccess) return s;
    if (!std::all_of(held.begin(), held.end(), [&](const KeychainItem& h) { return h.samePrimaryKey(item); })) {
        return errSecDuplicateItem;
    }
    return errSecSuccess;
}

// Every item of one keychain (data-protection or file-based), synchronizable or not.
KeychainQuery everything(bool dataProtection) {
    return KeychainQuery{.synchronizable = KeychainSynchronizable::any,
                         .useDataProtectionKeychain = dataProtection,
                         .matchLimit = KeychainQuery::kMatchLimitAll};
}

}  // namespace

OSStatus Keychain::addOrReplace(const KeychainItem& item) {
    // Only a duplicate goes on to the update; success or any other failure of add is the answer.
    if (OSStatus s = add(item); s != errSecDuplicateItem) return s;
    std::vector<KeychainItem> held;
    if (OSStatus s = reachesOnlySameKey(*this, item, held); s != errSecSuccess) return s;
    // Only data, accessibility and label change; the held item's other attributes stay as they
    // were.
    return update(sameKeyQuery(item), {.data = item.data, .accessible = item.accessible, .label = item.label});
}

OSStatus Keychain::deleteExactly(const KeychainItem& key) {
    std::vector<KeychainItem> held;
    if (OSStatus s = reachesOnlySameKey(*this, key, held); s != errSecSuccess) return s;
    // A held copy modified after the key's modificationDate means the deletion is older than the
    // change, so that copy stays.
    if (std::any_of(held.begin(), held.end(), [&](const KeychainItem& h) { return h.isNewerThan(key); }))
        return errSecItemNotFound;
    return deleteItems(sameKeyQuery(key));
}

OSStatus Keychain::beginMoveOut(KeychainMove& move) {
    move = {};
    // A status of errSecItemNotFound from one keychain only means it holds nothing. The items of
    // both keychains are concatenated, and `deleted` stays empty because nothing here journals
    // deletions.
    for (bool dataProtection : {false, true}) {
        std::vector<KeychainItem> items;
        OSStatus s = copyMatching(everything(dataProtection), items);
        if (s != errSecSuccess && s != errSecItemNotFound) return s;
        move.items.insert(move.items.end(), items.begin(), items.end());
    }
    return errSecSuccess;
}

// The move is not consulted; every item of both keychains is deleted, including ones added after
// beginMoveOut.
OSStatus Keychain::endMoveOut(const KeychainMove&) {
    for (bool dataProtection : {false, true}) {
        OSStatus s = deleteItems(everything(dataProtection));
        if (s != errSecSuccess && s != errSecItemNotFound) return s;
    }
    return errSecSuccess;
}

std::shared_ptr<Keychain> Keychain::defaultKeychain() {
    std::lock_guard lock(defaultMutex);
    // The environment is read only on the first call, since later calls return here.
    if (defaultInstance) return defaultInstance;
    const char* chosen = std::getenv(std::string(kBackendEnvironmentVariable).c_str());
    std::string_view backend = chosen ? chosen : "";
    // The variable's value is compared exactly. When it is unset or holds any other value, the
    // choice goes through KeychainSelection.
    if (backend == "file") {
        defaultInstance = std::make_shared<FileKeychain>(FileKeychain::defaultPath());
    } else if (backend == "memory") {
        defaultInstance = std::make_shared<InMemoryKeychain>();
    } else {
        // choose runs while defaultMutex is held, with a real sleep for the retry delay. Other
        // callers of defaultKeychain or setDefaultKeychain block until the choice is made.
        defaultInstance = KeychainSelection::choose(
            [](std::string& whyNot) -> std::shared_ptr<Keychain> { return SecretServiceKeychain::connect(whyNot); },
            std::make_shared<FileKeychain>(FileKeychain::defaultPath()),
            [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); }, kSecretServiceRetryDelay);
    }
    return defaultInstance;
}

void Keychain::setDefaultKeychain(std::shared_ptr<Keychain> keychain) {
    std::lock_guard lock(defaultMutex);
    // A nullptr makes the next defaultKeychain call choose again. Holders of the previous keychain
    // keep their shared pointer.
    defaultInstance = std::move(keychain);
}

}  // namespace brisko::platform
