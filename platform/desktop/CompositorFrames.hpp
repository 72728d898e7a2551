// Whether the Wayland compositor draws the frames (title bar, borders) of a client's windows itself.
#pragma once

#include <chrono>
#include <string_view>

namespace brisko::platform {

// Asks the compositor of WAYLAND_DISPLAY, on a connection of its own, as Qt's Wayland platform leaves
// it to decide: a toplevel with the app_id `appID` (the one Qt gives the app's windows) that is never
// shown, with a decoration object whose mode the client does not set; true when the compositor answers
// that it draws the frame (server-side). False when it leaves the frame to the client, offers no
// decoration protocol, cannot be reached, or does not answer within `bound`; false without asking where a
// launcher handed the app a connection (WAYLAND_SOCKET), which is left to Qt. A compositor that applies
// rules for an application only to a shown window (sway's for_window) answers without them.
bool compositorDrawsWindowFrames(std::string_view appID, std::chrono::milliseconds bound);

}  // namespace brisko::platform
