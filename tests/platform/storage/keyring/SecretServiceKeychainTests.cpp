// The Secret Service keychain against a real GNOME Keyring in a private D-Bus session, and the choice of
// the keychain on a session bus without any Secret Service (run through scripts/with-keyring.sh).
#include <doctest/doctest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <thread>

#include "platform/base/Log.hpp"
#include "platform/storage/Crypto.hpp"
#include "platform/storage/FileKeychain.hpp"
#include "platform/storage/KeychainSelection.hpp"
#include "platform/storage/SecretServiceKeychain.hpp"
#include "tests/platform/storage/KeychainContract.hpp"
#include "tests/platform/storage/StorageFixtures.hpp"
#include "tests/platform/storage/keyring/KeyringTools.hpp"

using namespace brisko::platform;
using namespace brisko::platform::testing;

namespace {

std::shared_ptr<SecretServiceKeychain> connectOrFail() {
    std::string whyNot;
    auto keychain = SecretServiceKeychain::connect(whyNot);
    INFO("no Secret Service: " << whyNot << " (run through scripts/with-keyring.sh)");
    REQUIRE(keychain);
    return keychain;
}

// Whether the process has a library mapped whose file name holds `name`.
bool mapped(std::string_view name) {
    std::ifstream maps("/proc/self/maps");
    const std::string all{std::istreambuf_iterator<char>(maps), std::istreambuf_iterator<char>()};
    REQUIRE_FALSE(all.empty());
    return all.find(name) != std::string::npos;
}

}  // namespace

TEST_CASE("the Secret Service keychain keeps the keychain's rules") {
    auto keychain = connectOrFail();
    // Items outlive each run of the test body, so every run takes services of its own.
    checkKeychainContract(*keychain, "keyring." + crypto::uuidString());
}

TEST_CASE("items live in the desktop keyring where other tools see them") {
    auto keychain = connectOrFail();
    CHECK(mapped("libsecret-1.so"));
    std::string service = "visible." + crypto::uuidString();
    REQUIRE(keychain->add(genericPassword(service, "alice", toData("s3cret"))) == errSecSuccess);
    CHECK(secretToolLookup(service, "alice") == "s3cret");

    REQUIRE(keychain->update(queryFor(service, "alice"), {.data = toData("changed")}) == errSecSuccess);
    CHECK(secretToolLookup(service, "alice") == "changed");

    REQUIRE(keychain->deleteItems(queryFor(service, "alice")) == errSecSuccess);
    CHECK(secretToolLookup(service, "alice").empty());
    std::vector<KeychainItem> found;
    CHECK(keychain->copyMatching(queryFor(service, "alice"), found) == errSecItemNotFound);
}

TEST_CASE("a second connection sees what the first stored") {
    auto first = connectOrFail();
    auto second = connectOrFail();
    std::string service = "shared." + crypto::uuidString();
    REQUIRE(first->add(genericPassword(service, "a", Data{1, 2, 3})) == errSecSuccess);
    std::vector<KeychainItem> found;
    REQUIRE(second->copyMatching(queryFor(service, "a"), found) == errSecSuccess);
    CHECK(found.at(0).data == Data{1, 2, 3});
}

TEST_CASE("the default choice takes the running Secret Service and moves file-store items into it") {
    TemporaryDirectory dir;
    auto fileStore = std::make_shared<FileKeychain>(dir / "keychain-items.plist");
    std::string service = "moved." + crypto::uuidString();
    REQUIRE(fileStore->add(genericPassword(service, "from-file", toData("kept"))) == errSecSuccess);

    bool waited = false;
    LogCapture logs;
    auto chosen = KeychainSelection::choose(
        [](std::string& whyNot) -> std::shared_ptr<Keychain> { return SecretServiceKeychain::connect(whyNot); },
        fileStore, [&](std::chrono::milliseconds) { waited = true; }, std::chrono::milliseconds(1));
    REQUIRE(chosen);
    CHECK(chosen->backendName() == "Secret Service");
    CHECK_FALSE(waited);
    CHECK(logs.contains("Moved keychain items from the private file into the Secret Service: 1"));
    CHECK(secretToolLookup(service, "from-file") == "kept");
    std::vector<KeychainItem> found;
    CHECK(fileStore->copyMatching(queryFor(service, "from-file"), found) == errSecItemNotFound);
}

