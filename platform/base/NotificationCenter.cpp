// Notification centres: observers filtered by name and object, delivered on their queue.
#include "platform/base/NotificationCenter.hpp"

#include <algorithm>

namespace brisko::platform {

// The centre is built on the first call (a function-local static, so concurrent first calls still
// make just one) and is never deleted, so it stays usable while other statics are torn down at
// exit.
NotificationCenter& NotificationCenter::defaultCenter() {
    static auto* c = new NotificationCenter;
    return *c;
}

// A centre of its own, separate from defaultCenter: observers added here never see notifications
// posted to the default centre, and the reverse.
NotificationCenter& NotificationCenter::workspaceCenter() {
    static auto* c = new NotificationCenter;
    return *c;
}

// Tokens come from next_ under the lock, so each is unique. The observer and its alive flag are
// held by shared pointers because deliveries queued by post keep their own copies, which can
// outlive this entry.
NotificationCenter::Token NotificationCenter::addObserver(std::optional<std::string> name, const void* object,
                                                          std::shared_ptr<DispatchQueue> queue, Observer observer) {
    std::lock_guard lock(mutex_);
    Token t = next_++;
    entries_.push_back(Entry{t, std::move(name), object, std::move(queue),
                             std::make_shared<Observer>(std::move(observer)),
                             std::make_shared<std::atomic<bool>>(true)});
    return t;
}

void NotificationCenter::removeObserver(Token token) {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.token == token; });
    // An unknown token, or one already removed, is ignored.
    if (it == entries_.end()) return;
    // A delivery already queued for this observer is dropped.
    it->alive->store(false);
    entries_.erase(it);
}

void NotificationCenter::post(const Notification& n) {
    // Matches are copied under the lock; the copies share the observer and alive flag, so a
    // removal made after this snapshot still stops the call.
    std::vector<Entry> matching;
    {
        std::lock_guard lock(mutex_);
        for (auto& e : entries_) {
            if (e.matches(n.name, n.object.get())) matching.push_back(e);
        }
    }
    // Observers run outside the lock so they may add or remove observers and post again.
    for (auto& e : matching) {
        // With no queue, or when post already runs on the observer's queue, the observer is called
        // before post returns; otherwise a copy of the notification is sent to the queue.
        if (!e.queue || e.queue->isCurrent()) {
            if (e.alive->load()) (*e.observer)(n);
        } else {
            e.queue->async([obs = e.observer, alive = e.alive, n]() {
                if (alive->load()) (*obs)(n);
            });
        }
    }
}

// Uses the same matching test as post.
bool NotificationCenter::hasObservers(std::string_view name, const void* object) {
    std::lock_guard lock(mutex_);
    return std::any_of(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.matches(name, object); });
}

void NotificationCenter::post(std::string name, std::shared_ptr<const void> object, Dictionary userInfo) {
    post(Notification{std::move(name), std::move(object), std::move(userInfo)});
}

}  // namespace brisko::platform
