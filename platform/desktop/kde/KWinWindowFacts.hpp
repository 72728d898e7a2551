// The active window as our KWin script reports it: the facts its `Update` call carries, JSON text.
#pragma once

#include <QString>
#include <cstdint>
#include <optional>
#include <string>

namespace brisko::platform {

struct KWinWindow {
    std::string resourceClass;  // valid UTF-8, as every text here
    std::string resourceName;
    std::string caption;
    std::int64_t pid = 0;  // 0 when KWin names no process
    bool operator==(const KWinWindow&) const = default;
};

// The window the facts describe; none when they are no JSON object (the script sends null when no
// window is active). A member that is missing or of another kind reads as empty, a pid that is no
// process id as 0.
std::optional<KWinWindow> kwinWindowFromFacts(const QString& facts);

}  // namespace brisko::platform
