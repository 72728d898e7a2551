// A fresh process's default keychain, as the app meets it at its first keychain use, for the keyring tests.
//
//   keychain-probe lookup SERVICE ACCOUNT       the data of that generic password
//   keychain-probe store SERVICE ACCOUNT DATA   adds or replaces it with DATA
//   keychain-probe delete SERVICE ACCOUNT       deletes it
//
// Each prints the chosen backend's name on its first line ("Secret Service", "file"), then the data found,
// or "stored" / "deleted", or "status N" with the keychain's status. The items are the tests' generic
// passwords (tests/platform/storage/KeychainContract.hpp). The environment decides the choice
// (DBUS_SESSION_BUS_ADDRESS, XDG_DATA_HOME, BRISKO_KEYCHAIN). Exits 2 on a command it does not know.
// The shared test helpers come with doctest's macros, which this program does not run.
#define DOCTEST_CONFIG_DISABLE

#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage/Keychain.hpp"
#include "tests/platform/storage/KeychainContract.hpp"

using namespace brisko::platform;
using namespace brisko::platform::testing;

namespace {

int usage() {
    std::fprintf(stderr, "usage: keychain-probe lookup|delete SERVICE ACCOUNT | store SERVICE ACCOUNT DATA\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) return usage();
    const std::string_view command = argv[1];
    const std::string service = argv[2];
    const std::string account = argv[3];
    if ((command == "store") != (argc == 5) || (command != "store" && argc != 4)) return usage();
    if (command != "lookup" && command != "store" && command != "delete") return usage();

    auto keychain = Keychain::defaultKeychain();
    std::printf("%.*s\n", static_cast<int>(keychain->backendName().size()), keychain->backendName().data());
    const KeychainQuery query = queryFor(service, account);
    OSStatus status = errSecSuccess;
    if (command == "lookup") {
        std::vector<KeychainItem> found;
        status = keychain->copyMatching(query, found);
        if (status == errSecSuccess)
            std::printf("%.*s\n", static_cast<int>(found[0].data.size()), found[0].data.data());
    } else if (command == "store") {
        const std::string_view data = argv[4];
        status = keychain->addOrReplace(genericPassword(service, account, Data(data.begin(), data.end())));
        if (status == errSecSuccess) std::printf("stored\n");
    } else {
        status = keychain->deleteItems(query);
        if (status == errSecSuccess) std::printf("deleted\n");
    }
    if (status != errSecSuccess) std::printf("status %d\n", static_cast<int>(status));
    std::fflush(stdout);
    Keychain::setDefaultKeychain(nullptr);
    return 0;
}
