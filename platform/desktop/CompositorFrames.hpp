// Whether the Wayland compositor draws the frames (title bar, borders) of a client's windows itself.
#pragma once

#include <chrono>

namespace brisko::platform {

// Asks the compositor of WAYLAND_DISPLAY, on a connection of its own, as Qt's Wayland platform leaves
// it to decide: a toplevel that is never shown, with a decoration object whose mode the client does not
// set; true when the compositor answers that it draws the frame (server-side). False when it leaves the
// frame to the client, offers no decoration protocol, cannot be reached, or does not answer within
// `bound`.
bool compositorDrawsWindowFrames(std::chrono::milliseconds bound);

}  // namespace brisko::platform
