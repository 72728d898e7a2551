// The bundle: its information dictionary, resource look-up and where the main bundle's resources are.
#include <doctest/doctest.h>

#include "platform/base/Log.hpp"
#include "platform/storage/Bundle.hpp"
#include "tests/platform/storage/StorageFixtures.hpp"

using namespace brisko::platform;
using namespace brisko::platform::testing;

namespace {

// An XML property list with one plain string under CFBundleIdentifier, a second string under a
// custom key, and an array under CFBundleURLTypes holding a single dictionary, so the test can
// read a string value, the identifier and an array value.
constexpr std::string_view kInfoPlist = R"(<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict>
  <key>CFBundleIdentifier</key><string>com.example.desktop</string>
  <key>EIDClientID</key><string>client-123</string>
  <key>CFBundleURLTypes</key><array><dict><key>CFBundleURLSchemes</key><array><string>com.example</string></array></dict></array>
</dict></plist>)";

}  // namespace

// The folder holds the Info.plist, a second plist meant as a resource, and a directory named
// Fonts.bundle, so the look-ups cover plain files and directories alike.
TEST_CASE("a bundle reads its identifier and keys from Info.plist and finds its resources") {
    TemporaryDirectory dir;
    writeText(dir / "Info.plist", kInfoPlist);
    writeText(dir / "EzevarService-Info.plist", "<plist/>");
    FileSystem::createDirectory(dir / "Fonts.bundle");
    Bundle bundle(dir.path());

    CHECK(bundle.bundleIdentifier() == "com.example.desktop");
    // REQUIRE comes first because the result is dereferenced on the next line, and a missing key
    // gives an empty result, as the check on "Missing" shows.
    REQUIRE(bundle.objectForInfoDictionaryKey("EIDClientID"));
    CHECK(*bundle.objectForInfoDictionaryKey("EIDClientID")->string() == "client-123");
    CHECK(bundle.objectForInfoDictionaryKey("CFBundleURLTypes")->array()->size() == 1);
    CHECK_FALSE(bundle.objectForInfoDictionaryKey("Missing"));

    CHECK(bundle.pathForResource("EzevarService-Info", "plist") == dir / "EzevarService-Info.plist");
    // The extension resolves to the same file whether or not it is given with its leading dot.
    CHECK(bundle.pathForResource("EzevarService-Info", ".plist") == dir / "EzevarService-Info.plist");
    CHECK(bundle.pathForResource("Fonts", "bundle") == dir / "Fonts.bundle");
    CHECK_FALSE(bundle.pathForResource("Absent", "plist"));
    // An empty resource name finds nothing.
    CHECK_FALSE(bundle.pathForResource("", "plist"));
}

TEST_CASE("a bundle without a readable Info.plist has an empty dictionary and says why") {
    TemporaryDirectory dir;
    // A folder with no Info.plist at all gives an empty dictionary.
    CHECK(Bundle(dir.path()).infoDictionary().empty());
    // The dictionary is cut off mid-key, so the file exists but cannot be parsed.
    writeText(dir / "Info.plist", "<plist><dict><key>broken");
    LogCapture logs;
    Bundle damaged(dir.path());
    CHECK_FALSE(damaged.bundleIdentifier());
    // The logged message names the file that failed to parse.
    CHECK(logs.contains("Info.plist"));
}

TEST_CASE("the main bundle's resources come from the variable, beside the executable, or the install") {
    TemporaryDirectory dir;
    FileSystem::createDirectory(dir / "build" / "resources");
    FileSystem::createDirectory(dir / "prefix" / "bin");
    FileSystem::createDirectory(dir / "prefix" / "share" / "brisko-desktop");
    // The variable is unset first, so the first two look-ups use only the fallbacks based on the
    // executable's location.
    ScopedEnvironment unset("BRISKO_RESOURCES_DIR", std::nullopt);

    // For an executable at build/app, the sibling folder build/resources is chosen.
    CHECK(Bundle::findResourcePath(dir / "build" / "app") == dir / "build" / "resources");
    // For an executable in prefix/bin, the resources come from prefix/share/brisko-desktop.
    CHECK(Bundle::findResourcePath(dir / "prefix" / "bin" / "brisko-desktop") ==
          dir / "prefix" / "share" / "brisko-desktop");
    {
        // When the variable is set it wins, even though dir/elsewhere was never created; the inner
        // scope restores the unset state afterwards.
        ScopedEnvironment chosen("BRISKO_RESOURCES_DIR", (dir / "elsewhere").string());
        CHECK(Bundle::findResourcePath(dir / "build" / "app") == dir / "elsewhere");
    }
}
