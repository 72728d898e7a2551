// The keychain storage's hops between its cache queue and its keychain queue.
#include "core/KeychainStorage.hpp"

#include "core/KeychainUtils.hpp"
#include "platform/storage/KeyedArchiver.hpp"
#include "platform/storage/KeyedUnarchiver.hpp"

namespace brisko::core {

// The default cache holds at most kDefaultCacheCountLimit objects, which is 5.
std::shared_ptr<KeychainStorage> KeychainStorage::initWithService(std::string service) {
    return initWithService(std::move(service), Cache(kDefaultCacheCountLimit));
}

std::shared_ptr<KeychainStorage> KeychainStorage::initWithService(std::string service, Cache cache) {
    return std::make_shared<KeychainStorage>(std::move(service), std::move(cache));
}

KeychainStorage::KeychainStorage(std::string service, Cache cache)
    : keychainQueue_(platform::DispatchQueue::make(std::string(kKeychainStorageKeychainQueueLabel))),
      inMemoryCacheQueue_(platform::DispatchQueue::make(std::string(kKeychainStorageCacheQueueLabel))),
      service_(std::move(service)), inMemoryCache_(std::move(cache)) {}

// The mutex is needed because blocks on the keychain queue read the pinned keychain while
// setKeychainRef may run on any thread. The default keychain is fetched on each call, so pinning
// one later affects every operation that has not yet run.
std::shared_ptr<platform::Keychain> KeychainStorage::keychainRef() const {
    std::lock_guard lock(keychainMutex_);
    return keychainRef_ ? keychainRef_ : platform::Keychain::defaultKeychain();
}

void KeychainStorage::setKeychainRef(std::shared_ptr<platform::Keychain> keychain) {
    std::lock_guard lock(keychainMutex_);
    keychainRef_ = std::move(keychain);
}

// Every query goes to the data-protection keychain. The item is found by the store's service plus
// the key as the account, and a missing access group passes through as nothing.
platform::KeychainQuery KeychainStorage::keychainQueryWithKey(const std::string& key,
                                                              const std::optional<std::string>& accessGroup) const {
    return platform::KeychainQuery{
        .service = service_, .account = key, .accessGroup = accessGroup, .useDataProtectionKeychain = true};
}

// Must run on the cache queue, which is the only place generations_ is touched. The map creates a
// missing entry at 0, so a key's first write or removal gets generation 1, the next gets 2, and so
// on.
std::uint64_t KeychainStorage::bumpGeneration(const std::string& key) {
    return ++generations_[key];
}

// A read takes up to three hops: a cache check on the cache queue, a read on the keychain queue,
// then back to the cache queue to cache and answer. The completion runs on the cache queue for a
// hit or a found item, and on the keychain queue for an error, a missing item or an unarchiving
// failure.
void KeychainStorage::getObjectForKey(const std::string& key, platform::ArchiveClassList objectClasses,
                                      std::optional<std::string> accessGroup, ObjectCompletion completion) {
    auto self = shared_from_this();
    inMemoryCacheQueue_->async([self, key, objectClasses = std::move(objectClasses),
                                accessGroup = std::move(accessGroup), completion = std::move(completion)]() mutable {
        if (auto cached = self->inMemoryCache_.objectForKey(key)) {
            completion(std::move(*cached), std::nullopt);
            return;
        }
        // The generation is snapshotted while still on the cache queue. A key never written reads
        // 0, and operator[] adds that entry.
        const auto generation = self->generations_[key];
        self->getObjectFromKeychainForKey(key, std::move(objectClasses), std::move(accessGroup), generation,
                                          std::move(completion));
    });
}

void KeychainStorage::getObjectFromKeychainForKey(const std::string& key, platform::ArchiveClassList objectClasses,
                                                  std::optional<std::string> accessGroup, std::uint64_t generation,
                                                  ObjectCompletion completion) {
    auto self = shared_from_this();
    keychainQueue_->async([self, key, objectClasses = std::move(objectClasses), accessGroup = std::move(accessGroup),
                           generation, completion = std::move(completion)]() mutable {
        std::optional<platform::Error> error;
        // A missing item is not an error here; only other keychain failures set error.
        auto data =
            KeychainUtils::getItemWithQuery(*self->keychainRef(), self->keychainQueryWithKey(key, accessGroup), error);
        if (error) {
            completion(platform::Value(), std::move(error));
            return;
        }
        // A missing item answers null with no error and caches nothing, so every later read of
        // that key goes back to the keychain.
        if (!data) {
            completion(platform::Value(), std::nullopt);
            return;
        }
        platform::Value object;
        // Unarchiving accepts only the given classes. A failure thrown as ErrorException becomes
        // the completion's error; other exceptions are not caught here.
        try {
            object = platform::KeyedUnarchiver::unarchivedObjectOfClasses(objectClasses, *data);
        } catch (const platform::ErrorException& e) {
            completion(platform::Value(), e.error());
            return;
        }
        // The read hops back to the cache queue because inMemoryCache_ and generations_ may only
        // be touched there.
        self->inMemoryCacheQueue_->async(
            [self, key, generation, object = std::move(object), completion = std::move(completion)]() mutable {
                // A write or removal issued after this read began wins: the read's object is not cached.
                if (!object.isNull() && self->generations_[key] == generation)
                    self->inMemoryCache_.setObject(object, key);
                completion(std::move(object), std::nullopt);
            });
    });
}

// The order of steps matters: on the cache queue the generation is bumped and the cached copy
// dropped, then the keychain write runs, then the cache is filled back on the cache queue.
void KeychainStorage::setObject(platform::Value object, const std::string& key, std::optional<std::string> accessGroup,
                                ObjectCompletion completion) {
    auto self = shared_from_this();
    inMemoryCacheQueue_->async([self, object = std::move(object), key, accessGroup = std::move(accessGroup),
                                completion = std::move(completion)]() mutable {
        // The object is cached only once it is stored: until then a read misses the cache and goes to
        // the keychain queue, where it runs after this write and sees what the write left.
        const auto generation = self->bumpGeneration(key);
        // Dropping the old cached value makes a read issued from now on go to the keychain queue,
        // instead of answering with the value being replaced.
        self->inMemoryCache_.removeObjectForKey(key);
        self->keychainQueue_->async([self, object = std::move(object), key, accessGroup = std::move(accessGroup),
                                     generation, completion = std::move(completion)]() mutable {
            std::optional<platform::Error> error;
            try {
                // An archiving failure is caught the same way as a keychain failure, so both reach
                // the completion as its error.
                const auto data = platform::KeyedArchiver::archivedDataWithRootObject(object, true);
                KeychainUtils::setItem(*self->keychainRef(), data, self->keychainQueryWithKey(key, accessGroup), error);
            } catch (const platform::ErrorException& e) {
                error = e.error();
            }
            // On failure the key stays uncached, so the next read answers with whatever the
            // keychain still holds. This completion runs on the keychain queue.
            if (error) {
                completion(platform::Value(), std::move(error));
                return;
            }
            self->inMemoryCacheQueue_->async(
                [self, key, generation, object = std::move(object), completion = std::move(completion)]() mutable {
                    // A later write or removal of the key wins over this one in the cache.
                    if (!object.isNull() && self->generations_[key] == generation)
                        self->inMemoryCache_.setObject(object, key);
                    // On success the completion runs on the cache queue and hands back the written
                    // object.
                    completion(std::move(object), std::nullopt);
                });
        });
    });
}

// Bumping the generation stops any read or write already in flight for this key from caching its
// object after the removal.
void KeychainStorage::removeObjectForKey(const std::string& key, std::optional<std::string> accessGroup,
                                         RemoveCompletion completion) {
    auto self = shared_from_this();
    inMemoryCacheQueue_->async(
        [self, key, accessGroup = std::move(accessGroup), completion = std::move(completion)]() mutable {
            self->bumpGeneration(key);
            self->inMemoryCache_.removeObjectForKey(key);
            self->keychainQueue_->async(
                [self, key, accessGroup = std::move(accessGroup), completion = std::move(completion)]() mutable {
                    std::optional<platform::Error> error;
                    KeychainUtils::removeItemWithQuery(*self->keychainRef(),
                                                       self->keychainQueryWithKey(key, accessGroup), error);
                    // The completion runs on the keychain queue. It gets no error when the item
                    // was already absent.
                    completion(std::move(error));
                });
        });
}

// The isCurrent check is needed because a sync onto the queue the caller is already on would never
// return. Generations are left unchanged, so a read or write already in flight can still cache its
// object after the reset.
void KeychainStorage::resetInMemoryCache() {
    if (inMemoryCacheQueue_->isCurrent()) {
        inMemoryCache_.removeAllObjects();
        return;
    }
    inMemoryCacheQueue_->sync([this] { inMemoryCache_.removeAllObjects(); });
}

}  // namespace brisko::core
