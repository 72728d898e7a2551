// The decoration question put to the compositor: a toplevel with the app's app_id and without a buffer (so
// never shown), its decoration mode left to the compositor, read from the first configure.
#include "platform/desktop/CompositorFrames.hpp"

#include <poll.h>
#include <wayland-client.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "xdg-decoration-unstable-v1-client-protocol.h"
#include "xdg-shell-client-protocol.h"

namespace brisko::platform {

namespace {

struct Probe {
    wl_compositor* compositor = nullptr;
    xdg_wm_base* shell = nullptr;
    zxdg_decoration_manager_v1* decorations = nullptr;
    bool configured = false;
    std::uint32_t mode = 0;
};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* probe = static_cast<Probe*>(data);
    const std::string_view offered(interface);
    if (offered == wl_compositor_interface.name && !probe->compositor) {
        probe->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
    } else if (offered == xdg_wm_base_interface.name && !probe->shell) {
        probe->shell = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    } else if (offered == zxdg_decoration_manager_v1_interface.name && !probe->decorations) {
        probe->decorations = static_cast<zxdg_decoration_manager_v1*>(
            wl_registry_bind(registry, name, &zxdg_decoration_manager_v1_interface, 1));
    }
}
void onGlobalRemoved(void*, wl_registry*, std::uint32_t) {}
constexpr wl_registry_listener kRegistryListener{onGlobal, onGlobalRemoved};

void onDone(void* data, wl_callback*, std::uint32_t) {
    *static_cast<bool*>(data) = true;
}
constexpr wl_callback_listener kDoneListener{onDone};

void onPing(void*, xdg_wm_base* shell, std::uint32_t serial) {
    xdg_wm_base_pong(shell, serial);
}
constexpr xdg_wm_base_listener kShellListener{onPing};

void onSurfaceConfigure(void* data, xdg_surface*, std::uint32_t) {
    // Not acknowledged: the surface is destroyed without ever taking a buffer.
    static_cast<Probe*>(data)->configured = true;
}
constexpr xdg_surface_listener kSurfaceListener{onSurfaceConfigure};

void onToplevelConfigure(void*, xdg_toplevel*, std::int32_t, std::int32_t, wl_array*) {}
void onToplevelClose(void*, xdg_toplevel*) {}
constexpr xdg_toplevel_listener kToplevelListener{.configure = onToplevelConfigure, .close = onToplevelClose};

void onDecorationConfigure(void* data, zxdg_toplevel_decoration_v1*, std::uint32_t mode) {
    static_cast<Probe*>(data)->mode = mode;
}
constexpr zxdg_toplevel_decoration_v1_listener kDecorationListener{onDecorationConfigure};

// Dispatches the connection's events until `done` holds or the deadline passes; false on a deadline or
// a broken connection.
template <typename Done>
bool dispatchUntil(wl_display* display, std::chrono::steady_clock::time_point deadline, Done done) {
    while (!done()) {
        while (wl_display_prepare_read(display) != 0) {
            if (wl_display_dispatch_pending(display) < 0) return false;
            if (done()) return true;
        }
        if (wl_display_flush(display) < 0 && errno != EAGAIN) {
            wl_display_cancel_read(display);
            return false;
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            wl_display_cancel_read(display);
            return false;
        }
        pollfd descriptor{wl_display_get_fd(display), POLLIN, 0};
        const int ready = ::poll(&descriptor, 1, static_cast<int>(left.count()));
        if (ready <= 0) {
            wl_display_cancel_read(display);
            if (ready < 0 && errno != EINTR) return false;
            continue;  // the deadline check above ends the wait
        }
        if (wl_display_read_events(display) < 0 || wl_display_dispatch_pending(display) < 0) return false;
    }
    return true;
}

// Waits until the compositor has handled every request sent so far (and sent what they called for).
bool roundTrip(wl_display* display, std::chrono::steady_clock::time_point deadline) {
    bool done = false;
    wl_callback* callback = wl_display_sync(display);
    wl_callback_add_listener(callback, &kDoneListener, &done);
    const bool answered = dispatchUntil(display, deadline, [&] { return done; });
    wl_callback_destroy(callback);
    return answered;
}

}  // namespace

bool compositorDrawsWindowFrames(std::string_view appID, std::chrono::milliseconds bound) {
    // A connection handed over by a launcher is Qt's, and one client's alone: connecting would take it
    // (libwayland takes the descriptor and clears the variable). Another compositor may answer at
    // WAYLAND_DISPLAY, so nothing is asked there either.
    if (std::getenv("WAYLAND_SOCKET")) return false;
    const auto deadline = std::chrono::steady_clock::now() + bound;
    wl_display* display = wl_display_connect(nullptr);
    if (!display) return false;
    Probe probe;
    wl_registry* registry = wl_display_get_registry(display);
    wl_registry_add_listener(registry, &kRegistryListener, &probe);
    bool drawn = false;
    if (roundTrip(display, deadline) && probe.compositor && probe.shell && probe.decorations) {
        xdg_wm_base_add_listener(probe.shell, &kShellListener, &probe);
        wl_surface* surface = wl_compositor_create_surface(probe.compositor);
        xdg_surface* shellSurface = xdg_wm_base_get_xdg_surface(probe.shell, surface);
        xdg_surface_add_listener(shellSurface, &kSurfaceListener, &probe);
        xdg_toplevel* toplevel = xdg_surface_get_toplevel(shellSurface);
        xdg_toplevel_add_listener(toplevel, &kToplevelListener, &probe);
        xdg_toplevel_set_app_id(toplevel, std::string(appID).c_str());
        zxdg_toplevel_decoration_v1* decoration =
            zxdg_decoration_manager_v1_get_toplevel_decoration(probe.decorations, toplevel);
        zxdg_toplevel_decoration_v1_add_listener(decoration, &kDecorationListener, &probe);
        wl_surface_commit(surface);
        drawn = dispatchUntil(display, deadline, [&] { return probe.configured; }) &&
                probe.mode == ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE;
        zxdg_toplevel_decoration_v1_destroy(decoration);
        xdg_toplevel_destroy(toplevel);
        xdg_surface_destroy(shellSurface);
        wl_surface_destroy(surface);
    }
    if (probe.decorations) zxdg_decoration_manager_v1_destroy(probe.decorations);
    if (probe.shell) xdg_wm_base_destroy(probe.shell);
    if (probe.compositor) wl_compositor_destroy(probe.compositor);
    wl_registry_destroy(registry);
    wl_display_flush(display);
    wl_display_disconnect(display);
    return drawn;
}

}  // namespace brisko::platform
