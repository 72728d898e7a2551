// Fuzzes the reading of the stored sign-in, the keychain item Ezevar sign-in restores at every start:
// read as the session's archive and as the older library's text form. A damaged item gives no session
// and an error; a session read, saved again, reads back to the same archive.
#include <cstddef>
#include <cstdint>

#include "platform/base/Log.hpp"
#include "platform/storage/InMemoryKeychain.hpp"
#include "platform/storage/KeyedArchiver.hpp"
#include "signin/session/KeychainStore.hpp"
#include "signin/session/KeychainWrapper.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko;
using brisko::fuzzing::require;

namespace {

constexpr std::string_view kItem = "EzevarSignInAuthSession";

platform::Data archived(const std::shared_ptr<signin::AuthSession>& session) {
    platform::KeyedArchiver archiver(true);
    archiver.setClassName<signin::AuthSession>(signin::KeychainStore::kArchivedClassName);
    archiver.encodeObject(session, platform::kKeyedArchiveRootObjectKey);
    return archiver.encodedData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const auto helper = std::make_shared<signin::KeychainWrapper>(
        signin::KeychainAttributeSet{}, std::make_shared<platform::InMemoryKeychain>());
    static signin::KeychainStore store{std::string(kItem), helper};
    const platform::LogCapture quiet;
    platform::OptionalError error;
    require(helper->setPasswordWithData(platform::Data(data, data + size), kItem, std::nullopt, error),
            "the item is stored");

    const auto session = store.retrieveAuthSession(error);
    require((session != nullptr) != error.has_value(), "a stored item gives a session or an error");
    platform::OptionalError legacyError;
    (void)store.retrieveAuthSessionForEzevarInETMOAuth2Format("client.apps.ezevar.example", std::nullopt, legacyError);
    if (!session) return 0;

    const auto archive = archived(session);
    platform::OptionalError saveError;
    require(store.saveAuthSession(session, saveError), "a session read is saved again");
    const auto again = store.retrieveAuthSession(saveError);
    require(again != nullptr && archived(again) == archive, "a session saved again reads back the same");
    return 0;
}
