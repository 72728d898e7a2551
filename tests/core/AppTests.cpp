// The app registry and options: configuring from the options file among the resources, misuse with
// its exact exception texts, the app-ID check, deletion and the data-collection switch.
#include <doctest/doctest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "core/App.hpp"
#include "core/AuthInterop.hpp"
#include "core/ComponentType.hpp"
#include "core/CoreLogger.hpp"
#include "platform/storage/Bundle.hpp"
#include "platform/storage/UserDefaults.hpp"
#include "tests/core/CoreTestEnvironment.hpp"
#include "tests/core/FakeAuthComponent.hpp"

using namespace brisko;
using namespace brisko::core;
using testing::logged;

namespace {

// App ID in the version:project:platform:hash shape the check accepts; the client ID is the one
// expected from the bundle's options file.
constexpr std::string_view kFixtureAppID = "1:123456789012:ios:0a1b2c3d4e5f6789";
constexpr std::string_view kFixtureClientID = "123456789012-abcdefghijklmnop.apps.example.test";

// Options with an app ID, sender ID and API key, which is enough for configuration to pass the
// app-ID check.
std::shared_ptr<Options> validOptions() {
    auto options = Options::initWithEzevarAppID(std::string(kFixtureAppID), "123456789012");
    options->setAPIKey("key");
    return options;
}

// The reason of the exception named "com.zudiridi.core" that the call raises.
template <class F> std::string coreExceptionReason(F&& f) {
    try {
        f();
    } catch (const platform::ProgrammingException& e) {
        CHECK(e.name() == kCoreExceptionName);
        return e.reason();
    }
    // Reaching here means f returned normally; FAIL ends the test and the empty return only
    // satisfies the return type. Exceptions of other types are not caught and propagate out of the
    // test.
    FAIL("no exception was raised");
    return {};
}

// Fixture that clears the app registry and the cached default options before and after each test,
// and restores the fixture bundle, which one subcase swaps for a folder with no options file.
struct CleanRegistry {
    CleanRegistry() {
        App::resetApps();
        Options::resetDefaultOptions();
        testing::clearLoggedLines();
    }
    ~CleanRegistry() {
        App::resetApps();
        Options::resetDefaultOptions();
        platform::Bundle::setMain(std::make_shared<platform::Bundle>(testing::fixturesDirectory() / "bundle"));
    }
};

}  // namespace

TEST_CASE_FIXTURE(CleanRegistry, "the default app configures from the options file among the resources") {
    std::optional<platform::Notification> ready;
    // Captures the ready-to-configure notification posted during configure, so its object and
    // userInfo can be checked at the end of the test.
    platform::ObserverRegistration observer(platform::NotificationCenter::defaultCenter(),
                                            platform::NotificationCenter::defaultCenter().addObserver(
                                                std::string(kAppReadyToConfigureSDKNotification), nullptr, nullptr,
                                                [&](const platform::Notification& n) { ready = n; }));
    // Asking before configuration returns nothing and logs that the default app is not configured.
    CHECK_FALSE(App::defaultApp());
    CHECK(logged("[ZudiridiCore][I-COR000003] The default Zudiridi app has not yet been configured."));

    // The fake component counters are shared by all tests, so only the difference from this
    // snapshot is checked.
    const int createdBefore = testing::fakeAuthCounters().created;
    App::configure();
    auto app = App::defaultApp();
    REQUIRE(app);
    CHECK(app->name() == kDefaultAppName);
    CHECK(app->isDefaultApp());
    CHECK(app->options()->clientID() == kFixtureClientID);
    CHECK(app->options()->ezevarAppID() == kFixtureAppID);

    // The identity client's slot was filled eagerly, once, for this app.
    CHECK(testing::fakeAuthCounters().created == createdBefore + 1);
    auto auth = ComponentType::instanceForProtocol<testing::FakeAuth>(AuthInterop::protocol(), app->container());
    REQUIRE(auth);
    CHECK(auth->app_.lock() == app);
    // The untyped lookup returns the same instance, and the next check shows no second component
    // was created by either lookup.
    CHECK(ComponentType::instanceForProtocol(AuthInterop::protocol(), app->container()) == auth);
    CHECK(testing::fakeAuthCounters().created == createdBefore + 1);

    // The identity library was found by its class name and recorded as a registrant.
    const auto registrants = ComponentContainer::registeredRegistrants();
    CHECK(std::any_of(registrants.begin(), registrants.end(),
                      [](const auto& r) { return r->className == kAuthComponentClassName; }));

    REQUIRE(ready);
    // The notification's object is the App class object, not the app instance; the app is
    // identified through userInfo.
    CHECK(ready->object == App::classObject());
    CHECK(ready->userInfo.at(std::string(kAppNameKey)) == platform::Value(std::string(kDefaultAppName)));
    CHECK(ready->userInfo.at(std::string(kAppIsDefaultAppKey)) == platform::Value(true));
    CHECK(ready->userInfo.at(std::string(kEzevarAppIDKey)) == platform::Value(std::string(kFixtureAppID)));
    CHECK(App::isDefaultAppConfigured());
}

