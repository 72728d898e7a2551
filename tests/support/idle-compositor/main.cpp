// A compositor stand-in for the idle tests: one seat without input devices and ext_idle_notifier_v1
// at the version given. With --inhibited an idle inhibitor is active, so that a notification from
// get_idle_notification never goes idle; one from get_input_idle_notification (version 2) follows
// input alone and goes idle after its timeout. With --cut-after MS it serves each connection for that
// long and then ends it, until SIGUSR1 stops the cutting. With --input-every MS the seat has input at
// that pace, as a user typing: each notification resumes if idle and counts its timeout afresh. It
// prints each notification asked for ("plain" or "input", with its timeout in ms) and runs until killed.
// Usage: idle-compositor SOCKET-NAME VERSION [--inhibited] [--cut-after MS] [--input-every MS]
// (the socket in $XDG_RUNTIME_DIR)
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <wayland-server.h>

#include "ext-idle-notify-v1-server-protocol.h"

namespace {

bool inhibited = false;
int cutAfterMs = 0;    // 0: connections are never ended
int inputEveryMs = 0;  // 0: no input ever comes

void destroyResource(wl_client*, wl_resource* resource) {
    wl_resource_destroy(resource);
}

const struct ext_idle_notification_v1_interface kNotificationImpl = {.destroy = destroyResource};

struct Notification {
    wl_resource* resource = nullptr;
    wl_event_source* timer = nullptr;  // none while an inhibitor holds it
    int timeout = 0;
    bool idled = false;
};

std::vector<Notification*> notifications;
wl_event_source* typing = nullptr;  // the input's timer

int sendIdled(void* data) {
    auto* n = static_cast<Notification*>(data);
    n->idled = true;
    ext_idle_notification_v1_send_idled(n->resource);
    return 0;
}

// Input on the seat: what a compositor does for each notification.
int input(void*) {
    for (auto* n : notifications) {
        if (n->idled) ext_idle_notification_v1_send_resumed(n->resource);
        n->idled = false;
        if (n->timer) wl_event_source_timer_update(n->timer, n->timeout);
    }
    wl_event_source_timer_update(typing, inputEveryMs);
    return 0;
}

void destroyNotification(wl_resource* resource) {
    auto* n = static_cast<Notification*>(wl_resource_get_user_data(resource));
    if (n->timer) wl_event_source_remove(n->timer);
    std::erase(notifications, n);
    delete n;
}

void createNotification(wl_client* client, wl_resource* notifier, std::uint32_t id, std::uint32_t timeout, bool input) {
    std::printf("%s %u\n", input ? "input" : "plain", timeout);
    std::fflush(stdout);
    auto* n = new Notification;
    n->timeout = static_cast<int>(timeout);
    notifications.push_back(n);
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

// A connection that is ended once its time is up, unless its client left first.
struct Cut {
    wl_listener destroyed;  // first: the listener's address is the Cut's
    wl_client* client = nullptr;
    wl_event_source* timer = nullptr;
};

int endConnection(void* data) {
    wl_client_destroy(static_cast<Cut*>(data)->client);
    return 0;
}

void forgetCut(wl_listener* listener, void*) {
    auto* cut = reinterpret_cast<Cut*>(listener);
    wl_event_source_remove(cut->timer);
    delete cut;
}

void cutLater(wl_listener*, void* data) {
    if (cutAfterMs <= 0) return;
    auto* client = static_cast<wl_client*>(data);
    auto* cut = new Cut;
    cut->client = client;
    cut->timer = wl_event_loop_add_timer(wl_display_get_event_loop(wl_client_get_display(client)), endConnection, cut);
    wl_event_source_timer_update(cut->timer, cutAfterMs);
    cut->destroyed.notify = forgetCut;
    wl_client_add_destroy_listener(client, &cut->destroyed);
}

int stopCutting(int, void*) {
    cutAfterMs = 0;
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s SOCKET-NAME VERSION [--inhibited] [--cut-after MS] [--input-every MS]\n",
                     argv[0]);
        return 2;
    }
    const int version = std::atoi(argv[2]);
    for (int i = 3; i < argc; ++i) {
        if (std::strcmp(argv[i], "--inhibited") == 0) {
            inhibited = true;
        } else if (std::strcmp(argv[i], "--cut-after") == 0 && i + 1 < argc) {
            cutAfterMs = std::atoi(argv[++i]);
        } else if (std::strcmp(argv[i], "--input-every") == 0 && i + 1 < argc) {
            inputEveryMs = std::atoi(argv[++i]);
        }
    }
    wl_display* display = wl_display_create();
    if (!display) return 1;
    // Taken by the event loop (which blocks the signal) before the socket shows that the stand-in is ready.
    wl_event_loop_add_signal(wl_display_get_event_loop(display), SIGUSR1, stopCutting, nullptr);
    if (wl_display_add_socket(display, argv[1]) != 0) {
        std::fprintf(stderr, "idle-compositor: cannot listen on %s\n", argv[1]);
        return 1;
    }
    wl_global_create(display, &wl_seat_interface, 1, nullptr, bindSeat);
    wl_global_create(display, &ext_idle_notifier_v1_interface, version, nullptr, bindNotifier);
    wl_listener clientCreated{};
    clientCreated.notify = cutLater;
    wl_display_add_client_created_listener(display, &clientCreated);
    if (inputEveryMs > 0) {
        typing = wl_event_loop_add_timer(wl_display_get_event_loop(display), input, nullptr);
        wl_event_source_timer_update(typing, inputEveryMs);
    }
    wl_display_run(display);
    wl_display_destroy(display);
    return 0;
}
