// Populating a container from the registrants, eager creation, look-up and caching.
#include "core/ComponentContainer.hpp"

#include "core/App.hpp"
#include "core/ComponentLifecycleMaintainer.hpp"
#include "core/CoreLogger.hpp"

namespace brisko::core {
namespace {

// These are the codes and message formats passed to CoreLogger::logError, and each call supplies
// one argument, the protocol name.
constexpr std::string_view kDuplicateProtocolCode = "I-COR000029";
constexpr std::string_view kDuplicateProtocolMessage =
    "Attempted to register protocol %@, but it already has an implementation.";
constexpr std::string_view kNonConformingInstanceCode = "I-COR000030";
constexpr std::string_view kNonConformingInstanceMessage =
    "An instance conforming to %@ was requested, but the instance provided does not conform to the protocol";

// This is the process-wide registrant list, with its own mutex so that registration and copying
// out are serialized.
struct RegistrantSet {
    std::mutex mutex;
    ComponentContainer::Registrants classes;
};

// A function-local static, constructed on first use; C++ makes that construction thread-safe.
RegistrantSet& registrantSet() {
    static RegistrantSet set;
    return set;
}

}  // namespace

// Only the first registrant under a className is kept. Later ones with the same name return here
// unchanged, and first-registration order becomes the populate order.
void ComponentContainer::registerAsComponentRegistrant(std::shared_ptr<const LibraryClass> registrant) {
    auto& set = registrantSet();
    std::lock_guard lock(set.mutex);
    for (const auto& existing : set.classes) {
        if (existing->className == registrant->className) return;
    }
    set.classes.push_back(std::move(registrant));
}

// Returns a copy taken under the lock, so callers iterate without holding it.
ComponentContainer::Registrants ComponentContainer::registeredRegistrants() {
    auto& set = registrantSet();
    std::lock_guard lock(set.mutex);
    return set.classes;
}

// The lambda copies the registrants and filters them before delegating. For the XR core app
// (matched by both name and sender ID), the kAppVouchComponentClassName registrant is erased, so
// its components never enter this container. A null app keeps every registrant.
ComponentContainer::ComponentContainer(const std::shared_ptr<App>& app)
    : ComponentContainer(app, [&] {
          auto registrants = registeredRegistrants();
          // The XR core app never gets the attestation component.
          if (app && isAppForXRCore(*app)) {
              std::erase_if(registrants, [](const auto& r) { return r->className == kAppVouchComponentClassName; });
          }
          return registrants;
      }()) {}

ComponentContainer::ComponentContainer(const std::shared_ptr<App>& app, const Registrants& registrants) : app_(app) {
    populateComponentsFromRegisteredClasses(registrants, app);
}

bool ComponentContainer::isAppForXRCore(const App& app) {
    return app.name() == kXRCoreAppName && app.options()->ECMSenderID() == kXRCoreECMSenderID;
}

void ComponentContainer::populateComponentsFromRegisteredClasses(const Registrants& registrants,
                                                                 const std::shared_ptr<App>& app) {
    // Starts an empty eager list. instantiateEagerComponents later moves it out and resets it,
    // which is what limits eager creation to one pass.
    eagerProtocolsToInstantiate_.emplace();
    const bool isDefaultApp = app && app->isDefaultApp();
    for (const auto& registrant : registrants) {
        if (!registrant->isLibrary()) continue;
        for (auto& component : registrant->componentsToRegister()) {
            const std::string& key = component.protocol().name();
            // The first component seen for a protocol name wins. Later ones are logged and
            // skipped, so registrant order picks the implementation.
            if (components_.contains(key)) {
                CoreLogger::logError(kLoggerServiceCore, kDuplicateProtocolCode, kDuplicateProtocolMessage, {key});
                continue;
            }
            const auto timing = component.instantiationTiming();
            // alwaysEager is always queued. eagerInDefaultApp is queued only for a non-null
            // default app, and lazy never is. The protocol is copied into the queue before the
            // component is moved into the map.
            if (timing == InstantiationTiming::alwaysEager ||
                (timing == InstantiationTiming::eagerInDefaultApp && isDefaultApp)) {
                eagerProtocolsToInstantiate_->push_back(component.protocol());
            }
            components_.emplace(key, std::move(component));
        }
    }
}

void ComponentContainer::instantiateEagerComponents() {
    std::lock_guard lock(mutex_);
    // Once the list has been reset, this returns at once. Clearing it before creating anything
    // means a creation block that re-enters cannot replay the list.
    if (!eagerProtocolsToInstantiate_) return;
    auto eager = std::move(*eagerProtocolsToInstantiate_);
    eagerProtocolsToInstantiate_.reset();
    // Each protocol goes through the normal look-up, so cacheable results are kept for later
    // requests; the returned instances are discarded.
    for (const auto& protocol : eager) instanceForProtocol(protocol);
}

std::shared_ptr<ComponentInstance> ComponentContainer::instanceForProtocol(const Protocol& protocol) {
    std::lock_guard lock(mutex_);
    // A cache hit skips the creation block entirely.
    if (auto it = cachedInstances_.find(protocol.name()); it != cachedInstances_.end()) return it->second;
    auto component = components_.find(protocol.name());
    if (component == components_.end()) return nullptr;
    // A copy: the block may run look-ups that change the component table.
    const Component::CreationBlock block = component->second.creationBlock();
    return instantiateInstanceForProtocol(protocol, block);
}

std::shared_ptr<ComponentInstance>
ComponentContainer::instantiateInstanceForProtocol(const Protocol& protocol, const Component::CreationBlock& block) {
    if (!block) return nullptr;
    // The flag starts false, so an instance is cached only when the block sets it. Otherwise every
    // request runs the block again.
    bool isCacheable = false;
    auto instance = block(*this, isCacheable);
    if (!instance) return nullptr;
    if (!protocol.isConformedToBy(*instance)) {
        CoreLogger::logError(kLoggerServiceCore, kNonConformingInstanceCode, kNonConformingInstanceMessage,
                             {protocol.name()});
    }
    if (isCacheable) cachedInstances_[protocol.name()] = instance;
    return instance;
}

void ComponentContainer::removeAllCachedInstances() {
    std::lock_guard lock(mutex_);
    // The app may already be gone, giving null, and each maintainer is still told.
    auto app = app_.lock();
    for (const auto& [name, instance] : cachedInstances_) {
        // Cached instances that are not lifecycle maintainers are dropped without any call.
        if (auto maintainer = std::dynamic_pointer_cast<ComponentLifecycleMaintainer>(instance)) {
            maintainer->appWillBeDeleted(app);
        }
    }
    cachedInstances_.clear();
}

// Only the component table is emptied. Cached instances are still returned by instanceForProtocol,
// which checks the cache first.
void ComponentContainer::removeAllComponents() {
    std::lock_guard lock(mutex_);
    components_.clear();
}

}  // namespace brisko::core
