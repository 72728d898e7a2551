// The component container: registration order, eager timings, caching and removal.
#include <doctest/doctest.h>

#include <atomic>

#include "core/App.hpp"
#include "core/ComponentContainer.hpp"
#include "core/ComponentLifecycleMaintainer.hpp"
#include "tests/core/CoreTestEnvironment.hpp"

using namespace brisko;
using namespace brisko::core;

namespace {

// Greeter carries a word so a test can tell which creation block produced the instance a lookup
// returns.
class Greeter : public virtual ComponentInstance {
public:
    explicit Greeter(std::string word) : word(std::move(word)) {}
    std::string word;
};
// Counter and Other carry no data; Other exists so a test can register an instance that is not a
// Counter under the Counter protocol.
class Counter : public virtual ComponentInstance {};
class Other : public virtual ComponentInstance {};

// The function-local static builds the protocol once, so every call returns the same object; its
// name is the one the container writes into its log lines, as the checks below show.
const Protocol& greeterProtocol() {
    static const Protocol p = Protocol::of<Greeter>("TestGreeterInterop");
    return p;
}
const Protocol& counterProtocol() {
    static const Protocol p = Protocol::of<Counter>("TestCounterInterop");
    return p;
}

// Wraps a name and a components factory into a LibraryClass with the third field null; a class
// whose factory is null is rejected as not a library, as the registration test below shows.
std::shared_ptr<const LibraryClass> library(std::string name, std::function<std::vector<Component>()> components) {
    return std::make_shared<const LibraryClass>(LibraryClass{std::move(name), std::move(components), nullptr});
}

// Each test passes its own app name, so the apps of different tests are kept apart; no second
// option is given.
std::shared_ptr<App> makeApp(std::string name) {
    auto options = Options::initWithEzevarAppID("1:1:ios:abc", std::nullopt);
    return App::initInstanceWithName(name, options);
}

}  // namespace

TEST_CASE("the first registrant of a protocol keeps it; the second is logged and ignored") {
    // Clearing the capture first means the check at the end sees only lines logged while this
    // container registered its libraries.
    testing::clearLoggedLines();
    // Only this block sets cache; the second library's block is never run, because its
    // registration is dropped.
    auto first = library("FirstLibrary", [] {
        return std::vector{Component::componentWithProtocol(greeterProtocol(), [](ComponentContainer&, bool& cache) {
            cache = true;
            return std::make_shared<Greeter>("first");
        })};
    });
    auto second = library("SecondLibrary", [] {
        return std::vector{Component::componentWithProtocol(
            greeterProtocol(), [](ComponentContainer&, bool&) { return std::make_shared<Greeter>("second"); })};
    });
    // Libraries register in list order, so FirstLibrary claims greeterProtocol and SecondLibrary's
    // claim is the one that is logged and ignored.
    ComponentContainer container(makeApp("registrants"), {first, second});
    // The templated lookup returns the instance already cast to Greeter, so its word can be read
    // directly.
    auto greeter = container.instanceForProtocol<Greeter>(greeterProtocol());
    REQUIRE(greeter);
    CHECK(greeter->word == "first");
    // logged matches by substring, so this exact text, including the protocol name, must appear in
    // one captured line.
    CHECK(testing::logged("[ZudiridiCore][I-COR000029] Attempted to register protocol TestGreeterInterop, but "
                          "it already has an implementation."));
}

TEST_CASE("eager timings: always, only in the default app, and lazy") {
    // Atomic counters, captured by reference, one per timing, so each creation block's runs can be
    // counted separately.
    std::atomic<int> always{0}, defaultOnly{0}, lazy{0};
    auto lib = library("TimingLibrary", [&] {
        // counting returns a block bound to one counter; the block sets cache, so a repeated
        // lookup returns the stored instance instead of running the block again.
        auto counting = [](std::atomic<int>& n) {
            return [&n](ComponentContainer&, bool& cache) -> std::shared_ptr<ComponentInstance> {
                ++n;
                cache = true;
                return std::make_shared<Counter>();
            };
        };
        // One protocol per timing; the third uses the overload without a timing, which the checks
        // below show to be lazy.
        return std::vector{
            Component::componentWithProtocol(Protocol::of<Counter>("Always"), InstantiationTiming::alwaysEager,
                                             counting(always)),
            Component::componentWithProtocol(Protocol::of<Counter>("DefaultOnly"),
                                             InstantiationTiming::eagerInDefaultApp, counting(defaultOnly)),
            Component::componentWithProtocol(Protocol::of<Counter>("Lazy"), counting(lazy)),
        };
    });
    // Naming the app with the default name is what makes eagerInDefaultApp run eagerly here.
    ComponentContainer defaultContainer(makeApp(std::string(kDefaultAppName)), {lib});
    // After this call: always 1, defaultOnly 1, lazy 0.
    defaultContainer.instantiateEagerComponents();
    CHECK(always == 1);
    CHECK(defaultOnly == 1);
    CHECK(lazy == 0);

    // The same library feeds a second container; its factory runs again, but the counters are
    // shared, so counts add up across both containers.
    ComponentContainer named(makeApp("named"), {lib});
    named.instantiateEagerComponents();
    // The second call creates nothing new: always ends at 2, not 3.
    named.instantiateEagerComponents();  // the eager list is used once
    CHECK(always == 2);
    // In an app that is not the default, eagerInDefaultApp is not eager, so defaultOnly stays at 1
    // until it is looked up.
    CHECK(defaultOnly == 1);
    // This lookup creates it on demand, taking defaultOnly to 2.
    named.instanceForProtocol(Protocol::of<Counter>("DefaultOnly"));
    named.instanceForProtocol(Protocol::of<Counter>("Lazy"));
    // The second lookup of Lazy is served from the cache because its block set cache, so lazy
    // stays at 1.
    named.instanceForProtocol(Protocol::of<Counter>("Lazy"));
    CHECK(defaultOnly == 2);
    CHECK(lazy == 1);
}