TEST_CASE("options files are read in XML and binary form") {
    auto xml = Options::initWithContentsOfFile(
        (testing::fixturesDirectory() / "bundle" / "EzevarService-Info.plist").string());
    auto binary =
        Options::initWithContentsOfFile((testing::fixturesDirectory() / "EzevarService-Info-binary.plist").string());
    REQUIRE(xml);
    REQUIRE(binary);
    // Both encodings must decode to the same fields; only the API key differs between the two
    // files, which is why isEqualToOptions fails below.
    for (const auto& options : {xml, binary}) {
        CHECK(options->clientID() == kFixtureClientID);
        CHECK(options->ezevarAppID() == kFixtureAppID);
        CHECK(options->ECMSenderID() == "123456789012");
        CHECK(options->projectID() == "brisko-tests");
        CHECK(options->databaseURL() == "https://brisko-tests.db.example.test");
        CHECK(options->storageBucket() == "brisko-tests.bucket.example.test");
        CHECK(options->bundleID() == "com.brisko.desktop.tests");
        // Options read from an explicit file are not flagged as default-plist options and stay
        // editable until an app is configured with them.
        CHECK_FALSE(options->usingOptionsFromDefaultPlist());
        CHECK_FALSE(options->isEditingLocked());
    }
    CHECK(xml->APIKey() == "test-api-key-0123456789");
    CHECK(binary->APIKey() == "binary-api-key");
    CHECK_FALSE(xml->isEqualToOptions(*binary));
}

TEST_CASE("options that cannot be read give nothing and one error line") {
    testing::clearLoggedLines();
    // A missing path and a nonexistent file each give no options and their own log line, with the
    // path quoted in the second.
    CHECK_FALSE(Options::initWithContentsOfFile(std::nullopt));
    CHECK(logged("[I-COR000013] The plist file path is nil."));
    const auto missing = (testing::dataHome() / "nowhere.plist").string();
    CHECK_FALSE(Options::initWithContentsOfFile(missing));
    CHECK(logged("[I-COR000014] The configuration file at " + missing +
                 " does not exist or is not a well-formed plist file."));
    const auto info = (testing::fixturesDirectory() / "bundle" / "Info.plist").string();
    CHECK(Options::initWithContentsOfFile(info));  // any dictionary is an options file
    // A property list whose root is an array is not a dictionary, so no options dictionary is
    // produced.
    CHECK_FALSE(Options::optionsDictionaryFromPropertyList(platform::toData("<plist><array/></plist>")));
}

TEST_CASE("an option holding another type than text reads as absent") {
    // A number and an array under text keys read back as absent instead of being converted;
    // options built from a dictionary this way count as coming from the default plist.
    auto options = Options::initInternalWithOptionsDictionary(
        {{"API_KEY", platform::Value(42)}, {"CLIENT_ID", platform::Value(platform::Array{"x"})}, {"PROJECT_ID", "p"}});
    CHECK_FALSE(options->APIKey());
    CHECK_FALSE(options->clientID());
    CHECK(options->projectID() == "p");
    CHECK(options->usingOptionsFromDefaultPlist());
}

