// The memory keychain: the shared item rules behind one lock, with injected failures.
#include "platform/storage/InMemoryKeychain.hpp"

#include "platform/base/Clock.hpp"

namespace brisko::platform {

// Each operation calls this while holding mutex_, so the count and the queue change together.
// Every call is counted, failed or not. Injected statuses are served oldest first, so a call that
// finds one answers it and leaves the items untouched.
std::optional<OSStatus> InMemoryKeychain::takeFailure(Operation operation) {
    ++calls_[operation];
    auto& queue = failures_[operation];
    if (queue.empty()) return std::nullopt;
    OSStatus status = queue.front();
    queue.erase(queue.begin());
    return status;
}

OSStatus InMemoryKeychain::copyMatching(const KeychainQuery& query, std::vector<KeychainItem>& items) {
    std::lock_guard lock(mutex_);
    // The output is cleared before a failure is taken, so a caller never sees results left over
    // from an earlier call when the status is injected.
    items.clear();
    if (auto f = takeFailure(Operation::copyMatching)) return *f;
    return list_.copyMatching(query, items);
}

OSStatus InMemoryKeychain::add(const KeychainItem& item) {
    std::lock_guard lock(mutex_);
    if (auto f = takeFailure(Operation::add)) return *f;
    return list_.add(item, now());
}

OSStatus InMemoryKeychain::update(const KeychainQuery& query, const KeychainItemChanges& changes) {
    std::lock_guard lock(mutex_);
    if (auto f = takeFailure(Operation::update)) return *f;
    return list_.update(query, changes, now());
}

OSStatus InMemoryKeychain::deleteItems(const KeychainQuery& query) {
    std::lock_guard lock(mutex_);
    if (auto f = takeFailure(Operation::deleteItems)) return *f;
    return list_.deleteItems(query, now());
}

OSStatus InMemoryKeychain::beginMoveOut(KeychainMove& move) {
    std::lock_guard lock(mutex_);
    // The move is reset before a failure is taken, so an injected failure hands back an empty move
    // rather than whatever the caller passed in.
    move = {};
    if (auto f = takeFailure(Operation::beginMoveOut)) return *f;
    list_.beginMoveOut(move);
    return errSecSuccess;
}

OSStatus InMemoryKeychain::endMoveOut(const KeychainMove& move) {
    std::lock_guard lock(mutex_);
    if (auto f = takeFailure(Operation::endMoveOut)) return *f;
    list_.endMoveOut(move);
    return errSecSuccess;
}

void InMemoryKeychain::failNext(Operation operation, OSStatus status, int times) {
    std::lock_guard lock(mutex_);
    // A `times` of zero or less queues nothing. New statuses go behind the queued ones:
    // failNext(add, errSecIO, 2) then failNext(add, errSecParam) makes the next three adds answer
    // errSecIO, errSecIO, errSecParam.
    for (int i = 0; i < times; ++i) failures_[operation].push_back(status);
}

int InMemoryKeychain::callCount(Operation operation) const {
    std::lock_guard lock(mutex_);
    auto it = calls_.find(operation);
    return it == calls_.end() ? 0 : it->second;
}

std::vector<KeychainItem> InMemoryKeychain::allItems() const {
    std::lock_guard lock(mutex_);
    // Returns a copy taken under the lock, so the caller can read it while other threads keep
    // calling.
    return list_.items;
}

std::vector<KeychainItem> InMemoryKeychain::movingKeys() const {
    std::lock_guard lock(mutex_);
    return list_.moving;
}

void InMemoryKeychain::removeAll() {
    std::lock_guard lock(mutex_);
    // Only the items go; the moving-key journal, queued failures and call counts stay.
    list_.items.clear();
}

}  // namespace brisko::platform
