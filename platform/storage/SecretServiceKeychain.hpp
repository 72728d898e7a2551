// The keychain backed by the desktop's Secret Service (GNOME Keyring, KWallet) through libsecret.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "platform/storage/Keychain.hpp"

namespace brisko::platform {

// Items are stored under the schema "com.brisko.desktop.GenericPassword" with the attributes "service",
// "account", "accessGroup", "accessible", "synchronizable" and "keychain"; the label is the item's label
// (else its service or account), the secret its data. A locked collection is unlocked on demand, which
// may show the desktop's unlock prompt; a refused prompt gives errSecInteractionNotAllowed. Every wait on
// the service is bounded: a prompt, which waits for the user, by two minutes; every other D-Bus call by a
// few seconds of its own, so that a slow service is waited for as long as it answers each call. A service
// that leaves a call unanswered fails it with errSecNotAvailable.
class SecretServiceKeychain : public Keychain {
public:
    static constexpr std::string_view kSchemaName = "com.brisko.desktop.GenericPassword";

    // Connects to the session's Secret Service; nullptr with the reason when one of the calls on the way
    // (to the session bus, the service, libsecret's session with it) has no answer within a few seconds,
    // naming it, or libsecret cannot be loaded.
    // libsecret is loaded only once a Secret Service has answered on the session bus.
    static std::shared_ptr<SecretServiceKeychain> connect(std::string& whyNot);
    // connect() through the libsecret that `libraryFile` names (as dlopen finds it); tests name one that
    // cannot be loaded.
    static std::shared_ptr<SecretServiceKeychain> connectThrough(const std::string& libraryFile, std::string& whyNot);
    ~SecretServiceKeychain() override;

    OSStatus copyMatching(const KeychainQuery& query, std::vector<KeychainItem>& items) override;
    OSStatus add(const KeychainItem& item) override;
    OSStatus update(const KeychainQuery& query, const KeychainItemChanges& changes) override;
    OSStatus deleteItems(const KeychainQuery& query) override;
    // The item of exactly this primary key is found, and changed in place.
    OSStatus addOrReplace(const KeychainItem& item) override;
    // Only the items of exactly this primary key are deleted, whatever other items the search finds.
    OSStatus deleteExactly(const KeychainItem& key) override;
    std::string_view backendName() const override { return "Secret Service"; }

private:
    struct Service;
    explicit SecretServiceKeychain(std::unique_ptr<Service> service);
    // add, or with `replacing` addOrReplace.
    OSStatus put(const KeychainItem& item, bool replacing);
    // deleteItems, or with `sameKeyAs` only the matching items of exactly its primary key.
    OSStatus deleteMatching(const KeychainQuery& query, const KeychainItem* sameKeyAs);

    // libsecret's synchronous calls are made one at a time.
    std::mutex mutex_;
    std::unique_ptr<Service> service_;
};

}  // namespace brisko::platform