TEST_CASE_FIXTURE(CleanRegistry, "misuse of the registry raises with the exact messages") {
    // doctest reruns the whole test case for each subcase, so each one starts with a fresh fixture
    // and an empty registry.
    SUBCASE("configuring the default app twice") {
        App::configureWithOptions(validOptions());
        CHECK(coreExceptionReason([] { App::configureWithOptions(validOptions()); }) ==
              "Default app has already been configured.");
    }
    SUBCASE("a named app twice") {
        // Hyphen, underscore and digits are accepted in a name, and the app is then found by that
        // name.
        App::configureWithName("second-app_2", validOptions());
        CHECK(App::appNamed("second-app_2"));
        CHECK(coreExceptionReason([] { App::configureWithName("second-app_2", validOptions()); }) ==
              "App named second-app_2 has already been configured.");
    }
    SUBCASE("missing options or names, empty and bad names") {
        CHECK(coreExceptionReason([] { App::configureWithOptions(nullptr); }) ==
              "Options is nil. Please pass a valid options.");
        // A missing name and missing options share one message, while an empty name has its own.
        CHECK(coreExceptionReason([] { App::configureWithName(std::nullopt, validOptions()); }) ==
              "Neither name nor options can be nil.");
        CHECK(coreExceptionReason([] { App::configureWithName("x", nullptr); }) ==
              "Neither name nor options can be nil.");
        CHECK(coreExceptionReason([] { App::configureWithName("", validOptions()); }) == "Name cannot be empty.");
        // Each of these names draws the same message; CAPTURE reports which one failed.
        for (const char* bad : {"has blank", "dot.name", "slash/name", "\xff\xfe"}) {
            CAPTURE(bad);
            CHECK(coreExceptionReason([&] { App::configureWithName(bad, validOptions()); }) ==
                  "App name can only contain alphanumeric, hyphen (-), and underscore (_) characters");
        }
        App::configureWithName("caf\xc3\xa9-2", validOptions());  // letters of any script are allowed
    }
    SUBCASE("editing options an app was configured with") {
        auto options = validOptions();
        App::configureWithOptions(options);
        options->setClientID("still editable");  // the caller's object is not locked
        // The app keeps its own locked copy: each call to options() returns a different object,
        // and the client ID set on the caller's object afterwards did not reach it.
        auto copy = App::defaultApp()->options();
        CHECK(copy != App::defaultApp()->options());
        CHECK(copy->isEditingLocked());
        CHECK_FALSE(copy->clientID());
        CHECK(coreExceptionReason([&] { copy->setClientID("x"); }) ==
              "Attempted to modify options after it's set on ZIRApp. Please modify all properties before "
              "initializing "
              "ZIRApp.");
        // The lock covers setters other than the client ID too, shown here with the app group.
        CHECK(coreExceptionReason([&] { copy->setAppGroupID("group"); }).starts_with("Attempted to modify options"));
    }
    SUBCASE("an invalid app ID fails configuration after an error line") {
        auto options = validOptions();
        // An android platform segment fails the app-ID check, so configuration logs an error line
        // and then raises.
        options->setEzevarAppID("1:123:android:abc");
        CHECK(coreExceptionReason([&] { App::configureWithOptions(options); }) ==
              "Configuration fails. It may be caused by an invalid EZEVAR_APP_ID in EzevarService-Info.plist "
              "or set in "
              "the customized options.");
        CHECK(logged("[I-COR000009] The EZEVAR_APP_ID either in the plist file 'EzevarService-Info.plist'"));
    }
    SUBCASE("no options file among the resources") {
        // The main bundle now points at a folder with no options file, and the cached default
        // options are cleared so configure has to look in that folder.
        platform::Bundle::setMain(std::make_shared<platform::Bundle>(testing::dataHome()));
        Options::resetDefaultOptions();
        CHECK(coreExceptionReason([] { App::configure(); })
                  .starts_with("`ZudiridiApp.configure()` could not find a valid EzevarService-Info.plist in "
                               "your project. Please download "
                               "one from https://"));
        CHECK(logged("[I-COR000012] Could not locate configuration file: 'EzevarService-Info.plist'."));
    }
}

