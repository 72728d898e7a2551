// Display name and photo URL changes, committed once.
#include "auth/UserProfileChangeRequest.hpp"

#include "auth/Auth.hpp"
#include "auth/AuthLog.hpp"
#include "auth/AuthTasks.hpp"
#include "auth/User.hpp"
#include "auth/UserProfileUpdate.hpp"
#include "auth/backend/AuthErrorUtils.hpp"
#include "auth/backend/SetAccountInfoRequest.hpp"

namespace brisko::auth {

// The constructor is private and both setters call shared_from_this, so a request must be owned by
// a shared_ptr before either setter runs; make creates it that way.
std::shared_ptr<UserProfileChangeRequest> UserProfileChangeRequest::make(std::shared_ptr<User> user) {
    return std::shared_ptr<UserProfileChangeRequest>(new UserProfileChangeRequest(std::move(user)));
}

// Reads lock on the calling thread and see only the writes whose queued items have already run on
// the work queue.
std::optional<std::string> UserProfileChangeRequest::displayName() const {
    std::lock_guard lock(mutex_);
    return pending_.displayName;
}

std::optional<platform::URL> UserProfileChangeRequest::photoURL() const {
    std::lock_guard lock(mutex_);
    return pending_.photoURL;
}

// The write is queued, not applied here, so it lands in order ahead of any later commit's consume
// on the same queue; the item holds self, which keeps the request alive until it runs.
void UserProfileChangeRequest::setDisplayName(std::optional<std::string> displayName) {
    auto self = shared_from_this();
    Auth::authGlobalWorkQueue()->async([self, displayName = std::move(displayName)]() mutable {
        std::lock_guard lock(self->mutex_);
        // Once the request is consumed, a late write is logged and dropped, and it is never sent.
        if (self->pending_.consumed) {
            authLog(kLogLevelWarning, kLogCodeToken, kSetDisplayNameAfterCommitMessage);
            return;
        }
        // The flag tells "set to nothing" apart from "never touched": setDisplayName(std::nullopt)
        // sets the flag with an empty value, and commit turns that into a delete of the attribute
        // at the service.
        self->pending_.displayNameWasSet = true;
        self->pending_.displayName = std::move(displayName);
    });
}

void UserProfileChangeRequest::setPhotoURL(std::optional<platform::URL> photoURL) {
    auto self = shared_from_this();
    Auth::authGlobalWorkQueue()->async([self, photoURL = std::move(photoURL)]() mutable {
        std::lock_guard lock(self->mutex_);
        if (self->pending_.consumed) {
            authLog(kLogLevelWarning, kLogCodeToken, kSetPhotoURLAfterCommitMessage);
            return;
        }
        self->pending_.photoURLWasSet = true;
        self->pending_.photoURL = std::move(photoURL);
    });
}

// The values are copied out and consumed is set inside one locked section, so of two racing
// commits only one gets the values and the other throws internalError.
UserProfileChangeRequest::Pending UserProfileChangeRequest::consume() {
    std::lock_guard lock(mutex_);
    if (pending_.consumed) {
        throw platform::ErrorException(
            AuthErrorUtils::describedError(AuthErrorCode::internalError, kCommitTwiceMessage));
    }
    pending_.consumed = true;
    return pending_;
}

// The method is static and takes self by value, so the coroutine frame keeps the request alive
// across its awaits.
platform::Task<void> UserProfileChangeRequest::commit(std::shared_ptr<UserProfileChangeRequest> self) {
    // Every value written before the commit is in place: the writes and this look are items of the work
    // queue, in call order.
    const auto pending = co_await onWorkQueue([&self] { return self->consume(); });
    // When nothing was set, no request is sent and no place in the user's line is taken; the
    // request still counts as committed, so a second commit throws.
    if (!pending.displayNameWasSet && !pending.photoURLWasSet) co_return;
    auto change = [](std::shared_ptr<User> user, Pending pending) -> platform::Task<void> {
        co_await user->userProfileUpdate()->executeUserUpdateWithChanges(
            user, [pending](const GetAccountInfoResponse::User&, SetAccountInfoRequest& request) {
                // A value set to nothing is deleted at the service; a field left out would keep it.
                auto deleteAttribute = [&request](std::string_view attribute) {
                    // deleteAttributes is created on first use, so a request that deletes nothing
                    // leaves it unset.
                    if (!request.deleteAttributes) request.deleteAttributes.emplace();
                    request.deleteAttributes->emplace_back(attribute);
                };
                // Example: photo set to nothing and name set to "Ann" gives an empty
                // request.photoURL, deleteAttributes holding only the photo attribute, and
                // request.displayName "Ann".
                if (pending.photoURLWasSet) {
                    request.photoURL = pending.photoURL;
                    if (!pending.photoURL) deleteAttribute(kDeleteAttributePhotoURL);
                }
                if (pending.displayNameWasSet) {
                    request.displayName = pending.displayName;
                    if (!pending.displayName) deleteAttribute(kDeleteAttributeDisplayName);
                }
            });
        // The local copies change only after the service call returned without throwing, so a
        // failed call leaves them as they were.
        if (pending.displayNameWasSet) user->setDisplayName(pending.displayName);
        if (pending.photoURLWasSet) user->setPhotoURL(pending.photoURL);
        throwIfError(user->updateKeychain());
    };
    // The update is only built here; inTurn runs it once every earlier place in the user's line is
    // given up, so this commit follows earlier account operations.
    co_await self->user_->userProfileUpdate()->inTurn(change(self->user_, pending));
}

platform::Task<void> UserProfileChangeRequest::commitChanges() {
    return commit(shared_from_this());
}

void UserProfileChangeRequest::commitChanges(Callback completion) {
    startOperation(commitChanges(), std::move(completion), "commitChanges()");
}

}  // namespace brisko::auth
