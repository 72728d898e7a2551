// A user signed in at the local identity service and stored in a keychain file, as the app finds it at
// launch, and the samples the companion service received under each user's ID token.
#pragma once

#include <doctest/doctest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "auth/Auth.hpp"
#include "auth/backend/AuthBackend.hpp"
#include "auth/providers/EzevarAuthProvider.hpp"
#include "core/App.hpp"
#include "core/Options.hpp"
#include "platform/storage/FileKeychain.hpp"
#include "tests/app/FakeCompanionService.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"
#include "tests/support/identity-service/IdentityService.hpp"

namespace brisko::app::test {

inline std::shared_ptr<core::Options> appOptions() {
    return core::Options::initWithContentsOfFile(std::string(BRISKO_SOURCE_DIR "/resources/EzevarService-Info.plist"));
}

// The local identity service's options: the app's API key.
inline testing::IdentityService::Options identityOptions() {
    brisko::test::ensureQtApp();
    testing::IdentityService::Options options;
    options.apiKey = appOptions()->APIKey().value_or("");
    return options;
}

// Signs in with an Ezevar credential at the local service, as the app would, and leaves the user in the
// keychain file where the app looks for it at launch. Returns the account's uid.
inline std::string storeSignedInUser(const std::string& keychainFile, const testing::IdentityService& identity,
                                     const std::string& subject) {
    static const bool configured = [] {
        ::setenv("BRISKO_KEYCHAIN", "memory", 1);
        core::App::configureWithOptions(appOptions());
        return true;
    }();
    (void)configured;
    auto keychain = std::make_shared<platform::FileKeychain>(keychainFile);
    auto client = auth::Auth::make(core::App::defaultApp(), std::make_shared<auth::AuthKeychainStorageReal>(keychain),
                                   std::make_shared<auth::AuthBackend>(), {});
    REQUIRE(client);
    REQUIRE(client->useEmulator("127.0.0.1", identity.port()));
    const auto now = identity.now();
    const auto idToken = testing::IdentityService::unsignedJWT({{"iss", "https://accounts.ezevar.com"},
                                                                {"sub", subject},
                                                                {"email", subject + "@example.com"},
                                                                {"iat", now},
                                                                {"exp", now + 3600}});
    auto result =
        platform::runOnMainLoop(client->signIn(auth::EzevarAuthProvider::credential(idToken, "ezevar-access")));
    return result->user()->uid();
}

// The user an "Authorization: Bearer" header names; empty for none.
inline std::string bearerSubject(const std::optional<std::string>& authorization) {
    if (!authorization || authorization->rfind("Bearer ", 0) != 0) return {};
    const auto claims = testing::IdentityService::jwtClaims(authorization->substr(7));
    return claims.is_object() ? claims.value("user_id", claims.value("sub", std::string())) : std::string();
}

// The window titles of every sample the service received; each upload must carry `uid`'s token.
inline std::vector<std::string> deliveredTitles(const FakeCompanionService& server, const std::string& uid) {
    std::vector<std::string> titles;
    for (const auto& r : server.ingests()) {
        CHECK(bearerSubject(r.header("authorization")) == uid);
        const auto body = nlohmann::json::parse(r.body);
        for (const auto& e : body["entries"]) titles.push_back(e.value("windowTitle", ""));
    }
    return titles;
}

}  // namespace brisko::app::test