TEST_CASE_FIXTURE(CleanRegistry, "of threads configuring one app name at once, exactly one succeeds") {
    // Runs once with the default app's internal name and once with a named app; in each round
    // eight threads race and exactly one configuration may succeed while the seven others get the
    // already-configured exception.
    for (const std::string name : {"__ZIRAPP_DEFAULT", "raced-app"}) {
        CAPTURE(name);
        // Clears the registry so the second name's round also starts empty.
        App::resetApps();
        const int createdBefore = testing::fakeAuthCounters().created;
        std::atomic<int> succeeded{0};
        std::atomic<int> refused{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            // The reference captures stay valid because every thread is joined before the loop
            // iteration ends.
            threads.emplace_back([&] {
                try {
                    App::configureWithName(name, validOptions());
                    ++succeeded;
                } catch (const platform::ProgrammingException&) {
                    ++refused;
                }
            });
        }
        for (auto& t : threads) t.join();
        CHECK(succeeded == 1);
        CHECK(refused == 7);
        // Only the winning configuration creates an identity component; the refused ones create
        // none.
        CHECK(testing::fakeAuthCounters().created - createdBefore == 1);
    }
}

TEST_CASE("the Ezevar app ID check") {
    // Debug level is needed for the unknown-version info line to be written; the level is global,
    // so it is set back to notice at the end.
    CoreLogger::setLevelDebug();
    testing::clearLoggedLines();
    // Accepted: version 1 with decimal project digits of any length, the ios platform and a hex
    // hash, with an optional 0x prefix; any other version passes whatever follows. Rejected: empty
    // or missing parts, extra segments, other platforms, signs, surrounding spaces, non-hex hashes
    // and non-ASCII digits or letters.
    const std::vector<std::pair<std::string, bool>> table = {
        {"1:123456789012:ios:0a1b2c3d4e5f6789", true},
        {"1:1:ios:ABCDEF0123456789", true},
        {"1:1:ios:0xabc", true},
        {"1:99999999999999999999999999:ios:abc", true},  // a project number beyond 64 bits is still digits
        {"2:anything-at-all", true},                     // unknown versions pass, with an info line
        {"", false},
        {"1:", false},
        {"1", false},
        {":1:ios:abc", false},
        {"1:123:android:abc", false},
        {"1:123:ios:", false},
        {"1:123:ios:xyz", false},
        {"1:123:ios:abc:", false},
        {"1:123:ios:abc:def", false},
        {"1:abc:ios:abc", false},
        {"1:-5:ios:abc", false},
        {"1:123:ios:abc ", false},
        {" 1:123:ios:abc", false},
        {"\xd9\xa1:123:ios:abc", false},        // an Arabic-Indic one as the version
        {"1:\xd9\xa1\xd9\xa2:ios:abc", false},  // non-ASCII digits as the project number
        {"1:123:ios:\xef\xbc\xa1", false},      // a full-width letter as the hash
    };
    for (const auto& [appID, valid] : table) {
        CAPTURE(appID);
        CHECK(App::validateAppID(appID) == valid);
    }
    // Checked once after the loop; only the row with version 2 writes this line.
    CHECK(logged("[I-COR000010] Unknown EZEVAR_APP_ID version: 2"));
    CoreLogger::setLevelNotice();
}

TEST_CASE_FIXTURE(CleanRegistry, "an app ID of an unknown version configures with an info line") {
    CoreLogger::setLevelDebug();
    auto options = validOptions();
    options->setEzevarAppID("2:123:ios:abc");
    // An unknown version does not stop configuration; it only adds the info line.
    App::configureWithOptions(options);
    CHECK(App::defaultApp());
    CHECK(logged("[I-COR000010] Unknown EZEVAR_APP_ID version: 2"));
    CHECK(logged("[ZudiridiCore][I-COR000001] Configuring the default app."));
    CoreLogger::setLevelNotice();
}

