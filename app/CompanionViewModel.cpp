// The view model and the window's account tasks.
#include "app/CompanionViewModel.hpp"

#include <QPointer>

#include "app/account/AuthService.hpp"
#include "app/recording/ActivityTrackingService.hpp"
#include "platform/base/Dispatch.hpp"
#include "platform/base/Log.hpp"
#include "platform/base/Text.hpp"

namespace brisko::app {

namespace {
// Both log formats are filled with the error's domain for %@ and its numeric code for %ld, so each
// failure is logged as "domain#code".
constexpr const char* kSignInFailedLog = "[Companion] ログイン失敗: %@#%ld";
constexpr const char* kSignOutFailedLog = "[Companion] ログアウト失敗: %@#%ld";
}  // namespace

// A post that reaches this view model's own observer changes nothing, because
// handleRunningStateNotification returns when the value already equals isRunning_.
void postTrackingRunningState(bool running) {
    platform::NotificationCenter::defaultCenter().post(std::string(kTrackingRunningStateDidChange), nullptr,
                                                       {{std::string(kIsRunningKey), running}});
}

// Delegates to the full constructor with the process-wide recorder and account service.
CompanionViewModel::CompanionViewModel(std::shared_ptr<AccessibilityPermissionMonitor> permission)
    : CompanionViewModel(std::move(permission), ActivityTrackingService::shared(), AuthService::shared()) {}

CompanionViewModel::CompanionViewModel(std::shared_ptr<AccessibilityPermissionMonitor> permission,
                                       std::shared_ptr<ActivityTrackingService> trackingService,
                                       std::shared_ptr<AuthService> authService)
    : trackingService_(std::move(trackingService)), permission_(std::move(permission)),
      authService_(std::move(authService)) {
    // Reads the state once directly, so the window has a value before the first subscription
    // callback arrives.
    permissionState_ = permission_->state();

    // The QPointer becomes null when the view model is destroyed, so a block already queued on the
    // main queue does nothing after that.
    QPointer<CompanionViewModel> weak(this);
    permissionCancellable_ = permission_->subscribe([weak](AccessibilityPermissionState state) {
        // Hops to the main queue, because the view model is main-thread only.
        platform::DispatchQueue::main()->async([weak, state] {
            if (weak) weak->setPermissionState(state);
        });
    });
    // The slot holds one handler: the view model made last receives the identity changes.
    authService_->setOnAuthStateChange([weak](std::shared_ptr<IdentityUser> user) {
        // A null user means signed out; the user is moved into the block so the main-thread
        // handler receives the same pointer.
        platform::DispatchQueue::main()->async([weak, user = std::move(user)] {
            if (weak) weak->handleAuthStateChange(user);
        });
    });
    // The observer runs on the main queue and matches any sender, so posts from the tray and from
    // this view model both arrive here.
    auto& center = platform::NotificationCenter::defaultCenter();
    runningObserver_ = platform::ObserverRegistration(
        center, center.addObserver(std::string(kTrackingRunningStateDidChange), nullptr,
                                   platform::DispatchQueue::main(), [weak](const platform::Notification& note) {
                                       if (weak) weak->handleRunningStateNotification(note);
                                   }));
}

CompanionViewModel::~CompanionViewModel() = default;

void CompanionViewModel::setRunning(bool running) {
    // Writing the current value returns early, so duplicate writes emit no signal.
    if (running == isRunning_) return;
    isRunning_ = running;
    emit isRunningChanged(running);
}

// The state is stored even when equal, but the signal is sent only on a real change.
void CompanionViewModel::setPermissionState(AccessibilityPermissionState state) {
    const bool differs = state != permissionState_;
    permissionState_ = state;
    if (differs) emit permissionStateChanged(state);
}

// The flag is set before applying it, because applyRunningState reads isRunning_ to decide between
// start and stop.
void CompanionViewModel::setSwitchValue(bool value) {
    setRunning(value);
    applyRunningState();
}

// Turning the switch on asks for permission and then starts the recorder, and turning it off stops
// it; both paths then post the new state, e.g. {"isRunning": true}, so the tray follows.
void CompanionViewModel::applyRunningState() {
    if (isRunning_) {
        permission_->requestIfNeeded();
        trackingService_->start();
    } else {
        trackingService_->stop();
    }
    broadcastRunningState();
}

void CompanionViewModel::broadcastRunningState() {
    postTrackingRunningState(isRunning_);
}

// A missing key or a value that is not a boolean is ignored; this only updates the flag and emits,
// and never starts or stops the recorder itself, since the poster has already done that.
void CompanionViewModel::handleRunningStateNotification(const platform::Notification& note) {
    auto it = note.userInfo.find(kIsRunningKey);
    if (it == note.userInfo.end()) return;
    auto value = it->second.boolean();
    if (!value || *value == isRunning_) return;
    setRunning(*value);
}

void CompanionViewModel::handleAuthStateChange(std::shared_ptr<IdentityUser> user) {
    // A sign-out while recording clears the flag, stops the recorder and tells the tray; a sign-in
    // or a sign-out while idle only emits changed.
    if (!user && isRunning_) {
        setRunning(false);
        trackingService_->stop();
        broadcastRunningState();
    }
    emit changed();
}

platform::Task<void> signIn(std::shared_ptr<AuthService> authService, std::uint64_t presentingWindow) {
    // With no key window the task returns without touching the account service.
    if (presentingWindow == 0) co_return;
    std::optional<platform::Error> failure;
    // Any thrown error is converted to a platform::Error and only logged, so the caller's await
    // never throws.
    try {
        co_await authService->signIn(presentingWindow);
    } catch (...) {
        failure = platform::errorFromException(std::current_exception());
    }
    if (failure) platform::logLine(platform::format(kSignInFailedLog, {failure->domain(), failure->code()}));
}

platform::Task<void> signOut(std::shared_ptr<AuthService> authService,
                             std::shared_ptr<ActivityTrackingService> trackingService) {
    // Deliver the account's samples while its token still works; whatever cannot go is discarded
    // when the sign-out is reported.
    if (trackingService) co_await trackingService->upload();
    // Unpairing logs its own failures and does not throw, so the sign-out continues even when the
    // service cannot be reached.
    co_await authService->unregisterDesktopCompanion();
    try {
        authService->identity()->signOut();
    } catch (...) {
        // If the identity sign-out fails, the task returns before the Ezevar sign-out, so that
        // session stays.
        auto error = platform::errorFromException(std::current_exception());
        platform::logLine(platform::format(kSignOutFailedLog, {error.domain(), error.code()}));
        co_return;
    }
    // Ezevar is signed out only after the identity client's sign-out has succeeded.
    authService->ezevar()->signOut();
}

}  // namespace brisko::app
