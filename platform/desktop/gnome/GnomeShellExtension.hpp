// Brisko Desktop's GNOME Shell extension as the app sees it: the focused window it tells the app on
// the session bus, whether it answers, why not, and turning it on. Nothing here waits for the shell:
// the latest state is kept from the extension's signal and from asynchronous calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace brisko::platform {

class GnomeShellExtension {
public:
    // The extension's uuid (its folder under gnome-shell/extensions/) and what it serves.
    static constexpr std::string_view kUUID = "brisko-desktop@brisko.example";
    // The app's bus name: the extension serves the focused window only to its owner.
    static constexpr std::string_view kAppBusName = "com.brisko.desktop";
    static constexpr std::string_view kObjectPath = "/com/brisko/desktop/FocusedWindow";
    static constexpr std::string_view kInterface = "com.brisko.desktop.FocusedWindow";

    struct Options {
        // The extension to speak to (tests name one that is not installed).
        std::string uuid = std::string(kUUID);
        // How long a call to the shell may stay unanswered before it counts as failed (no caller
        // waits for it).
        std::chrono::milliseconds callTimeout{5000};
    };

    // The focused window as the shell describes it; a field is none when the window does not say.
    struct Window {
        std::optional<std::string> wmClass;          // the Wayland app_id, or the X11 class
        std::optional<std::string> wmClassInstance;  // the X11 instance (the app_id on Wayland)
        std::optional<std::string> title;            // valid UTF-8, not empty
        std::int64_t pid = 0;                        // 0 when the shell knows no process
        bool operator==(const Window&) const = default;
    };

    // Create and use on the main thread of a QCoreApplication (the focus signal is received there).
    // Takes the app's bus name on the session bus for the life of the connection (once another
    // process that holds it lets it go).
    GnomeShellExtension();
    explicit GnomeShellExtension(Options options);
    ~GnomeShellExtension();
    GnomeShellExtension(const GnomeShellExtension&) = delete;
    GnomeShellExtension& operator=(const GnomeShellExtension&) = delete;

    // The focused window as last told; none when no window has the focus or the extension does not
    // answer. While it does not answer, each reading asks it again (one call at a time, not awaited).
    std::optional<Window> focusedWindow();

    // Whether the extension answers (has told the app the focused window since it was last gone).
    bool isAnswering();

    // Runs Qt's events until the extension has answered the first question (or refused it), for at
    // most `timeout`: at start-up, so that the app's first reading of the trust is the shell's.
    void waitUntilSettled(std::chrono::milliseconds timeout);

    // Why the extension does not answer, and what the user can do about it; empty when it answers.
    // Composed from what the shell last said of the extension, which is asked for again meanwhile.
    std::string unavailableReason();

    // Asks the shell to turn the extension on (org.gnome.Shell.Extensions EnableExtension), which it
    // does where it can: installed, loadable, and extensions not switched off as a whole. Returns
    // whether the extension answers now; the outcome is logged when the shell replies (the reason
    // when it could not be turned on).
    bool enable();

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace brisko::platform
