// Sets the core tests' environment up before any test runs.
#include "tests/core/CoreTestEnvironment.hpp"

#include <stdlib.h>

#include <stdexcept>

#include "core/UtilitiesLogger.hpp"
#include "platform/base/Log.hpp"
#include "platform/storage/Bundle.hpp"
#include "platform/storage/InMemoryKeychain.hpp"
#include "platform/storage/Keychain.hpp"
#include "platform/storage/UserDefaults.hpp"

namespace brisko::core::testing {
namespace {

// Built once per process: a temporary root whose data and config folders back the XDG variables,
// with in-memory defaults and keychain and a main bundle from the fixtures, so tests never touch
// the user's real folders.
struct Environment {
    std::filesystem::path root;
    platform::LogCapture capture{false};

    Environment() {
        // mkdtemp replaces the trailing XXXXXX in place, so the template must be a mutable string
        // whose buffer is passed.
        std::string tmpl = (std::filesystem::temp_directory_path() / "brisko-core-tests-XXXXXX").string();
        // Throwing here happens during static initialisation, before any test runs.
        if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
        root = tmpl;
        std::filesystem::create_directories(root / "data");
        std::filesystem::create_directories(root / "config");
        ::setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
        ::setenv("XDG_CACHE_HOME", (root / "cache").c_str(), 1);
        platform::UserDefaults::Store::setShared(platform::UserDefaults::Store::inMemory());
        platform::Keychain::setDefaultKeychain(std::make_shared<platform::InMemoryKeychain>());
        platform::Bundle::setMain(std::make_shared<platform::Bundle>(fixturesDirectory() / "bundle"));
    }
    // The error_code overload keeps a failed removal at exit from throwing out of a destructor.
    ~Environment() {
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
};

// The static is built on the first call, whether that comes from kReady or from a test helper.
Environment& environment() {
    static Environment e;
    return e;
}

// Made before main, so every test sees it.
[[maybe_unused]] const bool kReady = (environment(), true);

}  // namespace

std::filesystem::path fixturesDirectory() {
    return BRISKO_CORE_FIXTURES;
}

std::filesystem::path dataHome() {
    return environment().root / "data";
}

bool waitOnMain(const std::function<bool()>& done) {
    return platform::MainLoop::runUntil(done, std::chrono::seconds(10));
}

std::vector<std::string> loggedLines() {
    // Waiting for the logger first means lines logged just before a check are already in the
    // capture.
    UtilitiesLogger::waitUntilWritten();
    return environment().capture.messages();
}

bool logged(std::string_view text) {
    // A substring match against every captured line; an empty capture gives false.
    for (const auto& line : loggedLines()) {
        if (line.find(text) != std::string::npos) return true;
    }
    return false;
}

void clearLoggedLines() {
    // Waiting before clearing keeps a pending write from landing in the capture after the clear.
    UtilitiesLogger::waitUntilWritten();
    environment().capture.clear();
}

}  // namespace brisko::core::testing
