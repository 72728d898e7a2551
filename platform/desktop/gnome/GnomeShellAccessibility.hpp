// Accessibility on GNOME Shell (Wayland): trusted while Brisko Desktop's shell extension answers; the
// user's explicit request turns the extension on where the shell allows it, the trust prompt only
// says why it is needed; the focused window's title comes from the extension.
#pragma once

#include <memory>

#include "platform/desktop/Accessibility.hpp"
#include "platform/desktop/gnome/GnomeShellExtension.hpp"

namespace brisko::platform {

class GnomeShellAccessibility : public Accessibility {
public:
    explicit GnomeShellAccessibility(std::shared_ptr<GnomeShellExtension> extension);

    bool isProcessTrusted() override;
    // True: the extension can be turned on from the app.
    bool canGrantTrust() override;
    // Turns the extension on (the user's 許可する); logs why when that cannot be done. The trust
    // prompt of the recording switch leaves an extension the user turned off as it is.
    bool grantTrust() override;
    std::string untrustedReason() override;
    std::optional<std::string> focusedWindowTitle(std::int64_t pid) override;

private:
    std::shared_ptr<GnomeShellExtension> extension_;
};

}  // namespace brisko::platform
