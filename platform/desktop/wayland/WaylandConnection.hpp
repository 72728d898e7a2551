// One connection to the Wayland compositor, dispatched on a thread of its own: what the compositor
// offers, the activated toplevel (wlr foreign-toplevel management) and the time since the last input
// (ext-idle-notify, else KDE's idle protocol). Readers on any thread get a copy of the latest state and
// never wait for the compositor.
//
// A compositor can stop serving a connection without closing it (sway does so once an event, such as a
// window title, is too long to send), and then sends nothing more. So the state is trusted only while
// the compositor answers: the thread sends a check (wl_display_sync) after each change it is told of,
// shortly before each sample it expects (samples that came at a steady pace) and when a sample finds no
// recent answer; a check left unanswered for a second ends the connection. No check is sent while
// nobody reads and nothing changes.
//
//     reader (any thread)          dispatch thread                      compositor
//     read: copy of the state  ──► (wake-up when no recent answer) ──► wl_display_sync
//                                  answer noted / none in time:   ◄── done
//                                  drop the state, reconnect
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace brisko::platform {

// The globals of the compositor that the desktop services use.
struct WaylandOffers {
    bool connected = false;         // a compositor answered and its globals were read
    bool foreignToplevels = false;  // zwlr_foreign_toplevel_manager_v1
    bool extIdle = false;           // ext_idle_notifier_v1
    bool kdeIdle = false;           // org_kde_kwin_idle
    bool seat = false;              // wl_seat (the idle protocols need one)
    bool operator==(const WaylandOffers&) const = default;
};

// The activated toplevel as the compositor last described it.
struct WaylandToplevel {
    std::uint64_t serial = 0;  // distinct for each toplevel of the connection
    std::string appID;         // empty when the client set none
    std::string title;         // valid UTF-8 (ill-formed bytes replaced); empty when none
    bool operator==(const WaylandToplevel&) const = default;
};

// The idle notification's account of the user's input.
struct WaylandIdleReading {
    // Seconds since the last input the notification saw (or that carriedLastInput names), right to
    // within the idle timeout.
    double seconds = 0;
    // True while the notification is idle and has not resumed since its set-up: the idle protocols tell
    // of no input before the first "idle", so the last input may lie before the set-up, and `seconds`
    // may then count from the set-up (or carriedLastInput) only.
    bool sinceSetUp = false;
    // When the notification was set up.
    std::chrono::steady_clock::time_point setUpAt;
    // After a reconnect, while the notification has shown no input: the last input an earlier connection
    // to the compositor knew of (or the set-up it counted from, when it saw none), from which `seconds`
    // count. Input while no connection was served goes unseen, so it is carried only over a break no
    // longer than the longest pause between attempts (and an attempt's time). The first input after the
    // set-up ends it at once: a second notification, with a timeout of a millisecond, tells of it.
    std::optional<std::chrono::steady_clock::time_point> carriedLastInput;
};

class WaylandConnection {
public:
    struct Options {
        // The display to connect to (a name in $XDG_RUNTIME_DIR or an absolute socket path); empty:
        // $WAYLAND_DISPLAY, else "wayland-0".
        std::string display;
        // The idle notification's timeout: the idle seconds are right to within this.
        std::chrono::milliseconds idleTimeout{1000};
        // After the compositor went away (or none answered), the next attempt comes this much later.
        std::chrono::milliseconds reconnectInterval{3000};
        // A compositor that accepts the connection but does not serve it, or serves it for less than this
        // and then ends it (or stops answering), is tried again after pauses that double from
        // reconnectInterval up to this; the end is logged once until a connection is served this long.
        // Over a break about this long, the idle seconds go on from the last input seen before it.
        std::chrono::milliseconds longestReconnectInterval{60000};
        // A check (and each step of the set-up) unanswered for this long ends the connection.
        std::chrono::milliseconds answerTimeout{1000};
    };

    // Starts the dispatch thread, which connects at once; the returned object never blocks a caller.
    static std::shared_ptr<WaylandConnection> start(Options options);
    // A connection that the services share, started on first use with the default options.
    static std::shared_ptr<WaylandConnection> shared();

    ~WaylandConnection();
    WaylandConnection(const WaylandConnection&) = delete;
    WaylandConnection& operator=(const WaylandConnection&) = delete;

    // Waits until the first attempt to connect has finished (the globals read and the toplevels the
    // compositor already had described), or failed; false when that took longer than `timeout`.
    bool waitUntilSettled(std::chrono::milliseconds timeout) const;
    // Waits until `predicate(activeToplevel())` holds, for tests and benchmarks; false on timeout.
    template <class Predicate> bool waitForActive(Predicate predicate, std::chrono::milliseconds timeout) const {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!predicate(activeToplevel())) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            waitForChange(std::chrono::milliseconds(20));
        }
        return true;
    }

    // The globals of the compositor last connected to; all false while none answers.
    WaylandOffers offers() const;
    // True while the compositor answers its globals but does not then serve the connection (it cut
    // the set-up off or left it unanswered), so that nothing it shows can be seen; the connection is
    // tried again after growing pauses.
    bool unserved() const;
    // The toplevel the compositor marks activated; none when none is, when no compositor answers or
    // while a check of the connection is overdue. Each call counts as a read of a sample.
    std::optional<WaylandToplevel> activeToplevel() const;
    // The idle notification's reading; none without a compositor offering an idle protocol and a seat,
    // or while a check of the connection is overdue. Each call counts as a read of a sample.
    std::optional<WaylandIdleReading> idleReading() const;
    // Calls `observer` with the reading: at once (on the caller's thread) when there is one, then on the
    // dispatch thread each time the idle notification goes idle or resumes, for as long as `owner`
    // lives. Observing is no read of a sample.
    void observeIdle(std::weak_ptr<void> owner, std::function<void(const WaylandIdleReading&)> observer);
    // How many connections reached the compositor's socket so far, for tests and benchmarks.
    std::uint64_t connectionCount() const;

    struct Impl;

private:
    explicit WaylandConnection(std::shared_ptr<Impl> impl);
    void waitForChange(std::chrono::milliseconds timeout) const;
    std::shared_ptr<Impl> impl_;
};

}  // namespace brisko::platform