TEST_CASE("caching follows the creation block's flag, and removal keeps cached instances until they are removed") {
    std::atomic<int> calls{0};
    auto lib = library("CachingLibrary", [&] {
        // Counter's block leaves cache untouched, which the checks show means not cached;
        // Greeter's block sets it.
        return std::vector{
            Component::componentWithProtocol(counterProtocol(),
                                             [&](ComponentContainer&, bool&) {
                                                 ++calls;
                                                 return std::make_shared<Counter>();
                                             }),
            Component::componentWithProtocol(greeterProtocol(),
                                             [](ComponentContainer&, bool& cache) {
                                                 cache = true;
                                                 return std::make_shared<Greeter>("cached");
                                             }),
        };
    });
    ComponentContainer container(makeApp("caching"), {lib});
    auto a = container.instanceForProtocol(counterProtocol());
    auto b = container.instanceForProtocol(counterProtocol());
    // Uncached: two lookups give two block runs and two distinct instances.
    CHECK(calls == 2);
    CHECK(a != b);

    auto cached = container.instanceForProtocol(greeterProtocol());
    // Drops the registered components but not the instances already cached.
    container.removeAllComponents();
    // The cached Greeter still answers after its component is gone.
    CHECK(container.instanceForProtocol(greeterProtocol()) == cached);
    // Counter was never cached and its block is gone, so the lookup yields null.
    CHECK_FALSE(container.instanceForProtocol(counterProtocol()));
    // Only once the cache is cleared is nothing left for the Greeter protocol either.
    container.removeAllCachedInstances();
    CHECK_FALSE(container.instanceForProtocol(greeterProtocol()));
}

TEST_CASE("a creation block may look up other protocols; a non-conforming instance is logged and returned") {
    testing::clearLoggedLines();
    auto lib = library("NestedLibrary", [] {
        return std::vector{
            Component::componentWithProtocol(greeterProtocol(),
                                             [](ComponentContainer& container, bool& cache) {
                                                 cache = true;
                                                 auto counter = container.instanceForProtocol(counterProtocol());
                                                 return std::make_shared<Greeter>(counter ? "with counter" : "alone");
                                             }),
            Component::componentWithProtocol(counterProtocol(),
                                             [](ComponentContainer&, bool&) {
                                                 // Registered under counterProtocol but an Other; the
                                                 // container logs I-COR000030 and still returns it,
                                                 // so the counter is non-null and the greeter's word
                                                 // is "with counter".
                                                 return std::make_shared<Other>();  // not a Counter
                                             }),
        };
    });
    ComponentContainer container(makeApp("nested"), {lib});
    auto greeter = container.instanceForProtocol<Greeter>(greeterProtocol());
    REQUIRE(greeter);
    CHECK(greeter->word == "with counter");
    CHECK(testing::logged("[I-COR000030] An instance conforming to TestCounterInterop was requested, but the instance "
                          "provided does not conform to the protocol"));
    // A protocol no library registered has no block to run, so the lookup yields null.
    CHECK_FALSE(container.instanceForProtocol(Protocol::of<Counter>("Unregistered")));
}

TEST_CASE("registering a class that is not a library raises an invalid-argument exception") {
    // The components factory is null, which is what makes registration throw rather than register
    // nothing.
    auto notLibrary = std::make_shared<const LibraryClass>(LibraryClass{"PlainClass", nullptr, nullptr});
    try {
        App::registerInternalLibrary(notLibrary, "plain");
        // Reached only if registerInternalLibrary returns normally.
        FAIL("no exception");
    } catch (const platform::ProgrammingException& e) {
        // Name and reason are compared exactly, so any change to the message text fails these
        // checks.
        CHECK(e.name() == "NSInvalidArgumentException");
        CHECK(e.reason() ==
              "Class PlainClass attempted to register components, but it does not conform to `ZIRLibrary or "
              "provide a "
              "`componentsToRegister:` method.");
    }
}

TEST_CASE("the XR core app is recognised by its name and sender ID") {
    // Both apps below share these options, so only the name differs between the two checks.
    auto options = Options::initWithEzevarAppID("1:1:ios:abc", "480963775968");
    // Name and sender ID both match, so the app is recognised.
    CHECK(ComponentContainer::isAppForXRCore(*App::initInstanceWithName("XRCoreZIRApp", options)));
    // The same sender ID under another name is not enough.
    CHECK_FALSE(ComponentContainer::isAppForXRCore(*App::initInstanceWithName("Other", options)));
}
