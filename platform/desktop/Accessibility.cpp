// The shared accessibility service; untrusted until the app installs a display-backed one.
#include "platform/desktop/Accessibility.hpp"

#include "platform/base/Log.hpp"
#include "platform/base/ServiceSlot.hpp"

namespace brisko::platform {

namespace {

// The fallback service: never trusted, reads no titles and sees no windows. The ServiceSlot below
// names it as its second type, and untrusted() builds one for a caller's own reason.
class UnavailableAccessibility : public Accessibility {
public:
    explicit UnavailableAccessibility(std::string reason = "No desktop backend reads window titles in this process.")
        : reason_(std::move(reason)) {}
    std::string untrustedReason() override { return reason_; }
    std::optional<std::string> focusedWindowTitle(std::int64_t) override { return std::nullopt; }
    bool seesWindows() override { return false; }

private:
    std::string reason_;
};

using Slot = ServiceSlot<Accessibility, UnavailableAccessibility>;

}  // namespace

std::shared_ptr<Accessibility> Accessibility::shared() {
    return Slot::get();
}

std::shared_ptr<Accessibility> Accessibility::untrusted(std::string reason) {
    return std::make_shared<UnavailableAccessibility>(std::move(reason));
}

bool Accessibility::isProcessTrusted() {
    // Trust comes only from the reason, so a subclass that answers untrustedReason gets this,
    // promptForTrust and grantTrust for free.
    return untrustedReason().empty();
}

bool Accessibility::promptForTrust() {
    // The reason is read once, so the logged text and the returned trust come from the same
    // answer.
    std::string reason = untrustedReason();
    if (!reason.empty()) log(LogLevel::warning, "platform", "[Accessibility] " + reason);
    return reason.empty();
}

// Default for services backed by a display; the unavailable service answers false.
bool Accessibility::seesWindows() {
    return true;
}

bool Accessibility::canGrantTrust() {
    return false;
}

bool Accessibility::grantTrust() {
    // By default the app cannot grant trust itself (canGrantTrust is false), so the request falls
    // back to the prompt, which only logs.
    return promptForTrust();
}

void Accessibility::setShared(std::shared_ptr<Accessibility> accessibility) {
    Slot::set(std::move(accessibility));
}

}  // namespace brisko::platform
