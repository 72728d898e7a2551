// Reads the extension's description of the focused window.
#include "platform/desktop/gnome/GnomeShellWindow.hpp"

#include <algorithm>

#include "platform/base/Text.hpp"

namespace brisko::platform {

namespace {

// As much of a window's text as X11 reads of a property (64 KiB); a cut code point is replaced.
constexpr std::size_t kMaxTextBytes = 65536;

std::optional<std::string> text(const QVariantMap& map, const char* key) {
    auto it = map.constFind(QString::fromLatin1(key));
    if (it == map.constEnd()) return std::nullopt;
    std::string value = it->toString().toStdString();
    if (value.size() > kMaxTextBytes) {
        // The cut falls inside a code point when the first byte left out continues one.
        std::size_t end = kMaxTextBytes;
        while (end > 0 && (static_cast<unsigned char>(value[end]) & 0xC0) == 0x80) --end;
        value.resize(end);
        if (end < kMaxTextBytes) value += "\xEF\xBF\xBD";
    }
    value = sanitizeUTF8(value);
    if (value.empty()) return std::nullopt;
    return value;
}

}  // namespace

GnomeShellExtension::Window gnomeShellWindowFrom(const QVariantMap& description) {
    GnomeShellExtension::Window window;
    window.wmClass = text(description, "wmClass");
    window.wmClassInstance = text(description, "wmClassInstance");
    window.title = text(description, "title");
    window.pid = std::max<qlonglong>(0, description.value(QStringLiteral("pid")).toLongLong());
    return window;
}

}  // namespace brisko::platform
