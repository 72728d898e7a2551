// The decoration question put to the compositor: a toplevel with the app's app_id, its decoration mode
// left to the compositor, read from the first configure and, where that says server-side, once more after
// the toplevel is shown for a moment with a transparent pixel.
#include "platform/desktop/CompositorFrames.hpp"

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>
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
    wl_shm* shm = nullptr;
    xdg_wm_base* shell = nullptr;
    zxdg_decoration_manager_v1* decorations = nullptr;
    bool configured = false;
    std::uint32_t configureSerial = 0;
    std::uint32_t mode = 0;
};

void onGlobal(void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
    auto* probe = static_cast<Probe*>(data);
    const std::string_view offered(interface);
    if (offered == wl_compositor_interface.name && !probe->compositor) {
        probe->compositor = static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 1));
    } else if (offered == wl_shm_interface.name && !probe->shm) {
        probe->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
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

void onSurfaceConfigure(void* data, xdg_surface*, std::uint32_t serial) {
    auto* probe = static_cast<Probe*>(data);
    probe->configured = true;
    probe->configureSerial = serial;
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

// A buffer of one transparent pixel; null where shared memory cannot be had.
wl_buffer* transparentPixel(wl_shm* shm) {
    constexpr int kSize = 4;  // one ARGB8888 pixel, zero: fully transparent
    const int memory = ::memfd_create("brisko-frames-question", MFD_CLOEXEC);
    if (memory < 0) return nullptr;
    wl_buffer* buffer = nullptr;
    if (::ftruncate(memory, kSize) == 0) {
        wl_shm_pool* pool = wl_shm_create_pool(shm, memory, kSize);
        buffer = wl_shm_pool_create_buffer(pool, 0, 1, 1, kSize, WL_SHM_FORMAT_ARGB8888);
        wl_shm_pool_destroy(pool);
    }
    ::close(memory);
    return buffer;
}

// The decoration mode the compositor gives the toplevel once shown. Where a compositor applies the user's
// rules for an application only to a shown window (sway's for_window), the first configure of a toplevel
// never shown does not carry them. Two round trips: a compositor may send what the showing changed only
// after it has answered the request that showed it. Zero when it cannot be asked or does not answer.
std::uint32_t modeOnceShown(wl_display* display, Probe& probe, wl_surface* surface, xdg_surface* shellSurface,
                            std::chrono::steady_clock::time_point deadline) {
    wl_buffer* pixel = probe.shm ? transparentPixel(probe.shm) : nullptr;
    if (!pixel) return 0;
    xdg_surface_ack_configure(shellSurface, probe.configureSerial);
    wl_surface_attach(surface, pixel, 0, 0);
    wl_surface_commit(surface);
    const bool answered = roundTrip(display, deadline) && roundTrip(display, deadline);
    // Hidden before the pixel goes: the compositor may still be reading it.
    wl_surface_attach(surface, nullptr, 0, 0);
    wl_surface_commit(surface);
    wl_buffer_destroy(pixel);
    return answered ? probe.mode : 0;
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
                probe.mode == ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE &&
                modeOnceShown(display, probe, surface, shellSurface, deadline) ==
                    ZXDG_TOPLEVEL_DECORATION_V1_MODE_SERVER_SIDE;
        zxdg_toplevel_decoration_v1_destroy(decoration);
        xdg_toplevel_destroy(toplevel);
        xdg_surface_destroy(shellSurface);
        wl_surface_destroy(surface);
    }
    if (probe.decorations) zxdg_decoration_manager_v1_destroy(probe.decorations);
    if (probe.shell) xdg_wm_base_destroy(probe.shell);
    if (probe.shm) wl_shm_destroy(probe.shm);
    if (probe.compositor) wl_compositor_destroy(probe.compositor);
    wl_registry_destroy(registry);
    wl_display_flush(display);
    wl_display_disconnect(display);
    return drawn;
}

}  // namespace brisko::platform