TEST_CASE("the file store's newer sign-in replaces the older one the keyring holds under the same key") {
    // Run 1 signed in with the keyring; run 2, without any Secret Service, signed in again into the file;
    // run 3 finds the keyring again.
    auto keyring = connectOrFail();
    const std::string service = "newer." + crypto::uuidString();
    KeychainItem older = genericPassword(service, "user", toData("account A"));
    KeychainItem withGroup = older;
    withGroup.accessGroup = "group";
    withGroup.data = toData("other group");
    REQUIRE(keyring->add(older) == errSecSuccess);
    REQUIRE(keyring->add(withGroup) == errSecSuccess);
    TemporaryDirectory dir;
    auto fileStore = std::make_shared<FileKeychain>(dir / "keychain-items.plist");
    KeychainItem newer = older;
    newer.data = toData("account B");
    newer.label = "signed in without a keyring";
    REQUIRE(fileStore->add(newer) == errSecSuccess);
    KeychainItem newerInGroup = withGroup;
    newerInGroup.data = toData("other group, newer");
    REQUIRE(fileStore->add(newerInGroup) == errSecSuccess);

    LogCapture logs;
    auto chosen = KeychainSelection::choose(
        [](std::string& whyNot) -> std::shared_ptr<Keychain> { return SecretServiceKeychain::connect(whyNot); },
        fileStore, [](std::chrono::milliseconds) {}, std::chrono::milliseconds(1));
    REQUIRE(chosen);
    CHECK(chosen->backendName() == "Secret Service");
    CHECK(logs.contains("Moved keychain items from the private file into the Secret Service: 2"));
    std::vector<KeychainItem> found;
    KeychainQuery exact = queryFor(service, "user");
    exact.matchLimit = KeychainQuery::kMatchLimitAll;
    REQUIRE(chosen->copyMatching(exact, found) == errSecSuccess);
    REQUIRE(found.size() == 2);
    for (const auto& item : found) {
        INFO(item.accessGroup.value_or("no group"));
        CHECK(item.data == toData(item.accessGroup ? "other group, newer" : "account B"));
    }
    const std::string listed = secretToolSearch(service);
    CHECK_MESSAGE(listed.find("label = signed in without a keyring") != std::string::npos, listed);
    CHECK(fileStore->copyMatching(exact, found) == errSecItemNotFound);
}

TEST_CASE("a libsecret that cannot be loaded fails the connection with the loader's reason, and the file "
          "store serves") {
    struct Case {
        const char* what;
        std::string file;
        std::string reason;
    };
    const Case cases[] = {
        {"no such library", "libsecret-absent.so.0", "libsecret-absent.so.0: cannot open shared object file"},
        {"a library without libsecret's functions", "libz.so.1", "undefined symbol: secret_service_get_sync"},
    };
    for (const auto& c : cases) {
        INFO(c.what);
        std::string whyNot;
        CHECK_FALSE(SecretServiceKeychain::connectThrough(c.file, whyNot));
        CHECK_MESSAGE(whyNot.find("cannot load libsecret: ") == 0, whyNot);
        CHECK_MESSAGE(whyNot.find(c.reason) != std::string::npos, whyNot);

        TemporaryDirectory dir;
        auto fileStore = std::make_shared<FileKeychain>(dir / "keychain-items.plist");
        LogCapture logs;
        auto chosen = KeychainSelection::choose(
            [&](std::string& why) -> std::shared_ptr<Keychain> {
                return SecretServiceKeychain::connectThrough(c.file, why);
            },
            fileStore, [](std::chrono::milliseconds) {}, std::chrono::milliseconds(1));
        CHECK(chosen == fileStore);
        CHECK(logs.contains("No Secret Service answered (cannot load libsecret: "));
        CHECK(logs.contains(c.reason));
    }
}

// Runs on a session bus where no Secret Service runs or can be started (platform_keyring_absent_tests).
TEST_CASE("without a Secret Service the default keychain is the file store, with neither libsecret nor GIO "
          "loaded" *
          doctest::test_suite("no-secret-service")) {
    TemporaryDirectory dir;
    ScopedEnvironment data("XDG_DATA_HOME", dir.path().string());
    ScopedEnvironment backend("BRISKO_KEYCHAIN", std::nullopt);
    Keychain::setDefaultKeychain(nullptr);
    LogCapture logs;
    // Chosen on a thread of its own, in a process without any Qt application, as the headless tools do.
    std::shared_ptr<Keychain> chosen;
    std::thread([&] { chosen = Keychain::defaultKeychain(); }).join();
    Keychain::setDefaultKeychain(nullptr);

    auto file = std::dynamic_pointer_cast<FileKeychain>(chosen);
    REQUIRE(file);
    CHECK(file->path() == dir / "brisko-desktop" / "keychain-items.plist");
    CHECK(logs.contains("No Secret Service answered (The name org.freedesktop.secrets was not provided by any "
                        ".service files); keeping keychain items in a private file instead"));
    CHECK(file->add(genericPassword("svc", "alice", toData("kept"))) == errSecSuccess);
    CHECK_FALSE(mapped("libsecret-1.so"));
    CHECK_FALSE(mapped("libgio-2.0.so"));
    CHECK_FALSE(mapped("libgobject-2.0.so"));
}

