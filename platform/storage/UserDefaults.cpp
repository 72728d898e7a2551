// User-defaults domains kept in memory and written through to XML property-list files.
#include "platform/storage/UserDefaults.hpp"

#include "platform/base/Error.hpp"
#include "platform/base/Log.hpp"
#include "platform/storage/Bundle.hpp"
#include "platform/storage/FileSystem.hpp"
#include "platform/storage/ProcessInfo.hpp"
#include "platform/storage/PropertyList.hpp"

namespace brisko::platform {

// One domain's values, loaded from its file on first use and written back whole after each change.
struct UserDefaults::Store::Domain {
    std::optional<std::filesystem::path> path;
    // Guards every other field; each method ending in Locked expects the caller to hold it, as the
    // UserDefaults methods do with a lock_guard taken after Store::domain has returned.
    std::mutex mutex;
    bool loaded = false;
    bool exists = false;  // a file (or, in memory, a set value) makes the domain exist
    // Set by every saveLocked; synchronize rewrites the domain only while this is true.
    bool lastWriteFailed = false;
    Dictionary values;

    // Reads the file once per Domain object. loaded is set before reading, so a missing,
    // unreadable or damaged file is not read again, and the domain keeps starting from the empty
    // values.
    void loadLocked() {
        if (loaded) return;
        loaded = true;
        // A missing file leaves exists false, so persistentDomainForName answers nothing until a
        // save or a set creates the domain.
        if (!path || !FileSystem::fileExists(*path)) return;
        exists = true;
        try {
            Value v = PropertyList::readFile(*path);
            // A file that parses but whose root is not a dictionary, such as an array, falls
            // through to the damaged-file path just as a parse error does.
            if (auto* d = v.dictionary()) {
                values = std::move(*d);
                return;
            }
        } catch (const ErrorException& e) {
            log(LogLevel::warning, "platform",
                "User defaults file " + path->string() + " is unreadable: " + e.error().description());
        }
        // Keep the unreadable file for the user rather than overwriting it with the next change.
        auto aside = FileSystem::setAsideDamagedFile(*path);
        log(LogLevel::warning, "platform",
            "User defaults file " + path->string() + " is damaged; starting empty" +
                (aside ? "; the old file is kept as " + aside->string() : std::string()));
    }

    // Marks the domain as existing even without a path, which is the only way a memory store's
    // domain comes to exist. The whole dictionary is written on each change, not just the changed
    // key.
    void saveLocked() {
        exists = true;
        if (!path) return;
        try {
            Data bytes = PropertyList::write(Value(values), PropertyListFormat::xml);
            // The file is limited to the owner's read and write, and the config folder is created
            // on the first save.
            FileSystem::writeFileAtomically(*path, bytes, {.mode = 0600, .createDirectories = true});
            lastWriteFailed = false;
        } catch (const ErrorException& e) {
            // The in-memory values keep the change even though the file does not, so reads still
            // see it; synchronize retries the write.
            lastWriteFailed = true;
            log(LogLevel::error, "platform",
                "Could not save user defaults to " + path->string() + ": " + e.error().description());
        }
    }

