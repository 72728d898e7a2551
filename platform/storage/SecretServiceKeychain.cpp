// Keychain items as Secret Service items: queries become attribute searches, statuses come from GErrors.
#include "platform/storage/SecretServiceKeychain.hpp"

#include <dbus/dbus.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <map>
#include <mutex>
#include <thread>

#include "platform/base/Log.hpp"
#include "platform/storage/SecretLibrary.hpp"

namespace brisko::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kSecretsBusName = "org.freedesktop.secrets";
constexpr const char* kSecretsPath = "/org/freedesktop/secrets";
constexpr const char* kSecretsInterface = "org.freedesktop.Secret.Service";
constexpr const char* kPromptInterface = "org.freedesktop.Secret.Prompt";
constexpr const char* kSessionBus = "the session bus";

// How long each step of reaching the Secret Service may wait for its answer: the session bus's handshake,
// each call to the bus, and each D-Bus call of libsecret's start with the service. A service that answers
// every call within it is used, however many calls its start takes.
constexpr std::chrono::milliseconds kConnectCallTimeout{3000};
// How long each D-Bus call of a call about items may wait for the service's answer (libsecret's own
// default is 25 s).
constexpr std::chrono::milliseconds kCallTimeout{5000};
// How long a prompt the service shows (the desktop's unlock or confirmation dialog) may wait for the
// user: from the prompt's own call until the service signals that it completed.
constexpr std::chrono::milliseconds kPromptTimeout{std::chrono::minutes(2)};

std::string spanText(std::chrono::milliseconds span) {
    const auto ms = span.count();
    return ms % 1000 == 0 ? std::to_string(ms / 1000) + " s" : std::to_string(ms) + " ms";
}

// The reason given when `peer` left a call (the D-Bus member, when known) unanswered for `span`.
std::string unansweredText(std::string_view peer, std::string_view member, std::chrono::milliseconds span) {
    return std::string(peer) + " did not answer " + (member.empty() ? "" : std::string(member) + " ") + "within " +
           spanText(span);
}

// The time by which a step must have its answer.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds span) : at_(Clock::now() + span) {}
    // 0 once it has passed.
    int millisecondsLeft() const {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at_ - Clock::now()).count();
        return left > 0 ? static_cast<int>(std::min<std::int64_t>(left, std::numeric_limits<int>::max())) : 0;
    }

private:
    Clock::time_point at_;
};

// The D-Bus calls sent on the keychain's connection that have no answer yet, and the prompt shown, as the
// connection's message filter sees them on GDBus's worker thread; a CallBound watches their age.
struct CallWatch {
    struct Call {
        std::string member;
        bool toBus;  // to the bus itself, else to the Secret Service
        Clock::time_point sent;
    };
    std::mutex mutex;
    std::condition_variable changed;
    // By serial, which grows with each call sent: the first is the oldest.
    std::map<guint32, Call> pending;
    // Since when a prompt waits for the user: from its Prompt call until its Completed signal.
    std::optional<Clock::time_point> prompting;
    // Calls are recorded only while a CallBound watches.
    bool watching = false;
};

// What the connection's message filter needs: it outlives the keychain when GDBus's worker still runs it.
struct WatchedConnection {
    const SecretLibrary* lib;
    std::shared_ptr<CallWatch> watch;
};

// Whether the message is the member `member` of a prompt (org.freedesktop.Secret.Prompt).
bool isPrompts(const SecretLibrary& lib, GDBusMessage* message, std::string_view member) {
    const char* interface = lib.g_dbus_message_get_interface(message);
    const char* name = lib.g_dbus_message_get_member(message);
    return interface && name && std::string_view(interface) == kPromptInterface && name == member;
}

