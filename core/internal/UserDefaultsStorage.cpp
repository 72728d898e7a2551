// The user-defaults byte store.
#include "core/internal/UserDefaultsStorage.hpp"

#include "platform/storage/UserDefaults.hpp"

namespace brisko::core::internal {

// defaults_ is built from suiteName_ after the move, which works because members are initialized
// in declaration order and suiteName_ comes before defaults_.
UserDefaultsStorage::UserDefaultsStorage(std::string suiteName, std::string key)
    : suiteName_(std::move(suiteName)), key_(std::move(key)),
      defaults_(std::make_shared<platform::UserDefaults>(suiteName_)) {}

platform::Data UserDefaultsStorage::read() {
    auto data = defaults_->dataForKey(key_);
    // A key with no data value, such as one never written or removed by write(nullopt), fails the
    // read instead of giving empty bytes.
    if (!data) throw StorageError(StorageError::Kind::readError);
    return std::move(*data);
}

void UserDefaultsStorage::write(const std::optional<platform::Data>& data) {
    if (data) {
        defaults_->setObject(platform::Value(*data), key_);
    } else {
        // After this, read() throws readError until data is written again.
        defaults_->removeObjectForKey(key_);
    }
}

}  // namespace brisko::core::internal
