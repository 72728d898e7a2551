// wlroots accessibility: trust is an answering compositor that serves foreign-toplevel management.
#include "platform/desktop/wlroots/WlrootsAccessibility.hpp"

#include "platform/desktop/wayland/WaylandConnection.hpp"
#include "platform/desktop/wlroots/WlrootsWorkspace.hpp"

namespace brisko::platform {

namespace {
constexpr std::string_view kNoCompositorReason =
    "No Wayland compositor answers, so the frontmost window's title cannot be read.";
constexpr std::string_view kNoForeignToplevelsReason =
    "The Wayland compositor does not offer foreign-toplevel management (zwlr_foreign_toplevel_manager_v1), "
    "so the frontmost window's title cannot be read.";
constexpr std::string_view kUnservedReason =
    "The Wayland compositor stopped sending the app its windows (a window title too long for it to send does "
    "this), so the frontmost window's title cannot be read; the app keeps trying.";
}  // namespace

WlrootsAccessibility::WlrootsAccessibility(std::shared_ptr<WaylandConnection> connection,
                                           std::shared_ptr<WlrootsWorkspace> workspace)
    : connection_(connection ? std::move(connection) : WaylandConnection::shared()), workspace_(std::move(workspace)) {}

std::string WlrootsAccessibility::untrustedReason() {
    const auto offers = connection_->offers();
    if (!offers.connected) return std::string(kNoCompositorReason);
    if (!offers.foreignToplevels) return std::string(kNoForeignToplevelsReason);
    if (connection_->unserved()) return std::string(kUnservedReason);
    return {};
}

std::optional<std::string> WlrootsAccessibility::focusedWindowTitle(std::int64_t pid) {
    if (pid != 0) return std::nullopt;
    auto toplevel = workspace_ ? workspace_->takeReportedToplevel() : std::nullopt;
    if (!toplevel) toplevel = connection_->activeToplevel();
    if (!toplevel || toplevel->title.empty()) return std::nullopt;
    return toplevel->title;
}

}  // namespace brisko::platform
