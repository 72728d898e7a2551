// Chooses the desktop backend of this session and installs its workspace, accessibility and
// idle-time services as the shared ones.
#pragma once

#include <future>
#include <optional>
#include <string>
#include <string_view>

#include "platform/desktop/DesktopBackendChoice.hpp"

namespace brisko::platform {

// Call before the QApplication is made: in a Wayland session lets Qt run the app as a native
// Wayland client (falling back to X11 where Qt's Wayland platform is missing or fails), unless the
// user chose a platform (QT_QPA_PLATFORM). Where Qt runs on a compositor that draws the windows' frames
// itself, tells Qt not to offer frames of its own (QT_WAYLAND_DISABLE_WINDOWDECORATION, unless the user
// set it), which keeps Qt from loading a GL stack for widgets drawn in shared memory; asks the
// compositor first, as the window of `appID` (the app_id Qt gives the app's windows: the desktop file name
// it sets), waiting at most two seconds.
void prepareDesktopSession(std::string_view appID);

// Call once the app's first window has been shown: takes back what prepareDesktopSession() set for Qt's
// windows, so that programs the app starts choose for themselves.
void forgetQtWindowSettings();

// Call once the app's first window has been shown. In a sway session where prepareDesktopSession() chose
// who frames the windows, reads (off the main thread, for at most ten seconds, until sway maps the window)
// the border sway gave it: sway applies a user's for_window rules only to a shown window, never to the
// question asked before. A rule that leaves the frame to the app ("csd") is kept for the next start, which
// then lets Qt draw the frame; any other border forgets it. Answers the border read, or nothing.
std::future<std::optional<std::string>> learnShownWindowFrames();

// Call once at start-up, after the QApplication is made and before sampling: X11, wlroots, KWin, GNOME
// Shell or (in a session no backend sees into) services that are untrusted with the reason; waits at
// most a moment (two seconds) for the Wayland compositor and the session bus, asked at once. The KWin
// script is unloaded when the application quits. Returns the choice made.
DesktopBackendChoice installDesktopServices();

}  // namespace brisko::platform