// The connection's message filter: records each method call sent that expects an answer, and forgets it
// when its answer (a return or an error) comes; a prompt's own call is recorded as a prompt shown, until
// its Completed signal comes. Every message passes unchanged.
GDBusMessage* recordCalls(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer data) {
    const auto& [lib, watch] = *static_cast<const WatchedConnection*>(data);
    const GDBusMessageType type = lib->g_dbus_message_get_message_type(message);
    if (!incoming && type == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        (lib->g_dbus_message_get_flags(message) & G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED) == 0) {
        const char* member = lib->g_dbus_message_get_member(message);
        const char* destination = lib->g_dbus_message_get_destination(message);
        CallWatch::Call call{member ? member : "", destination && std::string_view(destination) == DBUS_SERVICE_DBUS,
                             Clock::now()};
        const bool prompt = isPrompts(*lib, message, "Prompt");
        {
            std::lock_guard lock(watch->mutex);
            if (!watch->watching) return message;
            if (prompt)
                watch->prompting = call.sent;
            else
                watch->pending.insert_or_assign(lib->g_dbus_message_get_serial(message), std::move(call));
        }
        watch->changed.notify_all();
    } else if (incoming && (type == G_DBUS_MESSAGE_TYPE_METHOD_RETURN || type == G_DBUS_MESSAGE_TYPE_ERROR)) {
        std::lock_guard lock(watch->mutex);
        watch->pending.erase(lib->g_dbus_message_get_reply_serial(message));
    } else if (incoming && type == G_DBUS_MESSAGE_TYPE_SIGNAL && isPrompts(*lib, message, "Completed")) {
        {
            std::lock_guard lock(watch->mutex);
            watch->prompting.reset();
        }
        watch->changed.notify_all();
    }
    return message;
}

// A GCancellable that a thread of its own cancels once the call has waited too long, so that a libsecret
// call waiting on a service that stopped answering returns then. With a watch, each D-Bus call has its own
// time: the call is cut once one of them has had no answer for `span`, so that many slow answers are
// still waited for, or once a prompt has waited kPromptTimeout for the user; without, the whole call has
// `span` for `peer` to answer. libsecret cancels a pending prompt by dismissing it.
class CallBound {
public:
    CallBound(const SecretLibrary& lib, std::chrono::milliseconds span, std::shared_ptr<CallWatch> watch)
        : CallBound(lib, span, std::move(watch), {}) {}
    CallBound(const SecretLibrary& lib, std::chrono::milliseconds span, std::string_view peer)
        : CallBound(lib, span, nullptr, peer) {}
    ~CallBound() {
        {
            std::lock_guard lock(watch_->mutex);
            done_ = true;
            watch_->watching = false;
        }
        watch_->changed.notify_all();
        watcher_.join();
        lib_.g_object_unref(cancellable_);
    }
    CallBound(const CallBound&) = delete;
    CallBound& operator=(const CallBound&) = delete;

    GCancellable* cancellable() const { return cancellable_; }
    // Why the call was cut, when its time ran out before it ended: who did not answer, and with a watch
    // which call.
    std::optional<std::string> expired() const {
        std::lock_guard lock(watch_->mutex);
        return expired_;
    }

private:
    CallBound(const SecretLibrary& lib, std::chrono::milliseconds span, std::shared_ptr<CallWatch> watch,
              std::string_view peer)
        : lib_(lib), span_(span), eachCall_(watch != nullptr), peer_(peer),
          watch_(watch ? std::move(watch) : std::make_shared<CallWatch>()), cancellable_(lib.g_cancellable_new()) {
        {
            std::lock_guard lock(watch_->mutex);
            watch_->pending.clear();
            watch_->prompting.reset();
            watch_->watching = eachCall_;
        }
        watcher_ = std::thread([this, started = Clock::now()] { cutWhenLate(started); });
    }

    void cutWhenLate(Clock::time_point started) {
        std::unique_lock lock(watch_->mutex);
        while (!done_) {
            auto due = started + span_;
            const CallWatch::Call* oldest = nullptr;
            if (eachCall_) {
                if (watch_->pending.empty() && !watch_->prompting) {
                    watch_->changed.wait(lock);
                    continue;
                }
                if (!watch_->pending.empty()) {
                    oldest = &watch_->pending.begin()->second;
                    due = oldest->sent + span_;
                }
                // The prompt's own wait, when it ends first.
                if (watch_->prompting && (!oldest || *watch_->prompting + kPromptTimeout < due)) {
                    oldest = nullptr;
                    due = *watch_->prompting + kPromptTimeout;
                }
            }
            if (Clock::now() >= due) {
                expired_ = oldest ? unansweredText(oldest->toBus ? kSessionBus : kSecretsBusName, oldest->member, span_)
                           : eachCall_ ? unansweredText(kSecretsBusName, "Prompt", kPromptTimeout)
                                       : unansweredText(peer_, "", span_);
                lock.unlock();
                lib_.g_cancellable_cancel(cancellable_);
                return;
            }
            watch_->changed.wait_until(lock, due);
        }
    }

