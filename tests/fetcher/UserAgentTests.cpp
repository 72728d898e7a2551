// The standard User-Agent text: the application token from the bundle, the system token, the cleaning.
#include <filesystem>
#include <fstream>
#include <regex>
#include <vector>

#include <doctest/doctest.h>

#include "fetcher/UserAgentProvider.hpp"
#include "platform/storage/Bundle.hpp"
#include "platform/storage/ProcessInfo.hpp"

using namespace brisko;
using namespace brisko::fetcher;

namespace {

// The resources folders the tests made, removed when the tests end.
struct MadeFolders {
    std::vector<std::filesystem::path> paths;
    ~MadeFolders() {
        // The error_code overload reports failures instead of throwing, so a destructor that runs
        // at exit cannot throw.
        std::error_code ignored;
        for (const auto& path : paths) std::filesystem::remove_all(path, ignored);
    }
};

// A bundle over a fresh resources folder whose Info.plist holds the given string entries.
std::shared_ptr<platform::Bundle> bundleWith(const std::vector<std::pair<std::string, std::string>>& entries) {
    // Being static, this one list outlives every call and its destructor runs once at program
    // exit; its size also numbers the folders, so each call gets a fresh folder.
    static MadeFolders made;
    // The process ID keeps parallel runs apart, e.g. the third call in process 4242 makes
    // "fetcher-ua-4242-3".
    auto folder = std::filesystem::temp_directory_path() /
                  ("fetcher-ua-" + std::to_string(::getpid()) + "-" + std::to_string(made.paths.size() + 1));
    std::filesystem::create_directories(folder);
    made.paths.push_back(folder);
    std::ofstream plist(folder / "Info.plist");
    plist << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>\n";
    for (const auto& [key, value] : entries) plist << "<key>" << key << "</key><string>" << value << "</string>\n";
    plist << "</dict></plist>\n";
    // Closed before the bundle is built, so the Info.plist is complete on disk when the bundle
    // reads it.
    plist.close();
    return std::make_shared<platform::Bundle>(folder);
}

}  // namespace

TEST_CASE("tokens are cleaned of blanks, commas, white space and HTTP separators") {
    CHECK(cleanedUserAgentToken(std::nullopt) == "");
    CHECK(cleanedUserAgentToken("Sample App") == "Sample_App");
    // The blank becomes "_" and the parentheses are dropped, so "1.2 (3)" becomes "1.2_3".
    CHECK(cleanedUserAgentToken("1.2 (3)") == "1.2_3");
    // Only the comma turns into "_"; every other separator, the tab and the newline are removed.
    CHECK(cleanedUserAgentToken("a,b/c\"d\\e[f]{g}=h?i@j;k:l<m>\tn\nq") == "a_bcdefghijklmnq");
    // Non-breaking and ideographic spaces are removed, not replaced with "_".
    CHECK(cleanedUserAgentToken("x\u00a0y\u3000z") == "xyz");
    // Letters outside ASCII are kept as they are.
    CHECK(cleanedUserAgentToken("日本") == "日本");
}

TEST_CASE("the standard text is the application token and the Linux system token") {
    SUBCASE("identifier and short version") {
        auto bundle = bundleWith({{"CFBundleIdentifier", "Sample App"}, {"CFBundleShortVersionString", "1.2 (3)"}});
        CHECK(applicationIdentifier(bundle) == "Sample_App/1.2_3");
        CHECK(standardUserAgentString(bundle) == "Sample_App/1.2_3 " + systemVersionString());
    }
    SUBCASE("the information keys of the fetcher come first") {
        auto bundle = bundleWith({{"CFBundleIdentifier", "com.example.ua-keys"},
                                  {"ETMUserAgentID", "My Agent/x"},
                                  {"ETMUserAgentVersion", "9 9"},
                                  {"CFBundleShortVersionString", "1.0"}});
        // The ETMUserAgent keys win over the bundle's identifier and short version; the "/" inside
        // the ID is removed.
        CHECK(applicationIdentifier(bundle) == "My_Agentx/9_9");
    }
    SUBCASE("no version keys: no slash") {
        auto bundle = bundleWith({{"CFBundleIdentifier", "com.example.ua-noversion"}});
        CHECK(applicationIdentifier(bundle) == "com.example.ua-noversion");
    }
    // Each subcase uses its own identifier, so a token cached in one subcase never answers
    // another.
    SUBCASE("the token is cached per bundle identifier") {
        auto first = bundleWith({{"CFBundleIdentifier", "com.example.ua-cache"}, {"CFBundleVersion", "1"}});
        auto second = bundleWith({{"CFBundleIdentifier", "com.example.ua-cache"}, {"CFBundleVersion", "2"}});
        CHECK(applicationIdentifier(first) == "com.example.ua-cache/1");
        // The second bundle has the same identifier, so it gets the token cached for the first and
        // its version "2" is never read.
        CHECK(applicationIdentifier(second) == "com.example.ua-cache/1");
    }
    // An empty Info.plist leaves no identifier, so the token falls back to "proc_" plus the
    // cleaned process name.
    SUBCASE("a bundle without identifier is named after the process") {
        auto bundle = bundleWith({});
        std::string token = applicationIdentifier(bundle);
        CHECK(token == "proc_" + cleanedUserAgentToken(platform::ProcessInfo::processInfo().processName()));
    }
}

TEST_CASE("the system token always has three numbers") {
    // The system token always has three numbers, e.g. "Linux/6.1.0".
    CHECK(std::regex_match(systemVersionString(), std::regex(R"(Linux/\d+\.\d+\.\d+)")));
}

TEST_CASE("the standard provider computes once and then answers from its cache") {
    auto bundle = bundleWith({{"CFBundleIdentifier", "com.example.ua-provider"}, {"CFBundleVersion", "3"}});
    StandardUserAgentProvider provider(bundle);
    // Nothing is cached until userAgent() has been called once.
    CHECK_FALSE(provider.cachedUserAgent());
    CHECK(provider.userAgent() == "com.example.ua-provider/3 " + systemVersionString());
    CHECK(provider.cachedUserAgent() == provider.userAgent());
    // A fixed string counts as cached from the start.
    UserAgentStringProvider fixed("Fixed/1");
    CHECK(fixed.userAgent() == "Fixed/1");
    CHECK(fixed.cachedUserAgent() == "Fixed/1");
}
