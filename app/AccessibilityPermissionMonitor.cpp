// The permission monitor's states, prompts and poll.
#include "app/AccessibilityPermissionMonitor.hpp"

#include "app/AppServices.hpp"
#include "platform/base/Log.hpp"
#include "platform/base/Text.hpp"
#include "platform/desktop/Accessibility.hpp"
#include "platform/desktop/Workspace.hpp"
#include "platform/net/URL.hpp"

namespace brisko::app {

namespace {
// The %@ placeholders are filled in order from the braced list at each call; kChangedLog takes the
// old trust, then the new.
constexpr const char* kInitialLog = "[Accessibility] trusted=%@ (initial)";
constexpr const char* kChangedLog = "[Accessibility] trusted changed: %@ -> %@";
constexpr const char* kPromptShownLog = "[Accessibility] prompt shown (origin=%@)";
constexpr const char* kPromptSkippedLog = "[Accessibility] prompt skipped (state=%@)";
constexpr const char* kBadSettingsURLLog = "[Accessibility] failed to build System Settings URL";
constexpr const char* kOpenedSettingsLog = "[Accessibility] opened System Settings (success=%@)";
constexpr const char* kNoSettingsPageLog = "[Accessibility] no settings page governs this here: %@";
constexpr const char* kOriginToggle = "toggle";
constexpr const char* kOriginExplicit = "explicit";

const char* yesNo(bool b) {
    return b ? "YES" : "NO";
}
}  // namespace

std::string_view caseName(AccessibilityPermissionState state) {
    switch (state) {
    case AccessibilityPermissionState::trusted:
        return "trusted";
    case AccessibilityPermissionState::untrustedNotRequested:
        return "untrustedNotRequested";
    case AccessibilityPermissionState::untrustedRequested:
        return "untrustedRequested";
    }
    // Reached only for a value outside the three enumerators, which the switch does not cover.
    return "trusted";
}

// Returns the monitor built with the process services, so every caller shares its state,
// subscribers and prompt flag.
std::shared_ptr<AccessibilityPermissionMonitor> AccessibilityPermissionMonitor::shared() {
    return processServices().permission;
}

std::shared_ptr<AccessibilityPermissionMonitor> AccessibilityPermissionMonitor::makeForDesktop() {
    auto monitor = make(desktopOperations());
    platform::logLine(
        platform::format(kInitialLog, {yesNo(monitor->state() == AccessibilityPermissionState::trusted)}));
    return monitor;
}

AccessibilityPermissionMonitor::Operations AccessibilityPermissionMonitor::desktopOperations() {
    // grantHandler is chosen once, when these operations are built; if canGrantTrust is false
    // then, the explicit request shows the trust prompt for the monitor's whole life. The cleared
    // settingsAddress makes openSystemSettings only log the reason.
    return Operations{
        .isTrustedProvider = [] { return platform::Accessibility::shared()->isProcessTrusted(); },
        .promptHandler = [] { platform::Accessibility::shared()->promptForTrust(); },
        .settingsOpener = [](std::string_view url) { return platform::Workspace::shared()->openURL(url); },
        // No settings page decides it here: the session does (an X11 display with a window manager
        // that publishes the active window, a GNOME Shell with the app's extension on).
        .settingsAddress = std::nullopt,
        .untrustedReason = [] { return platform::Accessibility::shared()->untrustedReason(); },
        .grantHandler = platform::Accessibility::shared()->canGrantTrust()
                            ? std::function<void()>([] { platform::Accessibility::shared()->grantTrust(); })
                            : nullptr,
        .seesWindows = [] { return platform::Accessibility::shared()->seesWindows(); },
    };
}

std::shared_ptr<AccessibilityPermissionMonitor> AccessibilityPermissionMonitor::make(Operations operations) {
    // Built with new because the constructor is private, which std::make_shared cannot reach.
    return std::shared_ptr<AccessibilityPermissionMonitor>(new AccessibilityPermissionMonitor(std::move(operations)));
}

AccessibilityPermissionMonitor::AccessibilityPermissionMonitor(Operations operations)
    : ops_(std::move(operations)), subscribers_(std::make_shared<std::vector<std::pair<std::uint64_t, Subscriber>>>()) {
    // The initial state is never untrustedRequested, since nothing has been prompted yet in this
    // launch.
    state_ = ops_.isTrustedProvider() ? AccessibilityPermissionState::trusted
                                      : AccessibilityPermissionState::untrustedNotRequested;
}

AccessibilityPermissionMonitor::Subscription AccessibilityPermissionMonitor::subscribe(Subscriber subscriber) {
    // Ids start at 1 and only grow, so erasing one subscription's id never removes another
    // subscriber.
    const auto id = nextSubscriber_++;
    subscribers_->emplace_back(id, std::move(subscriber));
    std::weak_ptr<std::vector<std::pair<std::uint64_t, Subscriber>>> weak = subscribers_;
    // The handle owns no object; only its deleter matters, and it runs when the last copy is
    // dropped. It holds the list weakly, so dropping a subscription after the monitor is gone does
    // nothing.
    return std::shared_ptr<void>(nullptr, [weak, id](void*) {
        if (auto list = weak.lock()) std::erase_if(*list, [id](const auto& s) { return s.first == id; });
    });
}

void AccessibilityPermissionMonitor::assign(AccessibilityPermissionState state) {
    state_ = state;
    auto snapshot = *subscribers_;  // a subscriber may unsubscribe while being told
    // Iterates the copy: a subscriber added during delivery is not told of this assignment, and
    // one removed during it still is.
    for (auto& [id, subscriber] : snapshot) subscriber(state);
}

bool AccessibilityPermissionMonitor::refresh() {
    // Only the trust flag is compared for the log, so a move from not requested to requested logs
    // nothing; assign below still notifies every subscriber on each call.
    const bool wasTrusted = state_ == AccessibilityPermissionState::trusted;
    const bool trusted = ops_.isTrustedProvider();
    if (trusted != wasTrusted) platform::logLine(platform::format(kChangedLog, {yesNo(wasTrusted), yesNo(trusted)}));
    // For an untrusted process the prompt flag picks the case: untrustedRequested once showPrompt
    // has run in this launch, else untrustedNotRequested.
    assign(trusted ? AccessibilityPermissionState::trusted
                   : (hasPromptedThisLaunch_ ? AccessibilityPermissionState::untrustedRequested
                                             : AccessibilityPermissionState::untrustedNotRequested));
    return trusted;
}

void AccessibilityPermissionMonitor::showPrompt(std::string_view origin, const std::function<void()>& prompt) {
    // Set before the prompt runs, so a refresh reached during the prompt already reports
    // untrustedRequested.
    hasPromptedThisLaunch_ = true;
    platform::logLine(platform::format(kPromptShownLog, {origin}));
    prompt();
    // Assigned without reading trust again, even if the prompt granted it; the next refresh or
    // poll tick brings the state up to date.
    assign(AccessibilityPermissionState::untrustedRequested);
}

void AccessibilityPermissionMonitor::requestIfNeeded() {
    // refresh runs first, so subscribers see the current trust even when no prompt follows; the
    // prompt is shown at most once per launch.
    if (!refresh() && !hasPromptedThisLaunch_) {
        showPrompt(kOriginToggle, ops_.promptHandler);
        return;
    }
    platform::logLine(platform::format(kPromptSkippedLog, {caseName(state_)}));
}

void AccessibilityPermissionMonitor::requestExplicitly() {
    // Unlike requestIfNeeded, this prompts even after an earlier prompt, and prefers the grant
    // handler where there is one.
    if (!refresh()) showPrompt(kOriginExplicit, ops_.grantHandler ? ops_.grantHandler : ops_.promptHandler);
    // The second refresh picks up a grant that took effect during the handler; the settings are
    // opened only if the process is still untrusted.
    if (!refresh()) openSystemSettings();
}

void AccessibilityPermissionMonitor::openSystemSettings() {
    // With desktopOperations this branch is always taken; the log carries the backend's reason,
    // empty when unknown.
    if (!ops_.settingsAddress) {
        // Nothing to open: an address of another system's settings cannot exist here.
        platform::logLine(platform::format(kNoSettingsPageLog, {untrustedReason()}));
        return;
    }
    auto url = platform::URL::parse(*ops_.settingsAddress);
    if (!url) {
        platform::logLine(kBadSettingsURLLog);
        return;
    }
    // The parsed URL's absolute string is passed on rather than the raw address; the opener's
    // result is only logged.
    const bool opened = ops_.settingsOpener(url->absoluteString());
    platform::logLine(platform::format(kOpenedSettingsLog, {yesNo(opened)}));
}

void AccessibilityPermissionMonitor::pollTick() {
    // Each tick re-reads trust and notifies every subscriber, whether or not anything changed.
    refresh();
}

}  // namespace brisko::app