    const SecretLibrary& lib_;
    const std::chrono::milliseconds span_;
    const bool eachCall_;
    const std::string peer_;
    const std::shared_ptr<CallWatch> watch_;
    GCancellable* cancellable_;
    bool done_ = false;  // guarded by the watch's mutex, as is expired_
    std::optional<std::string> expired_;
    std::thread watcher_;
};

constexpr const char* kService = "service";
constexpr const char* kAccount = "account";
constexpr const char* kAccessGroup = "accessGroup";
constexpr const char* kAccessible = "accessible";
constexpr const char* kSynchronizable = "synchronizable";
constexpr const char* kKeychain = "keychain";
constexpr const char* kDataProtection = "data-protection";
constexpr const char* kFileBased = "file-based";
constexpr const char* kContentType = "application/octet-stream";
// The collection new items go into.
constexpr const char* kDefaultCollection = "/org/freedesktop/secrets/aliases/default";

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

// The D-Bus properties of a new item: its label, and its attributes with the schema's name, as libsecret
// gives an item of a schema.
Attributes itemProperties(const KeychainItem& item, const std::string& label) {
    Attributes attributes = attributesOf(item);
    put(attributes.get(), "xdg:schema", SecretServiceKeychain::kSchemaName);
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE("a{ss}"));
    GHashTableIter it;
    gpointer name = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&it, attributes.get());
    while (g_hash_table_iter_next(&it, &name, &value))
        g_variant_builder_add(&builder, "{ss}", static_cast<const gchar*>(name), static_cast<const gchar*>(value));
    Attributes properties(g_hash_table_new_full(g_str_hash, g_str_equal, nullptr,
                                                [](gpointer v) { g_variant_unref(static_cast<GVariant*>(v)); }));
    g_hash_table_insert(properties.get(), const_cast<gchar*>("org.freedesktop.Secret.Item.Label"),
                        g_variant_ref_sink(g_variant_new_string(label.c_str())));
    g_hash_table_insert(properties.get(), const_cast<gchar*>("org.freedesktop.Secret.Item.Attributes"),
                        g_variant_ref_sink(g_variant_builder_end(&builder)));
    return properties;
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