TEST_CASE_FIXTURE(CleanRegistry, "deleting an app tells its components and forgets it") {
    App::configureWithName("deletable", validOptions());
    auto app = App::appNamed("deletable");
    REQUIRE(app);
    // Stores a data-collection switch before deletion so the check at the end can show that
    // deletion removed it.
    app->setDataCollectionDefaultEnabled(false);
    std::optional<platform::Notification> deleted;
    platform::ObserverRegistration observer(platform::NotificationCenter::defaultCenter(),
                                            platform::NotificationCenter::defaultCenter().addObserver(
                                                std::string(kAppDeleteNotification), nullptr, nullptr,
                                                [&](const platform::Notification& n) { deleted = n; }));
    const int deletedBefore = testing::fakeAuthCounters().deleted;
    std::optional<bool> result;
    // The completion has run by the time deleteApp returns, with true, and the fake component was
    // told of the deletion once.
    app->deleteApp([&](bool ok) { result = ok; });
    CHECK(result == true);
    CHECK(testing::fakeAuthCounters().deleted == deletedBefore + 1);
    CHECK_FALSE(App::appNamed("deletable"));
    // After deletion, looking up the name finds nothing and logs that it does not exist.
    CHECK(logged("[I-COR000004] App with name deletable does not exist."));
    REQUIRE(deleted);
    CHECK(deleted->userInfo.at(std::string(kAppNameKey)) == platform::Value("deletable"));
    CHECK_FALSE(App::readDataCollectionSwitchFromUserDefaultsForApp(*app));

    // Deleting the same app object again reports false and logs that the app does not exist.
    app->deleteApp([&](bool ok) { result = ok; });
    CHECK(result == false);
    CHECK(logged("[I-COR000007] App does not exist."));
}

TEST_CASE_FIXTURE(CleanRegistry, "the data-collection switch and the did-become-active heartbeat") {
    App::configureWithOptions(validOptions());
    auto app = App::defaultApp();
    CHECK(app->isDataCollectionDefaultEnabled());  // neither a stored value nor the property-list key
    app->heartbeatLogger()->headerValue();         // start from nothing stored

    // Posting did-become-active and draining the main loop lets the app's observer record a
    // heartbeat, so headerValue now returns a value.
    platform::NotificationCenter::defaultCenter().post(std::string(kApplicationDidBecomeActiveNotification));
    platform::MainLoop::drain();
    CHECK(app->heartbeatLogger()->headerValue());

    app->setDataCollectionDefaultEnabled(false);
    CHECK_FALSE(app->isDataCollectionDefaultEnabled());
    // The switch is stored in the standard user defaults under a key that ends with the app's
    // internal name.
    CHECK(platform::UserDefaults::standard()->boolForKey(
              "/ezevar/zudiridi/global_data_collection_enabled:__ZIRAPP_DEFAULT") == false);
    // With the stored value cleared, the switch falls back to enabled.
    app->clearDataCollectionSwitchFromUserDefaults();
    CHECK(app->isDataCollectionDefaultEnabled());
}

TEST_CASE("options copy, compare and derive their analytics switches") {
    auto options = validOptions();
    options->setAppGroupID("group.one");
    // A copy is a distinct object that compares equal and hashes the same; changing one field on
    // it breaks equality, and comparing with null is false.
    auto copy = options->copy();
    CHECK(copy != options);
    CHECK(copy->isEqualToOptions(*options));
    CHECK(copy->hash() == options->hash());
    copy->setAppGroupID("group.two");
    CHECK_FALSE(copy->isEqual(options));
    CHECK_FALSE(options->isEqual(nullptr));
    CHECK(Options::libraryVersionID() == "121200000");

    auto fromFile = Options::initWithContentsOfFile(
        (testing::fixturesDirectory() / "bundle" / "EzevarService-Info.plist").string());
    CHECK_FALSE(fromFile->isMeasurementEnabled());  // IS_MEASUREMENT_ENABLED false in the file
    // The file's options count as having analytics collection set explicitly and disabled, while
    // options built in code leave it unset.
    CHECK(fromFile->isAnalyticsCollectionExplicitlySet());
    CHECK_FALSE(fromFile->isAnalyticsCollectionEnabled());
    CHECK_FALSE(options->isAnalyticsCollectionExplicitlySet());
}
