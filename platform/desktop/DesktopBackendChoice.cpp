// The desktop backend choice.
#include "platform/desktop/DesktopBackendChoice.hpp"

#include <cstdlib>

#include "platform/base/Text.hpp"

namespace brisko::platform {

namespace {
// Used when a Wayland session's compositor does not answer and DISPLAY is unset, so not even
// XWayland is left.
constexpr std::string_view kNoDisplayReason =
    "No Wayland compositor answers and no X11 display is set, so the frontmost window cannot be seen.";
// Ends without a full stop so the XDG_CURRENT_DESKTOP value can be put in before the advice.
constexpr std::string_view kNoInterfaceReasonLead =
    "This Wayland compositor offers no way for applications to see the active window (neither "
    "foreign-toplevel management nor a desktop shell of KDE Plasma or GNOME), so the frontmost window "
    "cannot be seen";
// What the session lacks, named as such: the kind of desktop the user runs may well be the right one
// (cage is a wlroots compositor without the window list).
constexpr std::string_view kNoInterfaceAdvice =
    ". Recording needs a compositor that offers foreign-toplevel management (such as sway), or KDE Plasma, "
    "GNOME or an X11 session.";

// An unset variable and an empty one both give the empty string.
std::string envText(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::string(value) : std::string();
}
}  // namespace

std::string_view caseName(DesktopBackend backend) {
    switch (backend) {
    case DesktopBackend::x11:
        return "x11";
    case DesktopBackend::wlroots:
        return "wlroots";
    case DesktopBackend::kwin:
        return "kwin";
    case DesktopBackend::gnomeShell:
        return "gnomeShell";
    case DesktopBackend::none:
        return "none";
    }
    // Reached only for a value outside the enum's named cases.
    return "none";
}

// Each colon-separated entry is compared in ASCII lowercase: "ubuntu:GNOME" with "gnome" misses on
// "ubuntu", then matches "GNOME". An empty list matches only an empty name.
bool currentDesktopIs(std::string_view currentDesktop, std::string_view desktop) {
    const std::string wanted = asciiLowercase(desktop);
    while (true) {
        const auto colon = currentDesktop.find(':');
        if (asciiLowercase(currentDesktop.substr(0, colon)) == wanted) return true;
        if (colon == std::string_view::npos) return false;
        currentDesktop.remove_prefix(colon + 1);
    }
}

DesktopSessionFacts DesktopSessionFacts::fromEnvironment() {
    DesktopSessionFacts facts;
    // Either variable marks a Wayland session; whether a compositor actually answers is left to
    // offers.connected.
    facts.waylandSession = !envText("WAYLAND_DISPLAY").empty() || envText("XDG_SESSION_TYPE") == "wayland";
    facts.x11Display = !envText("DISPLAY").empty();
    facts.currentDesktop = envText("XDG_CURRENT_DESKTOP");
    return facts;
}

DesktopBackendChoice chooseDesktopBackend(const DesktopSessionFacts& facts) {
    // Outside Wayland, X11 is chosen without checking DISPLAY.
    if (!facts.waylandSession) return {DesktopBackend::x11, {}};
    if (!facts.offers.connected) {
        if (facts.x11Display) return {DesktopBackend::x11, {}};
        return {DesktopBackend::none, std::string(kNoDisplayReason)};
    }
    // Checked before the bus names, so a compositor offering foreign-toplevel management wins
    // whatever shells answer.
    if (facts.offers.foreignToplevels) return {DesktopBackend::wlroots, {}};
    // Exactly one shell answering decides; with both or neither, the desktop names break the tie,
    // e.g. neither answering and XDG_CURRENT_DESKTOP "KDE" gives kwin.
    if (facts.kwinAnswers != facts.gnomeShellAnswers)
        return {facts.kwinAnswers ? DesktopBackend::kwin : DesktopBackend::gnomeShell, {}};
    if (currentDesktopIs(facts.currentDesktop, "KDE")) return {DesktopBackend::kwin, {}};
    if (currentDesktopIs(facts.currentDesktop, "GNOME")) return {DesktopBackend::gnomeShell, {}};
    // Both shells answer and the names name neither: KWin's script, which needs nothing installed.
    if (facts.kwinAnswers) return {DesktopBackend::kwin, {}};
    std::string reason(kNoInterfaceReasonLead);
    // The variable's bytes come unchecked from the environment, so they pass through sanitizeUTF8
    // before joining text for the user.
    if (!facts.currentDesktop.empty()) reason += " (XDG_CURRENT_DESKTOP=" + sanitizeUTF8(facts.currentDesktop) + ")";
    reason += std::string(kNoInterfaceAdvice);
    return {DesktopBackend::none, std::move(reason)};
}

}  // namespace brisko::platform
