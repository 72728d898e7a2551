// The application-event interceptors: registration, switches and delivery of opened URLs.
#include <doctest/doctest.h>

#include "core/AppDelegateSwizzler.hpp"
#include "platform/storage/Bundle.hpp"
#include "platform/storage/PropertyList.hpp"
#include "tests/core/CoreTestEnvironment.hpp"
#include "tests/platform/storage/StorageFixtures.hpp"

using namespace brisko;
using namespace brisko::core;

namespace {

// Test delegate that appends every URL it receives to `seen` and answers with `handles`, so a test
// can change the answer between deliveries.
struct URLInterceptor : ApplicationDelegate {
    std::vector<std::string> seen;
    bool handles = true;
    std::optional<bool> applicationOpenURLs(const std::vector<std::string>& urls) override {
        seen.insert(seen.end(), urls.begin(), urls.end());
        return handles;
    }
};
// Delegate that overrides nothing; it is registered only to show that a second, distinct object
// adds a second entry.
struct Bystander : ApplicationDelegate {};

// Fixture that empties the interceptor list and resets the once token of proxyOriginalDelegate
// both before and after each test, so every test can switch the proxy on again; the destructor
// also puts back the fixture bundle as main bundle, since the switch test replaces it.
struct Reset {
    Reset() {
        AppDelegateSwizzler::clearInterceptors();
        AppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
        // Clears captured log lines so the log checks see only lines written during this test.
        testing::clearLoggedLines();
    }
    ~Reset() {
        AppDelegateSwizzler::clearInterceptors();
        AppDelegateSwizzler::resetProxyOriginalDelegateOnceToken();
        platform::Bundle::setMain(std::make_shared<platform::Bundle>(testing::fixturesDirectory() / "bundle"));
    }
};

}  // namespace

TEST_CASE_FIXTURE(Reset, "opened URLs reach the interceptors once the proxy is on") {
    auto interceptor = std::make_shared<URLInterceptor>();
    auto bystander = std::make_shared<Bystander>();
    auto id = AppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
    REQUIRE(id);
    CHECK(id->starts_with("EUL_0x"));
    // Registering the same object again returns the same identifier instead of adding an entry,
    // which the count of 2 below relies on.
    CHECK(AppDelegateSwizzler::registerAppDelegateInterceptor(interceptor) == id);
    AppDelegateSwizzler::registerAppDelegateInterceptor(bystander);
    CHECK(AppDelegateSwizzler::interceptors().count() == 2);

    // Before proxyOriginalDelegate has run, delivery answers false and no interceptor is called.
    CHECK_FALSE(AppDelegateSwizzler::applicationOpenURLs({"brisko-tests://before"}));
    CHECK(interceptor->seen.empty());

    AppDelegateSwizzler::proxyOriginalDelegate();
    CHECK(AppDelegateSwizzler::isProxying());
    // With the proxy on, the URL reaches the interceptor and its true answer comes back as the
    // result.
    CHECK(AppDelegateSwizzler::applicationOpenURLs({"brisko-tests://callback?code=1"}));
    CHECK(interceptor->seen == std::vector<std::string>{"brisko-tests://callback?code=1"});
    interceptor->handles = false;
    // When the interceptor answers false the result is false, but the URL is still recorded, which
    // is why `seen` holds two entries below.
    CHECK_FALSE(AppDelegateSwizzler::applicationOpenURLs({"brisko-tests://other"}));

    AppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(*id);
    AppDelegateSwizzler::applicationOpenURLs({"brisko-tests://after"});
    // After unregistering, the last URL is not recorded, so `seen` keeps only the two URLs
    // delivered while registered.
    CHECK(interceptor->seen.size() == 2);
}

TEST_CASE_FIXTURE(Reset, "a released interceptor is dropped with a log line; bad identifiers are logged") {
    auto interceptor = std::make_shared<URLInterceptor>();
    auto id = *AppDelegateSwizzler::registerAppDelegateInterceptor(interceptor);
    // Releasing the test's only shared_ptr; the next delivery cannot find the interceptor, logs
    // its identifier and removes the entry, as the count of 0 shows.
    interceptor.reset();
    AppDelegateSwizzler::proxyOriginalDelegate();
    AppDelegateSwizzler::applicationOpenURLs({"brisko-tests://x"});
    CHECK(testing::logged("[EzevarUtilities/AppDelegateSwizzler][I-SWZ001010] AppDelegateProxy cannot find "
                          "interceptor with ID " +
                          id));
    CHECK(AppDelegateSwizzler::interceptors().count() == 0);

    // Empty and unknown identifiers do not throw; each only writes its own log line.
    AppDelegateSwizzler::unregisterAppDelegateInterceptorWithID("");
    CHECK(testing::logged("[I-SWZ001003] AppDelegateProxy cannot unregister empty interceptor ID."));
    // The entry was already removed during delivery, so this identifier now counts as never
    // registered.
    AppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(id);
    CHECK(testing::logged("[I-SWZ001004] AppDelegateProxy cannot unregister interceptor that was not "
                          "registered. Interceptor ID " +
                          id));
    // A null interceptor yields no identifier and a log line.
    CHECK_FALSE(AppDelegateSwizzler::registerAppDelegateInterceptor(nullptr));
    CHECK(testing::logged("[I-SWZ001000] AppDelegateProxy cannot add nil interceptor."));
}

TEST_CASE_FIXTURE(Reset, "either switch set to false in the information property list turns the proxy off") {
    platform::testing::TemporaryDirectory folder;
    // Writes the given dictionary as an XML Info.plist in a temporary folder and makes that folder
    // the main bundle, so isAppDelegateProxyEnabled reads the new keys.
    auto withInfo = [&](platform::Dictionary info) {
        platform::testing::writeText(folder / "Info.plist",
                                     platform::toString(platform::PropertyList::write(
                                         platform::Value(std::move(info)), platform::PropertyListFormat::xml)));
        platform::Bundle::setMain(std::make_shared<platform::Bundle>(folder.path()));
    };
    // With the fixture bundle, no switch is false and the proxy counts as enabled.
    CHECK(AppDelegateSwizzler::isAppDelegateProxyEnabled());
    withInfo({{"EzevarUtilitiesAppDelegateProxyEnabled", "NO"}});  // not a Boolean or number: counts as on
    CHECK(AppDelegateSwizzler::isAppDelegateProxyEnabled());
    // A real Boolean false under the other key prefix is enough to disable the proxy.
    withInfo({{"ZudiridiAppDelegateProxyEnabled", false}});
    CHECK_FALSE(AppDelegateSwizzler::isAppDelegateProxyEnabled());
    // With the switch off, proxyOriginalDelegate logs that the proxy is disabled and isProxying
    // stays false.
    AppDelegateSwizzler::proxyOriginalDelegate();
    CHECK_FALSE(AppDelegateSwizzler::isProxying());
    CHECK(testing::logged("[I-SWZ001011] App Delegate Proxy is disabled. "));
}