// The search that finds the item of this primary key, among others that lack an attribute it has.
KeychainQuery sameKeySearch(const KeychainItem& item) {
    return KeychainQuery{.service = item.service,
                         .account = item.account,
                         .accessGroup = item.accessGroup,
                         .synchronizable = KeychainSynchronizable::any,
                         .useDataProtectionKeychain = item.dataProtectionKeychain,
                         .matchLimit = KeychainQuery::kMatchLimitAll};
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
    // The session bus connection libsecret's service uses, with a filter that records the keychain's
    // calls on it (the app has no other GDBus user).
    GDBusConnection* connection;
    std::shared_ptr<CallWatch> watch;
    guint filter;
    SecretService* service = nullptr;

    Service(const SecretLibrary& library, GDBusConnection* taken) : lib(library), connection(taken) {
        watch = std::make_shared<CallWatch>();
        filter = lib.g_dbus_connection_add_filter(connection, recordCalls, new WatchedConnection{&lib, watch},
                                                  [](gpointer data) { delete static_cast<WatchedConnection*>(data); });
    }
    ~Service() {
        if (service) lib.g_object_unref(service);
        lib.g_dbus_connection_remove_filter(connection, filter);
        lib.g_object_unref(connection);
    }
    Service(const Service&) = delete;
    Service& operator=(const Service&) = delete;

    // The Secret Service over a new connection to the session bus, each D-Bus call of the way bounded;
    // nullptr with the reason when one is not answered in time or fails.
    static std::unique_ptr<Service> open(const SecretLibrary& lib, std::string& whyNot);

    // Runs a libsecret call, `call(cancellable, &error)` that answers whether it succeeded, with a
    // cancellable that expires once one of its D-Bus calls has had no answer for `span`, or a prompt it
    // shows none from the user for kPromptTimeout; the status it ends with, errSecNotAvailable when the
    // service did not answer in time.
    template <class Call>
    OSStatus eachCallBounded(std::chrono::milliseconds span, std::string_view name, Call&& call) const {
        CallBound bound(lib, span, watch);
        GError* raw = nullptr;
        const bool succeeded = call(bound.cancellable(), &raw);
        ErrorPtr error(raw);
        if (succeeded) return errSecSuccess;
        if (auto expired = bound.expired()) {
            log(LogLevel::warning, "platform", "Secret Service " + std::string(name) + ": " + *expired);
            return errSecNotAvailable;
        }
        return error ? statusFrom(lib, error.get(), name) : errSecIO;
    }

    SecretValuePtr secretValue(const Data& data) const {
        return SecretValuePtr(lib.secret_value_new(reinterpret_cast<const gchar*>(data.data()),
                                                   static_cast<gssize>(data.size()), kContentType),
                              {&lib});
    }

    // Creates an item with these properties in the default collection, beside any other: the service's
    // "replace" would take an item whose attributes include all of the new one's (another access group's
    // item of the same service and account) for the same item and overwrite it. A locked collection is
    // unlocked first, which may wait for the desktop's prompt; still locked, the creation fails as locked.
    bool createItem(GHashTable* properties, SecretValue* value, GCancellable* c, GError** e) const {
        const auto create = [&] {
            GText path(lib.secret_service_create_item_dbus_path_sync(service, kDefaultCollection, properties, value,
                                                                     SECRET_ITEM_CREATE_NONE, c, e));
            return path != nullptr;
        };
        if (create()) return true;
        if (!g_error_matches(*e, lib.secret_error_get_quark(), SECRET_ERROR_IS_LOCKED)) return false;
        g_clear_error(e);
        SecretCollection* collection =
            lib.secret_collection_new_for_dbus_path_sync(service, kDefaultCollection, SECRET_COLLECTION_NONE, c, e);
        if (!collection) return false;
        GList one{collection, nullptr, nullptr};
        lib.secret_service_unlock_sync(service, &one, c, nullptr, e);
        lib.g_object_unref(collection);
        return *e == nullptr && create();
    }

    // Gives the found item the data, the attributes of `attributesFrom` and the label that are given.
    OSStatus change(Found& f, const Data* data, const KeychainItem* attributesFrom, const std::string* label) {
        SecretItem* handle = f.handle.get();
        if (data) {
            SecretValuePtr value = secretValue(*data);
            OSStatus s = eachCallBounded(kCallTimeout, "set secret", [&](GCancellable* c, GError** e) {
                return lib.secret_item_set_secret_sync(handle, value.get(), c, e) != FALSE;
            });
            if (s != errSecSuccess) return s;
        }
        if (attributesFrom) {
            Attributes attrs = attributesOf(*attributesFrom);
            OSStatus s = eachCallBounded(kCallTimeout, "set attributes", [&](GCancellable* c, GError** e) {
                return lib.secret_item_set_attributes_sync(handle, schema(), attrs.get(), c, e) != FALSE;
            });
            if (s != errSecSuccess) return s;
        }
        if (label) {
            OSStatus s = eachCallBounded(kCallTimeout, "set label", [&](GCancellable* c, GError** e) {
                return lib.secret_item_set_label_sync(handle, label->c_str(), c, e) != FALSE;
            });
            if (s != errSecSuccess) return s;
        }
        return errSecSuccess;
    }

    // The items that match the query, as the service finds them (locked ones included).
    OSStatus searchMatching(const KeychainQuery& query, std::vector<ItemPtr>& out) const {
        out.clear();
        Attributes attrs = searchAttributes(query);
        GList* list = nullptr;
        OSStatus s = eachCallBounded(kCallTimeout, "search", [&](GCancellable* c, GError** e) {
            list = lib.secret_service_search_sync(service, schema(), attrs.get(), SECRET_SEARCH_ALL, c, e);
            return *e == nullptr;
        });
        for (GList* l = list; l; l = l->next) {
            ItemPtr handle(static_cast<SecretItem*>(l->data), {&lib});
            bool complete = true;
            if (query.matches(itemFrom(lib, handle.get(), complete))) out.push_back(std::move(handle));
        }
        g_list_free(list);  // the items themselves are owned by `out` or were released
        return s;
    }

    // Items matching the query, oldest first. Locked ones are unlocked when the service can (it may ask
    // the user through the desktop's prompt, which is given time for an answer); each call to the service
    // is bounded, so that a service that stops answering fails the call instead of holding it.
    OSStatus search(const KeychainQuery& query, bool loadSecrets, std::vector<Found>& out) {
        out.clear();
        std::vector<ItemPtr> matching;
        if (OSStatus s = searchMatching(query, matching); s != errSecSuccess) return s;
        GList* locked = nullptr;
        for (auto& handle : matching) {
            if (lib.secret_item_get_locked(handle.get())) locked = g_list_prepend(locked, handle.get());
        }
        if (locked) {
            CallBound bound(lib, kCallTimeout, watch);
            GError* raw = nullptr;
            // As a search that unlocks: a refused or failed unlock leaves the items locked.
            const gint unlocked = lib.secret_service_unlock_sync(service, locked, bound.cancellable(), nullptr, &raw);
            g_list_free(locked);
            ErrorPtr ignored(raw);
            // Found again, for their state after the unlock.
            if (unlocked > 0) {
                if (OSStatus s = searchMatching(query, matching); s != errSecSuccess) return s;
            }
        }
        if (loadSecrets) {
            GList* open = nullptr;
            for (auto& handle : matching) {
                if (!lib.secret_item_get_locked(handle.get())) open = g_list_prepend(open, handle.get());
            }
            if (open) {
                OSStatus s = eachCallBounded(kCallTimeout, "load secrets", [&](GCancellable* c, GError** e) {
                    return lib.secret_item_load_secrets_sync(open, c, e) != FALSE;
                });
                g_list_free(open);
                if (s != errSecSuccess) return s;
            }
        }
        for (auto& handle : matching) {
            bool complete = true;
            KeychainItem item = itemFrom(lib, handle.get(), complete);
            const bool isLocked = lib.secret_item_get_locked(handle.get()) != FALSE;
            out.push_back(Found{std::move(handle), std::move(item), isLocked, !complete});
        }
        std::stable_sort(out.begin(), out.end(),
                         [](const Found& a, const Found& b) { return a.item.creationDate < b.item.creationDate; });
        return errSecSuccess;
    }
};

