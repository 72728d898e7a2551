// Keychain items as Secret Service items: queries become attribute searches, statuses come from GErrors.
#include "platform/storage/SecretServiceKeychain.hpp"

#include <dbus/dbus.h>

#include <algorithm>

#include "platform/base/Log.hpp"
#include "platform/storage/SecretLibrary.hpp"

namespace brisko::platform {
namespace {

constexpr const char* kService = "service";
constexpr const char* kAccount = "account";
constexpr const char* kAccessGroup = "accessGroup";
constexpr const char* kAccessible = "accessible";
constexpr const char* kSynchronizable = "synchronizable";
constexpr const char* kKeychain = "keychain";
constexpr const char* kDataProtection = "data-protection";
constexpr const char* kFileBased = "file-based";
constexpr const char* kContentType = "application/octet-stream";

const SecretSchema* schema() {
    static const SecretSchema s = {
        SecretServiceKeychain::kSchemaName.data(),
        SECRET_SCHEMA_NONE,
        {
            {kService, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kAccount, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kAccessGroup, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kAccessible, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kSynchronizable, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {kKeychain, SECRET_SCHEMA_ATTRIBUTE_STRING},
            {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
        },
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
    };
    return &s;
}

struct ErrorDeleter {
    void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;
struct HashTableDeleter {
    void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using Attributes = std::unique_ptr<GHashTable, HashTableDeleter>;
struct ValueDeleter {
    const SecretLibrary* lib;
    void operator()(SecretValue* v) const { lib->secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, ValueDeleter>;
struct ObjectDeleter {
    const SecretLibrary* lib;
    void operator()(gpointer o) const { lib->g_object_unref(o); }
};
using ItemPtr = std::unique_ptr<SecretItem, ObjectDeleter>;
struct GFreeDeleter {
    void operator()(gchar* p) const { g_free(p); }
};
using GText = std::unique_ptr<gchar, GFreeDeleter>;

Attributes newAttributes() {
    return Attributes(g_hash_table_new_full(g_str_hash, g_str_equal, g_free, g_free));
}

void put(GHashTable* t, const char* key, std::string_view value) {
    g_hash_table_replace(t, g_strdup(key), g_strndup(value.data(), value.size()));
}

std::optional<std::string> get(GHashTable* t, const char* key) {
    auto* v = static_cast<const gchar*>(g_hash_table_lookup(t, key));
    if (!v) return std::nullopt;
    return std::string(v);
}

// The item's attributes as the Secret Service stores them.
Attributes attributesOf(const KeychainItem& item) {
    Attributes t = newAttributes();
    if (item.service) put(t.get(), kService, *item.service);
    if (item.account) put(t.get(), kAccount, *item.account);
    if (item.accessGroup) put(t.get(), kAccessGroup, *item.accessGroup);
    if (item.accessible) put(t.get(), kAccessible, keychainAccessibilityCode(*item.accessible));
    put(t.get(), kSynchronizable, item.synchronizable ? "1" : "0");
    put(t.get(), kKeychain, item.dataProtectionKeychain ? kDataProtection : kFileBased);
    return t;
}

// The attributes a search can narrow by; the label and exact absence are checked afterwards. Items
// written by other tools, imports or older builds may lack "synchronizable" or "keychain"; the reader
// takes a missing one as "0" or "file-based", so a search asks the service only for the values it
// cannot miss that way and the query's own match decides the rest.
Attributes searchAttributes(const KeychainQuery& q) {
    Attributes t = newAttributes();
    if (q.service) put(t.get(), kService, *q.service);
    if (q.account) put(t.get(), kAccount, *q.account);
    if (q.accessGroup) put(t.get(), kAccessGroup, *q.accessGroup);
    if (q.accessible) put(t.get(), kAccessible, keychainAccessibilityCode(*q.accessible));
    if (q.synchronizable == KeychainSynchronizable::yes) put(t.get(), kSynchronizable, "1");
    if (q.useDataProtectionKeychain) put(t.get(), kKeychain, kDataProtection);
    return t;
}

// The item as a keychain item; `complete` tells whether it carries every attribute we write.
KeychainItem itemFrom(const SecretLibrary& lib, SecretItem* secretItem, bool& complete) {
    KeychainItem item;
    Attributes attrs(lib.secret_item_get_attributes(secretItem));
    complete = g_hash_table_contains(attrs.get(), kSynchronizable) && g_hash_table_contains(attrs.get(), kKeychain);
    item.service = get(attrs.get(), kService);
    item.account = get(attrs.get(), kAccount);
    item.accessGroup = get(attrs.get(), kAccessGroup);
    if (auto code = get(attrs.get(), kAccessible)) item.accessible = keychainAccessibilityFromCode(*code);
    item.synchronizable = get(attrs.get(), kSynchronizable) == "1";
    item.dataProtectionKeychain = get(attrs.get(), kKeychain) == kDataProtection;
    GText label(lib.secret_item_get_label(secretItem));
    if (label && *label.get()) item.label = std::string(label.get());
    item.creationDate = Date(std::chrono::seconds(lib.secret_item_get_created(secretItem)));
    item.modificationDate = Date(std::chrono::seconds(lib.secret_item_get_modified(secretItem)));
    if (SecretValuePtr value{lib.secret_item_get_secret(secretItem), {&lib}}) {
        gsize length = 0;
        const gchar* bytes = lib.secret_value_get(value.get(), &length);
        auto* p = reinterpret_cast<const std::uint8_t*>(bytes);
        item.data.assign(p, p + length);
    }
    return item;
}

OSStatus statusFrom(const SecretLibrary& lib, const GError* error, std::string_view call) {
    OSStatus status = errSecIO;
    if (g_error_matches(error, lib.secret_error_get_quark(), SECRET_ERROR_IS_LOCKED))
        status = errSecInteractionNotAllowed;
    else if (g_error_matches(error, lib.secret_error_get_quark(), SECRET_ERROR_NO_SUCH_OBJECT))
        status = errSecItemNotFound;
    else if (g_error_matches(error, lib.g_io_error_quark(), G_IO_ERROR_CANCELLED))
        status = errSecUserCanceled;
    else if (error->domain == lib.g_dbus_error_quark())
        status = errSecNotAvailable;
    log(LogLevel::warning, "platform",
        "Secret Service " + std::string(call) + " failed: " + (error->message ? error->message : "unknown error"));
    return status;
}

// A matching item with its Secret Service handle.
struct Found {
    ItemPtr handle;
    KeychainItem item;
    bool locked;
    // Written by another tool or an older build: lacks some of our attributes.
    bool incomplete;
};

}  // namespace

struct SecretServiceKeychain::Service {
    const SecretLibrary& lib;
    SecretService* service;

    Service(const SecretLibrary& library, SecretService* taken) : lib(library), service(taken) {}
    ~Service() { lib.g_object_unref(service); }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The status of a call that failed with `raw` (taken).
    OSStatus failed(GError* raw, std::string_view call) const {
        ErrorPtr error(raw);
        return error ? statusFrom(lib, error.get(), call) : errSecIO;
    }

    SecretValuePtr secretValue(const Data& data) const {
        return SecretValuePtr(lib.secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                                   static_cast<gssize>(data.size()), kContentType),
                              {&lib});
    }

    // Gives the found item the data, the attributes of `attributesFrom` and the label that are given.
    OSStatus change(Found& f, const Data* data, const KeychainItem* attributesFrom, const std::string* label) {
        GError* raw = nullptr;
        if (data) {
            SecretValuePtr value = secretValue(*data);
            if (!lib.secret_item_set_secret_sync(f.handle.get(), value.get(), nullptr, &raw)) {
                return failed(raw, "set secret");
            }
        }
        if (attributesFrom) {
            Attributes attrs = attributesOf(*attributesFrom);
            if (!lib.secret_item_set_attributes_sync(f.handle.get(), schema(), attrs.get(), nullptr, &raw)) {
                return failed(raw, "set attributes");
            }
        }
        if (label) {
            if (!lib.secret_item_set_label_sync(f.handle.get(), label->c_str(), nullptr, &raw)) {
                return failed(raw, "set label");
            }
        }
        return errSecSuccess;
    }

    // Items matching the query, oldest first; unlocks locked ones when it can.
    OSStatus search(const KeychainQuery& query, bool loadSecrets, std::vector<Found>& out) {
        out.clear();
        Attributes attrs = searchAttributes(query);
        int flags = SECRET_SEARCH_ALL | SECRET_SEARCH_UNLOCK | (loadSecrets ? SECRET_SEARCH_LOAD_SECRETS : 0);
        GError* raw = nullptr;
        GList* list = lib.secret_service_search_sync(service, schema(), attrs.get(),
                                                     static_cast<SecretSearchFlags>(flags), nullptr, &raw);
        if (raw) return failed(raw, "search");
        for (GList* l = list; l; l = l->next) {
            auto* secretItem = static_cast<SecretItem*>(l->data);
            bool complete = true;
            KeychainItem item = itemFrom(lib, secretItem, complete);
            Found f{ItemPtr(secretItem, {&lib}), std::move(item), lib.secret_item_get_locked(secretItem) != FALSE,
                    !complete};
            if (query.matches(f.item)) out.push_back(std::move(f));
        }
        g_list_free(list);  // the items themselves are owned by `out` or were released with their Found
        std::stable_sort(out.begin(), out.end(),
                         [](const Found& a, const Found& b) { return a.item.creationDate < b.item.creationDate; });
        return errSecSuccess;
    }
};

SecretServiceKeychain::SecretServiceKeychain(std::unique_ptr<Service> service) : service_(std::move(service)) {}
SecretServiceKeychain::~SecretServiceKeychain() = default;

namespace {

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
// libsecret waits the bus's default 25 seconds for a service that was started and never answers; we ask
// the bus ourselves first, with a bound.
constexpr int kBusCallTimeoutMs = 2000;
constexpr int kActivationTimeoutMs = 5000;

// A libdbus error, freed with its holder; its message, else `otherwise`, is the reason given.
struct BusError {
    DBusError error;
    BusError() { dbus_error_init(&error); }
    ~BusError() { dbus_error_free(&error); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    std::string reason(const char* otherwise) const {
        return dbus_error_is_set(&error) && error.message ? error.message : otherwise;
    }
};
struct ConnectionCloser {
    void operator()(DBusConnection* c) const {
        dbus_connection_close(c);
        dbus_connection_unref(c);
    }
};
struct MessageDeleter {
    void operator()(DBusMessage* m) const { dbus_message_unref(m); }
};
using MessagePtr = std::unique_ptr<DBusMessage, MessageDeleter>;

// Calls a method of the bus itself about the Secret Service's name, with `flags` when given; nullptr with
// `error` set when the call fails or times out.
MessagePtr callBus(DBusConnection* bus, const char* method, std::optional<dbus_uint32_t> flags, int timeoutMs,
                   BusError& error) {
    MessagePtr call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method));
    const char* name = kSecretsBusName;
    if (!call || !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID) ||
        (flags && !dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &*flags, DBUS_TYPE_INVALID))) {
        return nullptr;
    }
    return MessagePtr(dbus_connection_send_with_reply_and_block(bus, call.get(), timeoutMs, &error.error));
}

// Makes sure a Secret Service owns its name on the session bus, starting an activatable one; the reason
// when none does. It asks over a private libdbus connection, closed on return: libdbus is the library
// Qt's D-Bus module is built on, so the app maps it anyway, and it serves any thread, with or without a
// Qt application, and leaves no thread behind; libsecret and GIO are loaded only once a service answers.
std::optional<std::string> secretServiceMissing() {
    BusError error;
    DBusConnection* bus = dbus_bus_get_private(DBUS_BUS_SESSION, &error.error);
    if (!bus) return error.reason("no session bus");
    std::unique_ptr<DBusConnection, ConnectionCloser> busOwner(bus);
    // The bus going away ends this connection, not the process.
    dbus_connection_set_exit_on_disconnect(bus, FALSE);

    MessagePtr owned = callBus(bus, "NameHasOwner", std::nullopt, kBusCallTimeoutMs, error);
    dbus_bool_t has = FALSE;
    if (!owned || !dbus_message_get_args(owned.get(), &error.error, DBUS_TYPE_BOOLEAN, &has, DBUS_TYPE_INVALID)) {
        return error.reason("the session bus does not answer");
    }
    if (has) return std::nullopt;
    dbus_uint32_t started = 0;
    MessagePtr reply = callBus(bus, "StartServiceByName", 0u, kActivationTimeoutMs, error);
    if (!reply || !dbus_message_get_args(reply.get(), &error.error, DBUS_TYPE_UINT32, &started, DBUS_TYPE_INVALID)) {
        return error.reason("the Secret Service did not start");
    }
    return std::nullopt;
}

}  // namespace

std::shared_ptr<SecretServiceKeychain> SecretServiceKeychain::connect(std::string& whyNot) {
    return connectThrough(SecretLibrary::kFileName, whyNot);
}

std::shared_ptr<SecretServiceKeychain> SecretServiceKeychain::connectThrough(const std::string& libraryFile,
                                                                             std::string& whyNot) {
    if (auto missing = secretServiceMissing()) {
        whyNot = *missing;
        return nullptr;
    }
    const SecretLibrary* lib = SecretLibrary::load(libraryFile, whyNot);
    if (!lib) return nullptr;
    GError* raw = nullptr;
    SecretService* s = lib->secret_service_get_sync(
        static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS), nullptr, &raw);
    ErrorPtr error(raw);
    if (!s) {
        whyNot = error && error->message ? error->message : "no Secret Service";
        return nullptr;
    }
    return std::shared_ptr<SecretServiceKeychain>(new SecretServiceKeychain(std::make_unique<Service>(*lib, s)));
}

OSStatus SecretServiceKeychain::copyMatching(const KeychainQuery& query, std::vector<KeychainItem>& items) {
    std::lock_guard lock(mutex_);
    items.clear();
    std::vector<Found> found;
    if (OSStatus s = service_->search(query, true, found); s != errSecSuccess) return s;
    for (auto& f : found) {
        if (f.locked) return errSecInteractionNotAllowed;
        items.push_back(std::move(f.item));
        if (query.matchLimit != KeychainQuery::kMatchLimitAll && items.size() >= query.matchLimit) break;
    }
    return items.empty() ? errSecItemNotFound : errSecSuccess;
}

OSStatus SecretServiceKeychain::add(const KeychainItem& item) {
    return put(item, false);
}

OSStatus SecretServiceKeychain::addOrReplace(const KeychainItem& item) {
    return put(item, true);
}

OSStatus SecretServiceKeychain::put(const KeychainItem& item, bool replacing) {
    std::lock_guard lock(mutex_);
    KeychainQuery sameKey{.service = item.service,
                          .account = item.account,
                          .accessGroup = item.accessGroup,
                          .synchronizable = KeychainSynchronizable::any,
                          .useDataProtectionKeychain = item.dataProtectionKeychain,
                          .matchLimit = KeychainQuery::kMatchLimitAll};
    std::vector<Found> found;
    if (OSStatus s = service_->search(sameKey, false, found); s != errSecSuccess) return s;
    std::erase_if(found, [&](const Found& f) { return !f.item.samePrimaryKey(item); });
    std::string label = item.label ? *item.label : item.service ? *item.service : item.account.value_or("");
    if (!found.empty()) {
        if (!replacing) return errSecDuplicateItem;
        // The handle of exactly this key: an item of another access group or service stays as it is.
        for (auto& f : found) {
            if (f.locked) return errSecInteractionNotAllowed;
            if (OSStatus s = service_->change(f, &item.data, &item, &label); s != errSecSuccess) return s;
        }
        return errSecSuccess;
    }

    Attributes attrs = attributesOf(item);
    SecretValuePtr value = service_->secretValue(item.data);
    GError* raw = nullptr;
    if (!service_->lib.secret_service_store_sync(service_->service, schema(), attrs.get(), SECRET_COLLECTION_DEFAULT,
                                                 label.c_str(), value.get(), nullptr, &raw)) {
        OSStatus status = service_->failed(raw, "store");
        // No default collection to store into: there is no usable keychain, rather than a missing item.
        return status == errSecItemNotFound ? errSecNotAvailable : status;
    }
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::update(const KeychainQuery& query, const KeychainItemChanges& changes) {
    std::lock_guard lock(mutex_);
    std::vector<Found> found;
    if (OSStatus s = service_->search(query, false, found); s != errSecSuccess) return s;
    if (found.empty()) return errSecItemNotFound;
    for (auto& f : found) {
        if (f.locked) return errSecInteractionNotAllowed;
        // A changed item of another tool's making gets our full set of attributes with its new data.
        std::optional<KeychainItem> attributes;
        if (changes.accessible || (changes.data && f.incomplete)) {
            attributes = f.item;
            attributes->accessible = changes.accessible;
        }
        OSStatus s = service_->change(f, changes.data ? &*changes.data : nullptr, attributes ? &*attributes : nullptr,
                                      changes.label ? &*changes.label : nullptr);
        if (s != errSecSuccess) return s;
    }
    return errSecSuccess;
}

OSStatus SecretServiceKeychain::deleteItems(const KeychainQuery& query) {
    std::lock_guard lock(mutex_);
    std::vector<Found> found;
    if (OSStatus s = service_->search(query, false, found); s != errSecSuccess) return s;
    if (found.empty()) return errSecItemNotFound;
    // All or nothing: a locked item among them leaves every one in place.
    if (std::any_of(found.begin(), found.end(), [](const Found& f) { return f.locked; }))
        return errSecInteractionNotAllowed;
    for (auto& f : found) {
        GError* raw = nullptr;
        if (!service_->lib.secret_item_delete_sync(f.handle.get(), nullptr, &raw)) {
            return service_->failed(raw, "delete");
        }
    }
    return errSecSuccess;
}

}  // namespace brisko::platform
