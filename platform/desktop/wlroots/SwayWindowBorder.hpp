// What sway says of a shown window's frame, read through its IPC socket.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace brisko::platform {

// The border sway gives the shown window of process `pid` whose app_id is `appID` ("normal", "pixel",
// "none", or "csd" where sway leaves the frame to the window itself), as its tree reads through the socket
// named in SWAYSOCK. Nothing outside a sway session, where sway does not answer within `bound` or answers
// in a way that is not its tree, or where no such window is shown (yet): sway puts a window in its tree
// when it maps it, and applies its `for_window` rules then.
std::optional<std::string> swayWindowBorder(std::string_view appID, pid_t pid, std::chrono::milliseconds bound);

}  // namespace brisko::platform