SecretServiceKeychain::SecretServiceKeychain(std::unique_ptr<Service> service) : service_(std::move(service)) {}
SecretServiceKeychain::~SecretServiceKeychain() = default;

namespace {

// A libdbus error, freed with its holder; its message, else `otherwise`, is the reason given.
struct BusError {
    DBusError error;
    BusError() { dbus_error_init(&error); }
    ~BusError() { dbus_error_free(&error); }
    BusError(const BusError&) = delete;
    BusError& operator=(const BusError&) = delete;
    std::string reason(const std::string& otherwise) const {
        return dbus_error_is_set(&error) && error.message ? error.message : otherwise;
    }
    // Whether the call's time ran out without an answer (or it was never sent).
    bool timedOut() const {
        return !dbus_error_is_set(&error) || dbus_error_has_name(&error, DBUS_ERROR_NO_REPLY) ||
               dbus_error_has_name(&error, DBUS_ERROR_TIMEOUT) || dbus_error_has_name(&error, DBUS_ERROR_TIMED_OUT);
    }
    // Whether nobody answered: the time ran out, or the peer or the connection is gone (rather than an
    // error answer).
    bool unanswered() const {
        return timedOut() || dbus_error_has_name(&error, DBUS_ERROR_DISCONNECTED) ||
               dbus_error_has_name(&error, DBUS_ERROR_SERVICE_UNKNOWN) ||
               dbus_error_has_name(&error, DBUS_ERROR_NAME_HAS_NO_OWNER);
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

// The session bus's address as libdbus finds it: $DBUS_SESSION_BUS_ADDRESS, else the user's bus socket
// in $XDG_RUNTIME_DIR, else autolaunch.
std::string sessionBusAddress() {
    if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address && *address) return address;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const std::string path = std::string(runtime) + "/bus";
        struct stat st {};
        if (::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == ::geteuid()) {
            std::unique_ptr<char, decltype(&dbus_free)> escaped(dbus_address_escape_value(path.c_str()), dbus_free);
            if (escaped) return "unix:path=" + std::string(escaped.get());
        }
    }
    return "autolaunch:";
}

// Sends `call` and waits for its reply, as long as one call may; nullptr with `error` set when none came.
MessagePtr callBounded(DBusConnection* bus, MessagePtr call, BusError& error) {
    if (!call) return nullptr;
    return MessagePtr(dbus_connection_send_with_reply_and_block(
        bus, call.get(), static_cast<int>(kConnectCallTimeout.count()), &error.error));
}

// A method of the bus itself, with the Secret Service's name (and `flags` when given) as its arguments
// when `aboutSecrets`.
MessagePtr busMethod(const char* method, bool aboutSecrets, std::optional<dbus_uint32_t> flags = std::nullopt) {
    MessagePtr call(dbus_message_new_method_call(DBUS_SERVICE_DBUS, DBUS_PATH_DBUS, DBUS_INTERFACE_DBUS, method));
    const char* name = kSecretsBusName;
    if (!call || (aboutSecrets && !dbus_message_append_args(call.get(), DBUS_TYPE_STRING, &name, DBUS_TYPE_INVALID)) ||
        (flags && !dbus_message_append_args(call.get(), DBUS_TYPE_UINT32, &*flags, DBUS_TYPE_INVALID))) {
        return nullptr;
    }
    return call;
}

// Opens a private connection to the session bus and registers it, each step bounded: libdbus's own
// dbus_bus_get waits without a bound for a bus that accepts the connection and never answers.
std::optional<std::string> openSessionBus(std::unique_ptr<DBusConnection, ConnectionCloser>& out) {
    BusError error;
    DBusConnection* bus = dbus_connection_open_private(sessionBusAddress().c_str(), &error.error);
    if (!bus) return error.reason("no session bus");
    out.reset(bus);
    // The bus going away ends this connection, not the process.
    dbus_connection_set_exit_on_disconnect(bus, FALSE);
    const Deadline handshake(kConnectCallTimeout);
    while (!dbus_connection_get_is_authenticated(bus)) {
        const int left = handshake.millisecondsLeft();
        if (left == 0) return unansweredText(kSessionBus, "", kConnectCallTimeout);
        if (!dbus_connection_read_write(bus, left)) return "the session bus closed the connection";
    }
    if (!callBounded(bus, busMethod("Hello", false), error)) {
        const std::string silent = unansweredText(kSessionBus, "Hello", kConnectCallTimeout);
        return error.timedOut() ? silent : error.reason(silent);
    }
    return std::nullopt;
}

// Makes sure a Secret Service owns its name on the session bus, starting an activatable one, and that
// it answers, each call within its bound; the reason when none does. It asks over a private libdbus
// connection, closed on return: libdbus is the library Qt's D-Bus module is built on, so the app maps it
// anyway, and it serves any thread, with or without a Qt application, and leaves no thread behind;
// libsecret and GIO are loaded only once a service answers.
std::optional<std::string> secretServiceMissing() {
    std::unique_ptr<DBusConnection, ConnectionCloser> bus;
    if (auto failed = openSessionBus(bus)) return failed;

    BusError error;
    MessagePtr owned = callBounded(bus.get(), busMethod("NameHasOwner", true), error);
    dbus_bool_t has = FALSE;
    if (!owned || !dbus_message_get_args(owned.get(), &error.error, DBUS_TYPE_BOOLEAN, &has, DBUS_TYPE_INVALID)) {
        const std::string silent = unansweredText(kSessionBus, "NameHasOwner", kConnectCallTimeout);
        return error.timedOut() ? silent : error.reason(silent);
    }
    if (!has) {
        dbus_uint32_t started = 0;
        MessagePtr reply = callBounded(bus.get(), busMethod("StartServiceByName", true, 0u), error);
        if (!reply ||
            !dbus_message_get_args(reply.get(), &error.error, DBUS_TYPE_UINT32, &started, DBUS_TYPE_INVALID)) {
            return error.timedOut() ? "the Secret Service did not start within " + spanText(kConnectCallTimeout)
                                    : error.reason("the Secret Service did not start");
        }
    }
    // A daemon may own the name and answer nothing; libsecret would wait its default 25 seconds at each
    // of several calls. Any answer to a property of the service, even an error, shows it serves.
    MessagePtr get(dbus_message_new_method_call(kSecretsBusName, kSecretsPath, DBUS_INTERFACE_PROPERTIES, "Get"));
    const char* interface = kSecretsInterface;
    const char* property = "Collections";
    if (!get || !dbus_message_append_args(get.get(), DBUS_TYPE_STRING, &interface, DBUS_TYPE_STRING, &property,
                                          DBUS_TYPE_INVALID)) {
        return "out of memory";
    }
    if (!callBounded(bus.get(), std::move(get), error) && error.unanswered()) {
        return error.timedOut() ? unansweredText(kSecretsBusName, "Get", kConnectCallTimeout)
                                : error.reason("the Secret Service went away");
    }
    return std::nullopt;
}

}  // namespace