TEST_CASE("an item another tool wrote without some of our attributes is read, replaced and deleted like ours") {
    auto keychain = connectOrFail();
    const std::string schema = "xdg:schema " + std::string(SecretServiceKeychain::kSchemaName);
    struct Shape {
        const char* what;
        std::string attributes;  // beyond schema, service and account
        bool dataProtection;
    };
    const Shape shapes[] = {
        {"no synchronizable, no accessible", "keychain data-protection", true},
        {"synchronizable but no accessible", "synchronizable 0 keychain data-protection", true},
        {"an accessibility code we do not know", "accessible bogus keychain data-protection", true},
        {"no keychain: the older file-based one", "", false},
    };
    for (const auto& shape : shapes) {
        INFO(std::string(shape.what));
        const std::string service = "foreign." + crypto::uuidString();
        secretToolStore("auth", schema + " service " + service + " account OAuth " + shape.attributes, "foreign");
        REQUIRE(secretToolLookup(service, "OAuth") == "foreign");

        KeychainQuery query{.service = service, .account = "OAuth", .useDataProtectionKeychain = shape.dataProtection};
        std::vector<KeychainItem> found;
        REQUIRE(keychain->copyMatching(query, found) == errSecSuccess);
        REQUIRE(found.size() == 1);
        CHECK(found[0].data == toData("foreign"));
        CHECK_FALSE(found[0].synchronizable);
        CHECK_FALSE(found[0].accessible);
        CHECK(found[0].label == "auth");
        // It is the item an add of ours would make, so adding is a duplicate, and it is not in the other
        // keychain.
        KeychainItem same = genericPassword(service, "OAuth", toData("ours"));
        same.dataProtectionKeychain = shape.dataProtection;
        CHECK(keychain->add(same) == errSecDuplicateItem);
        KeychainQuery otherKeychain = query;
        otherKeychain.useDataProtectionKeychain = !shape.dataProtection;
        CHECK(keychain->copyMatching(otherKeychain, found) == errSecItemNotFound);
        KeychainQuery synchronizable = query;
        synchronizable.synchronizable = KeychainSynchronizable::yes;
        CHECK(keychain->copyMatching(synchronizable, found) == errSecItemNotFound);

        // A change of its data gives it our whole set of attributes.
        REQUIRE(keychain->update(query, {.data = toData("replaced"), .label = std::string("Brisko Desktop sign-in")}) ==
                errSecSuccess);
        CHECK(secretToolLookup(service, "OAuth") == "replaced");
        const std::string listed = secretToolSearch(service);
        CHECK_MESSAGE(listed.find("attribute.synchronizable = 0") != std::string::npos, listed);
        CHECK_MESSAGE(listed.find("label = Brisko Desktop sign-in") != std::string::npos, listed);
        REQUIRE(keychain->copyMatching(query, found) == errSecSuccess);
        CHECK(found.at(0).data == toData("replaced"));

        REQUIRE(keychain->deleteItems(query) == errSecSuccess);
        CHECK(secretToolLookup(service, "OAuth").empty());
    }
}

TEST_CASE("a synchronizable item of another tool stays out of reach of a plain query") {
    auto keychain = connectOrFail();
    const std::string service = "foreign-sync." + crypto::uuidString();
    secretToolStore("sync",
                    "xdg:schema " + std::string(SecretServiceKeychain::kSchemaName) + " service " + service +
                        " account OAuth synchronizable 1 keychain data-protection",
                    "shared");
    std::vector<KeychainItem> found;
    CHECK(keychain->copyMatching(queryFor(service, "OAuth"), found) == errSecItemNotFound);
    CHECK(keychain->deleteItems(queryFor(service, "OAuth")) == errSecItemNotFound);
    CHECK(secretToolLookup(service, "OAuth") == "shared");
}

// Runs in a keyring session of its own (platform_keyring_locked_tests): the collection stays locked.
TEST_CASE("a locked keyring answers at once that it cannot be used, and keeps its items" *
          doctest::test_suite("locked")) {
    auto keychain = connectOrFail();
    const std::string service = "locked." + crypto::uuidString();
    REQUIRE(keychain->add(genericPassword(service, "alice", toData("kept"))) == errSecSuccess);
    REQUIRE(lockDefaultCollection());

    // No display, so no unlock prompt can be shown: each call fails promptly instead of waiting for one.
    const auto started = std::chrono::steady_clock::now();
    std::vector<KeychainItem> found;
    CHECK(keychain->copyMatching(queryFor(service, "alice"), found) == errSecInteractionNotAllowed);
    CHECK(found.empty());
    CHECK(keychain->update(queryFor(service, "alice"), {.data = toData("lost")}) == errSecInteractionNotAllowed);
    CHECK(keychain->add(genericPassword(service + ".new", "bob", toData("new"))) == errSecInteractionNotAllowed);
    CHECK(keychain->deleteItems(queryFor(service, "alice")) == errSecInteractionNotAllowed);
    CHECK(std::chrono::steady_clock::now() - started < std::chrono::seconds(20));
}
