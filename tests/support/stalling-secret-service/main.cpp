// A keyring daemon that hangs: owns org.freedesktop.secrets on the session bus, prints "ready" and then
// answers nothing. With --answers-session it first serves what a client needs to connect (the service's
// properties, with no collections, and a plain session) and answers nothing about items. It ends when its
// standard input closes.
#include <dbus/dbus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string_view>
#include <thread>

namespace {

constexpr const char* kServicePath = "/org/freedesktop/secrets";
constexpr const char* kServiceInterface = "org.freedesktop.Secret.Service";
constexpr const char* kSessionPath = "/org/freedesktop/secrets/session/s1";

// Appends the variant "ao" with no paths.
void appendNoCollections(DBusMessageIter* into) {
    DBusMessageIter variant, array;
    dbus_message_iter_open_container(into, DBUS_TYPE_VARIANT, "ao", &variant);
    dbus_message_iter_open_container(&variant, DBUS_TYPE_ARRAY, "o", &array);
    dbus_message_iter_close_container(&variant, &array);
    dbus_message_iter_close_container(into, &variant);
}

// The answer to a connecting client's call, or nullptr for a call left unanswered.
DBusMessage* answer(DBusMessage* call) {
    if (dbus_message_get_type(call) != DBUS_MESSAGE_TYPE_METHOD_CALL) return nullptr;
    const char* path = dbus_message_get_path(call);
    if (!path || std::strcmp(path, kServicePath) != 0) return nullptr;
    DBusMessage* reply = nullptr;
    DBusMessageIter out;
    if (dbus_message_is_method_call(call, DBUS_INTERFACE_PROPERTIES, "GetAll")) {
        reply = dbus_message_new_method_return(call);
        DBusMessageIter dict, entry;
        dbus_message_iter_init_append(reply, &out);
        dbus_message_iter_open_container(&out, DBUS_TYPE_ARRAY, "{sv}", &dict);
        dbus_message_iter_open_container(&dict, DBUS_TYPE_DICT_ENTRY, nullptr, &entry);
        const char* name = "Collections";
        dbus_message_iter_append_basic(&entry, DBUS_TYPE_STRING, &name);
        appendNoCollections(&entry);
        dbus_message_iter_close_container(&dict, &entry);
        dbus_message_iter_close_container(&out, &dict);
    } else if (dbus_message_is_method_call(call, DBUS_INTERFACE_PROPERTIES, "Get")) {
        reply = dbus_message_new_method_return(call);
        dbus_message_iter_init_append(reply, &out);
        appendNoCollections(&out);
    } else if (dbus_message_is_method_call(call, kServiceInterface, "OpenSession")) {
        // Only the plain algorithm: the client then asks for that.
        const char* algorithm = nullptr;
        if (!dbus_message_get_args(call, nullptr, DBUS_TYPE_STRING, &algorithm, DBUS_TYPE_INVALID) ||
            std::strcmp(algorithm, "plain") != 0) {
            return dbus_message_new_error(call, DBUS_ERROR_NOT_SUPPORTED, "only plain sessions");
        }
        reply = dbus_message_new_method_return(call);
        dbus_message_iter_init_append(reply, &out);
        DBusMessageIter variant;
        const char* empty = "";
        dbus_message_iter_open_container(&out, DBUS_TYPE_VARIANT, "s", &variant);
        dbus_message_iter_append_basic(&variant, DBUS_TYPE_STRING, &empty);
        dbus_message_iter_close_container(&out, &variant);
        const char* session = kSessionPath;
        dbus_message_iter_append_basic(&out, DBUS_TYPE_OBJECT_PATH, &session);
    }
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
    const bool answersSession = argc > 1 && std::string_view(argv[1]) == "--answers-session";
    DBusError error;
    dbus_error_init(&error);
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error);
    if (!bus) {
        std::fprintf(stderr, "stalling-secret-service: no session bus: %s\n", error.message);
        return 1;
    }
    int owned = dbus_bus_request_name(bus, "org.freedesktop.secrets", DBUS_NAME_FLAG_DO_NOT_QUEUE, &error);
    if (owned != DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        std::fprintf(stderr, "stalling-secret-service: the name is taken\n");
        return 1;
    }
    std::printf("ready\n");
    std::fflush(stdout);
    std::thread([] {
        char buffer[64];
        while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
        }
        _exit(0);
    }).detach();
    // Without --answers-session the bus is never read: every call waits for its caller's time-out.
    while (answersSession && dbus_connection_read_write(bus, -1)) {
        while (DBusMessage* call = dbus_connection_pop_message(bus)) {
            if (DBusMessage* reply = answer(call)) {
                dbus_connection_send(bus, reply, nullptr);
                dbus_message_unref(reply);
            }
            dbus_message_unref(call);
        }
    }
    pause();
    return 0;
}
