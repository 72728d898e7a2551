// A compositor stand-in for the idle tests: one seat without input devices and ext_idle_notifier_v1
// at the version given. With --inhibited an idle inhibitor is active, so that a notification from
// get_idle_notification never goes idle; one from get_input_idle_notification (version 2) follows
// input alone and goes idle after its timeout. It prints each notification asked for ("plain" or
// "input") and runs until killed.
// Usage: idle-compositor SOCKET-NAME VERSION [--inhibited]   (the socket in $XDG_RUNTIME_DIR)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <wayland-server.h>

#include "ext-idle-notify-v1-server-protocol.h"

namespace {

bool inhibited = false;

void destroyResource(wl_client*, wl_resource* resource) {
    wl_resource_destroy(resource);
}

const struct ext_idle_notification_v1_interface kNotificationImpl = {.destroy = destroyResource};

struct Notification {
    wl_resource* resource = nullptr;
    wl_event_source* timer = nullptr;
};

int sendIdled(void* data) {
    auto* n = static_cast<Notification*>(data);
    ext_idle_notification_v1_send_idled(n->resource);
    return 0;
}

void destroyNotification(wl_resource* resource) {
    auto* n = static_cast<Notification*>(wl_resource_get_user_data(resource));
    if (n->timer) wl_event_source_remove(n->timer);
    delete n;
}

void createNotification(wl_client* client, wl_resource* notifier, std::uint32_t id, std::uint32_t timeout, bool input) {
    std::printf("%s\n", input ? "input" : "plain");
    std::fflush(stdout);
    auto* n = new Notification;
    n->resource =
        wl_resource_create(client, &ext_idle_notification_v1_interface, wl_resource_get_version(notifier), id);
    wl_resource_set_implementation(n->resource, &kNotificationImpl, n, destroyNotification);
    // No input ever comes: the notification goes idle after its timeout, unless an inhibitor holds it.
    if (input || !inhibited) {
        auto* loop = wl_display_get_event_loop(wl_client_get_display(client));
        n->timer = wl_event_loop_add_timer(loop, sendIdled, n);
        wl_event_source_timer_update(n->timer, static_cast<int>(timeout));
    }
}

void getIdleNotification(wl_client* client, wl_resource* notifier, std::uint32_t id, std::uint32_t timeout,
                         wl_resource*) {
    createNotification(client, notifier, id, timeout, false);
}
void getInputIdleNotification(wl_client* client, wl_resource* notifier, std::uint32_t id, std::uint32_t timeout,
                              wl_resource*) {
    createNotification(client, notifier, id, timeout, true);
}

const struct ext_idle_notifier_v1_interface kNotifierImpl = {
    .destroy = destroyResource,
    .get_idle_notification = getIdleNotification,
    .get_input_idle_notification = getInputIdleNotification,
};

void bindNotifier(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
    auto* resource = wl_resource_create(client, &ext_idle_notifier_v1_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(resource, &kNotifierImpl, nullptr, nullptr);
}

// A seat that never has devices: its requests make objects that are never used.
void getDevice(wl_client* client, wl_resource* seat, std::uint32_t id) {
    wl_resource_create(client, &wl_pointer_interface, wl_resource_get_version(seat), id);
}
const struct wl_seat_interface kSeatImpl = {
    .get_pointer = getDevice, .get_keyboard = getDevice, .get_touch = getDevice};

void bindSeat(wl_client* client, void*, std::uint32_t version, std::uint32_t id) {
    auto* resource = wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
    wl_resource_set_implementation(resource, &kSeatImpl, nullptr, nullptr);
    wl_seat_send_capabilities(resource, 0);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOCKET-NAME VERSION [--inhibited]\n", argv[0]);
        return 2;
    }
    const int version = std::atoi(argv[2]);
    inhibited = argc > 3 && std::strcmp(argv[3], "--inhibited") == 0;
    wl_display* display = wl_display_create();
    if (!display || wl_display_add_socket(display, argv[1]) != 0) {
        std::fprintf(stderr, "idle-compositor: cannot listen on %s\n", argv[1]);
        return 1;
    }
    wl_global_create(display, &wl_seat_interface, 1, nullptr, bindSeat);
    wl_global_create(display, &ext_idle_notifier_v1_interface, version, nullptr, bindNotifier);
    wl_display_run(display);
    wl_display_destroy(display);
    return 0;
}
