// Installs the GNOME Shell desktop services as the shared ones.
#include "platform/desktop/gnome/GnomeShellServices.hpp"

#include <chrono>

#include "platform/desktop/gnome/GnomeShellAccessibility.hpp"
#include "platform/desktop/gnome/GnomeShellWorkspace.hpp"
#include "platform/desktop/gnome/MutterIdleTime.hpp"

namespace brisko::platform {

namespace {
// How long the start-up lets the extension answer before the app reads whether it is trusted (a shell
// that has not answered by then is read as untrusted until it does).
constexpr std::chrono::milliseconds kFirstAnswerWait{500};
}  // namespace

void installGnomeShellServices() {
    // The workspace and accessibility share one view of the extension (one signal subscription).
    auto extension = std::make_shared<GnomeShellExtension>();
    extension->waitUntilSettled(kFirstAnswerWait);
    Workspace::setShared(std::make_shared<GnomeShellWorkspace>(extension));
    Accessibility::setShared(std::make_shared<GnomeShellAccessibility>(extension));
    IdleTime::setShared(std::make_shared<MutterIdleTime>());
}

}  // namespace brisko::platform