    // loaded is set so the file is not read back. If removeItem fails, the domain looks empty and
    // non-existent in this process while the old file stays on disk.
    void removeLocked() {
        loaded = true;
        exists = false;
        values.clear();
        if (path && FileSystem::fileExists(*path)) {
            try {
                FileSystem::removeItem(*path);
            } catch (const ErrorException& e) {
                log(LogLevel::error, "platform", "Could not remove " + path->string() + ": " + e.error().description());
            }
        }
    }
};

namespace {

// Guarded by sharedStoreMutex. It is created lazily by shared() and replaced by setShared.
std::mutex sharedStoreMutex;
std::shared_ptr<UserDefaults::Store> sharedStore;

// Domain names become file names: "/" and "%" are escaped, and names that a folder listing shows
// specially get a prefix.
std::string fileNameForDomain(std::string_view name) {
    std::string out;
    for (char c : name) {
        if (c == '/')
            out += "%2F";
        else if (c == '%')
            out += "%25";
        else if (c == '\0')
            out += "%00";
        else
            out += c;
    }
    // Example: "" becomes "%.plist", ".hidden" becomes "%.hidden.plist" and "a/b" becomes
    // "a%2Fb.plist". Because a name's own "%" is escaped as "%25", the added prefix cannot clash
    // with another name's file.
    if (out.empty() || out[0] == '.') out = "%" + out;
    return out + ".plist";
}

}  // namespace

std::shared_ptr<UserDefaults::Store> UserDefaults::Store::inFolder(std::filesystem::path folder) {
    // The constructor is private, so make_shared cannot reach it.
    return std::shared_ptr<Store>(new Store(std::move(folder)));
}

std::shared_ptr<UserDefaults::Store> UserDefaults::Store::inMemory() {
    return std::shared_ptr<Store>(new Store(std::nullopt));
}

std::shared_ptr<UserDefaults::Store> UserDefaults::Store::shared() {
    std::lock_guard lock(sharedStoreMutex);
    // After setShared(nullptr), the next call builds a fresh store from the config directory.
    if (!sharedStore) sharedStore = inFolder(FileSystem::configDirectory());
    return sharedStore;
}

void UserDefaults::Store::setShared(std::shared_ptr<Store> store) {
    std::lock_guard lock(sharedStoreMutex);
    sharedStore = std::move(store);
}

std::optional<std::filesystem::path> UserDefaults::Store::pathForDomain(std::string_view name) const {
    if (!folder_) return std::nullopt;
    return *folder_ / fileNameForDomain(name);
}

// The same Domain is returned for a name for as long as the store lives. All UserDefaults objects
// on this store and name therefore share its values and its mutex. mutex_ guards only the map.
std::shared_ptr<UserDefaults::Store::Domain> UserDefaults::Store::domain(std::string_view name) {
    std::lock_guard lock(mutex_);
    auto it = domains_.find(name);
    if (it != domains_.end()) return it->second;
    auto d = std::make_shared<Domain>();
    d->path = pathForDomain(name);
    domains_.emplace(std::string(name), d);
    return d;
}

std::shared_ptr<UserDefaults> UserDefaults::standard() {
    // Made without a store, so each call resolves Store::shared() again, including after
    // setShared.
    static auto instance = std::make_shared<UserDefaults>();
    return instance;
}

std::string UserDefaults::standardDomainName() {
    if (auto id = Bundle::main()->bundleIdentifier()) return *id;
    return ProcessInfo::processInfo().processName();
}

UserDefaults::UserDefaults(std::optional<std::string> suiteName, std::shared_ptr<Store> store)
    : suiteName_(suiteName && !suiteName->empty() ? std::move(suiteName) : std::nullopt), store_(std::move(store)) {}

std::string UserDefaults::domainName() const {
    return suiteName_ ? *suiteName_ : standardDomainName();
}

std::shared_ptr<UserDefaults::Store> UserDefaults::store() const {
    // Resolved on every call, so a store installed later with setShared takes effect for objects
    // made without one.
    return store_ ? store_ : Store::shared();
}

std::shared_ptr<UserDefaults::Store::Domain> UserDefaults::domain() const {
    return store()->domain(domainName());
}

std::optional<Value> UserDefaults::objectForKey(std::string_view key) const {
    auto d = domain();
    std::lock_guard lock(d->mutex);
    d->loadLocked();
    auto it = d->values.find(key);
    if (it == d->values.end()) return std::nullopt;
    return it->second;
}

std::optional<std::string> UserDefaults::stringForKey(std::string_view key) const {
    auto v = objectForKey(key);
    if (v && v->string()) return *v->string();
    return std::nullopt;
}

std::optional<std::int64_t> UserDefaults::integerForKey(std::string_view key) const {
    auto v = objectForKey(key);
    if (!v) return std::nullopt;
    if (auto i = v->integer()) return i;
    // Only after integer() fails: a true Boolean gives 1 and a false one gives 0. Every other type
    // is left to truncatedInteger.
    if (auto b = v->boolean()) return *b ? 1 : 0;
    return v->truncatedInteger();
}

std::optional<bool> UserDefaults::boolForKey(std::string_view key) const {
    auto v = objectForKey(key);
    if (!v) return std::nullopt;
    if (auto b = v->boolean()) return b;
    // Any value that number() answers is true unless it equals 0, so 0.0 gives false and 2 gives
    // true.
    if (auto d = v->number()) return *d != 0;
    return std::nullopt;
}

std::optional<double> UserDefaults::doubleForKey(std::string_view key) const {
    auto v = objectForKey(key);
    if (!v) return std::nullopt;
    if (auto d = v->number()) return d;
    if (auto b = v->boolean()) return *b ? 1.0 : 0.0;
    return std::nullopt;
}

std::optional<Data> UserDefaults::dataForKey(std::string_view key) const {
    auto v = objectForKey(key);
    if (v && v->data()) return *v->data();
    return std::nullopt;
}

std::optional<Array> UserDefaults::arrayForKey(std::string_view key) const {
    auto v = objectForKey(key);
    if (v && v->array()) return *v->array();
    return std::nullopt;
}

std::optional<Dictionary> UserDefaults::dictionaryForKey(std::string_view key) const {
    auto v = objectForKey(key);
    if (v && v->dictionary()) return *v->dictionary();
    return std::nullopt;
}

bool UserDefaults::setObject(const Value& value, std::string_view key) {
    // Checked before the null case, so setting a null value under an empty key also answers false.
    if (key.empty()) return false;
    if (value.isNull()) {
        // Answers true even when the key was absent.
        removeObjectForKey(key);
        return true;
    }
    if (!PropertyList::isPropertyList(value)) {
        log(LogLevel::warning, "platform",
            "Refusing to store a value without a property-list form under " + std::string(key));
        return false;
    }
    auto d = domain();
    std::lock_guard lock(d->mutex);
    // Loading before the insert makes the write carry the file's other keys, not only this one.
    d->loadLocked();
    d->values.insert_or_assign(std::string(key), value);
    d->saveLocked();
    return true;
}

void UserDefaults::removeObjectForKey(std::string_view key) {
    auto d = domain();
    std::lock_guard lock(d->mutex);
    d->loadLocked();
    auto it = d->values.find(key);
    // A missing key writes nothing, so a removal never creates the file or the domain.
    if (it == d->values.end()) return;
    d->values.erase(it);
    d->saveLocked();
}

Dictionary UserDefaults::dictionaryRepresentation() const {
    auto d = domain();
    std::lock_guard lock(d->mutex);
    d->loadLocked();
    return d->values;
}

std::optional<Dictionary> UserDefaults::persistentDomainForName(std::string_view name) const {
    // Uses this object's store but the given name: this is the same Domain that a suite of that
    // name reads. An empty name is not the standard domain here; it maps to the file "%.plist".
    auto d = store()->domain(name);
    std::lock_guard lock(d->mutex);
    d->loadLocked();
    if (!d->exists) return std::nullopt;
    return d->values;
}

void UserDefaults::setPersistentDomain(Dictionary values, std::string_view name) {
    if (!PropertyList::isPropertyList(Value(values))) {
        log(LogLevel::warning, "platform",
            "Refusing to store a domain without a property-list form: " + std::string(name));
        return;
    }
    auto d = store()->domain(name);
    std::lock_guard lock(d->mutex);
    // Marked loaded without reading, so the file's previous contents are replaced rather than
    // merged.
    d->loaded = true;
    d->values = std::move(values);
    d->saveLocked();
}

void UserDefaults::removePersistentDomainForName(std::string_view name) {
    auto d = store()->domain(name);
    std::lock_guard lock(d->mutex);
    d->removeLocked();
}

bool UserDefaults::synchronize() {
    auto d = domain();
    std::lock_guard lock(d->mutex);
    // Touches only this object's domain and rewrites it only after a failed write; otherwise it
    // returns true without any disk access.
    if (d->lastWriteFailed) d->saveLocked();
    return !d->lastWriteFailed;
}

}  // namespace brisko::platform