std::unique_ptr<SecretServiceKeychain::Service> SecretServiceKeychain::Service::open(const SecretLibrary& lib,
                                                                                     std::string& whyNot) {
    GError* raw = nullptr;
    GDBusConnection* connection = nullptr;
    std::optional<std::string> expired;
    {
        // GIO's connection to the session bus, which the service below takes too: its handshake and the
        // bus's answer to Hello.
        CallBound bound(lib, kConnectCallTimeout, kSessionBus);
        connection = lib.g_bus_get_sync(G_BUS_TYPE_SESSION, bound.cancellable(), &raw);
        expired = bound.expired();
    }
    ErrorPtr error(raw);
    if (!connection) {
        whyNot = expired ? *expired : error && error->message ? error->message : "no session bus";
        return nullptr;
    }
    // The bus going away ends the keychain's calls, not the process.
    lib.g_dbus_connection_set_exit_on_close(connection, FALSE);
    auto opened = std::make_unique<Service>(lib, connection);
    {
        // A service of the keychain's own (libsecret's default one lives as long as the process) and its
        // start: the service's properties, the session for secrets, the collections.
        CallBound bound(lib, kConnectCallTimeout, opened->watch);
        opened->service = lib.secret_service_open_sync(
            lib.secret_service_get_type(), nullptr,
            static_cast<SecretServiceFlags>(SECRET_SERVICE_OPEN_SESSION | SECRET_SERVICE_LOAD_COLLECTIONS),
            bound.cancellable(), &raw);
        expired = bound.expired();
    }
    error.reset(raw);
    if (!opened->service) {
        whyNot = expired ? *expired : error && error->message ? error->message : "no Secret Service";
        return nullptr;
    }
    return opened;
}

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
    auto service = Service::open(*lib, whyNot);
    if (!service) return nullptr;
    return std::shared_ptr<SecretServiceKeychain>(new SecretServiceKeychain(std::move(service)));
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
    std::vector<Found> found;
    if (OSStatus s = service_->search(sameKeySearch(item), false, found); s != errSecSuccess) return s;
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

    Attributes properties = itemProperties(item, label);
    SecretValuePtr value = service_->secretValue(item.data);
    // Each call is bounded, CreateItem too; only the unlock prompt of a locked collection waits for the user.
    OSStatus status = service_->eachCallBounded(kCallTimeout, "store", [&](GCancellable* c, GError** e) {
        return service_->createItem(properties.get(), value.get(), c, e);
    });
    // No default collection to store into: there is no usable keychain, rather than a missing item.
    return status == errSecItemNotFound ? errSecNotAvailable : status;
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
    return deleteMatching(query, nullptr);
}

