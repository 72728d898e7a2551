// Fuzzes the reading of the stored user, the keychain archive the identity client restores at every
// start: a damaged archive gives no user (or the coder's error), and a user read, stored again, reads
// back to the same archive.
#include <cstddef>
#include <cstdint>
#include <span>

#include "auth/AuthStoredUserManager.hpp"
#include "auth/SecureTokenService.hpp"
#include "auth/User.hpp"
#include "platform/base/Log.hpp"
#include "platform/storage/KeyedArchiver.hpp"
#include "platform/storage/KeyedUnarchiver.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko;
using brisko::fuzzing::require;

namespace {

std::shared_ptr<auth::User> read(std::span<const std::uint8_t> archive) {
    platform::KeyedUnarchiver unarchiver(archive);
    return unarchiver.decodeObjectOfClass<auth::User>(auth::kStoredUserCoderKey);
}

platform::Data stored(const std::shared_ptr<auth::User>& user) {
    platform::KeyedArchiver archiver(false);
    archiver.encodeObject(user, auth::kStoredUserCoderKey);
    return archiver.encodedData();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const platform::LogCapture quiet;
    std::shared_ptr<auth::User> user;
    try {
        user = read(std::span(data, size));
    } catch (const platform::ErrorException& e) {
        require(e.error().code() == platform::kCoderReadCorruptError,
                "bytes that are no archive are the coder's error");
        return 0;
    }
    if (!user) return 0;
    (void)user->uid();
    (void)user->email();
    (void)user->providerData();
    (void)user->metadata();
    (void)user->multiFactor();
    (void)user->refreshToken();
    const auto archive = stored(user);
    const auto again = read(archive);
    require(again != nullptr, "a user stored again reads back");
    require(stored(again) == archive, "a user stored again reads back the same");
    return 0;
}
