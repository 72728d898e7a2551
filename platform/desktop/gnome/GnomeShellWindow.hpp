// The focused window as Brisko Desktop's GNOME Shell extension describes it: the a{sv} dictionary of
// its FocusedWindowChanged signal and of its reply to GetFocusedWindow.
#pragma once

#include <QVariantMap>

#include "platform/desktop/gnome/GnomeShellExtension.hpp"

namespace brisko::platform {

// The window the description tells. A text that is missing, not text or empty is none; a text longer
// than 64 KiB is cut there (a cut code point replaced); a pid that is missing or below 1 is 0.
GnomeShellExtension::Window gnomeShellWindowFrom(const QVariantMap& description);

}  // namespace brisko::platform
