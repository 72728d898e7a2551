// Accessibility on wlroots compositors: trusted while the compositor offers and serves foreign-toplevel
// management; the focused window's title is the activated toplevel's title.
#pragma once

#include <memory>

#include "platform/desktop/Accessibility.hpp"

namespace brisko::platform {

class WaylandConnection;
class WlrootsWorkspace;

class WlrootsAccessibility : public Accessibility {
public:
    // With no connection given, uses the shared one. With the workspace the app samples through, a
    // title request right after it reported an application gives that same toplevel's title.
    explicit WlrootsAccessibility(std::shared_ptr<WaylandConnection> connection = nullptr,
                                  std::shared_ptr<WlrootsWorkspace> workspace = nullptr);

    std::string untrustedReason() override;
    // The title of the toplevel the workspace reported last (once), else of the activated toplevel; the
    // process id must be 0, as the workspace reports it here.
    std::optional<std::string> focusedWindowTitle(std::int64_t pid) override;

private:
    std::shared_ptr<WaylandConnection> connection_;
    std::shared_ptr<WlrootsWorkspace> workspace_;
};

}  // namespace brisko::platform
