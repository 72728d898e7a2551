// libsecret's functions as the Secret Service keychain reaches them: a table filled from the library,
// which is opened the first time a keychain connects.
#pragma once

// The calls on D-Bus object paths (creating an item that replaces none, unlocking a collection by path)
// are declared only when asked for.
#ifndef SECRET_API_SUBJECT_TO_CHANGE
#define SECRET_API_SUBJECT_TO_CHANGE
#endif
#include <libsecret/secret.h>

#include <string>

namespace brisko::platform {

// Every function the keychain calls in libsecret, and in the GObject and GIO libraries it brings (GLib's
// own are called directly: Qt and the platform layer map GLib anyway).
#define BRISKO_SECRET_LIBRARY_FUNCTIONS(X)                                                                             \
    X(secret_service_get_type)                                                                                         \
    X(secret_service_open_sync)                                                                                        \
    X(secret_service_search_sync)                                                                                      \
    X(secret_service_create_item_dbus_path_sync)                                                                       \
    X(secret_service_unlock_sync)                                                                                      \
    X(secret_collection_new_for_dbus_path_sync)                                                                        \
    X(secret_item_get_attributes)                                                                                      \
    X(secret_item_get_label)                                                                                           \
    X(secret_item_get_created)                                                                                         \
    X(secret_item_get_modified)                                                                                        \
    X(secret_item_get_secret)                                                                                          \
    X(secret_item_get_locked)                                                                                          \
    X(secret_item_set_secret_sync)                                                                                     \
    X(secret_item_set_attributes_sync)                                                                                 \
    X(secret_item_set_label_sync)                                                                                      \
    X(secret_item_delete_sync)                                                                                         \
    X(secret_item_load_secrets_sync)                                                                                   \
    X(secret_value_new)                                                                                                \
    X(secret_value_get)                                                                                                \
    X(secret_value_unref)                                                                                              \
    X(secret_error_get_quark)                                                                                          \
    X(g_object_unref)                                                                                                  \
    X(g_cancellable_new)                                                                                               \
    X(g_cancellable_cancel)                                                                                            \
    X(g_io_error_quark)                                                                                                \
    X(g_dbus_error_quark)                                                                                              \
    X(g_bus_get_sync)                                                                                                  \
    X(g_dbus_connection_set_exit_on_close)                                                                             \
    X(g_dbus_connection_add_filter)                                                                                    \
    X(g_dbus_connection_remove_filter)                                                                                 \
    X(g_dbus_message_get_message_type)                                                                                 \
    X(g_dbus_message_get_flags)                                                                                        \
    X(g_dbus_message_get_serial)                                                                                       \
    X(g_dbus_message_get_reply_serial)                                                                                 \
    X(g_dbus_message_get_member)                                                                                       \
    X(g_dbus_message_get_interface)                                                                                    \
    X(g_dbus_message_get_destination)

// libsecret is not linked: a process that never speaks to a Secret Service maps neither it nor the GIO,
// GObject and mount libraries it needs.
struct SecretLibrary {
    static constexpr const char* kFileName = "libsecret-1.so.0";

#define BRISKO_SECRET_LIBRARY_POINTER(name) decltype(&::name) name = nullptr;
    BRISKO_SECRET_LIBRARY_FUNCTIONS(BRISKO_SECRET_LIBRARY_POINTER)
#undef BRISKO_SECRET_LIBRARY_POINTER

    // The functions of the library `fileName` (found as dlopen finds it), opened at the first call for that
    // name and kept for the process's life, since the GObject types it registers cannot be unloaded.
    // nullptr, with dlerror's reason in `whyNot` at every call, when it cannot be opened or lacks a function.
    static const SecretLibrary* load(const std::string& fileName, std::string& whyNot);
};

}  // namespace brisko::platform