OSStatus SecretServiceKeychain::deleteExactly(const KeychainItem& key) {
    return deleteMatching(sameKeySearch(key), &key);
}

OSStatus SecretServiceKeychain::deleteMatching(const KeychainQuery& query, const KeychainItem* sameKeyAs) {
    std::lock_guard lock(mutex_);
    std::vector<Found> found;
    if (OSStatus s = service_->search(query, false, found); s != errSecSuccess) return s;
    if (sameKeyAs) {
        std::erase_if(found, [&](const Found& f) {
            return !f.item.samePrimaryKey(*sameKeyAs) || f.item.isNewerThan(*sameKeyAs);
        });
    }
    if (found.empty()) return errSecItemNotFound;
    // All or nothing: a locked item among them leaves every one in place.
    if (std::any_of(found.begin(), found.end(), [](const Found& f) { return f.locked; }))
        return errSecInteractionNotAllowed;
    for (auto& f : found) {
        // The service may ask the user to confirm, through a prompt.
        OSStatus s = service_->eachCallBounded(kCallTimeout, "delete", [&](GCancellable* c, GError** e) {
            return service_->lib.secret_item_delete_sync(f.handle.get(), c, e) != FALSE;
        });
        if (s != errSecSuccess) return s;
    }
    return errSecSuccess;
}

}  // namespace brisko::platform
