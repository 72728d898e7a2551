// The process-wide services and their dependencies.
#include "app/AppServices.hpp"

#include "app/AccessibilityPermissionMonitor.hpp"
#include "app/CompanionService.hpp"
#include "app/account/AuthService.hpp"
#include "app/account/EzevarSignInAdapter.hpp"
#include "app/account/ZudiridiIdentityClient.hpp"
#include "app/recording/ActivityBuffer.hpp"
#include "app/recording/ActivityTrackingService.hpp"
#include "app/recording/ActivityUploader.hpp"
#include "platform/desktop/Accessibility.hpp"
#include "platform/desktop/IdleTime.hpp"
#include "platform/desktop/Workspace.hpp"
#include "platform/storage/Bundle.hpp"
#include "platform/storage/ProcessInfo.hpp"

namespace brisko::app {

namespace {
// Name and type of the bundled resource whose path the auth service gets as its options file.
constexpr const char* kOptionsResourceName = "EzevarService-Info";
constexpr const char* kOptionsResourceType = "plist";

AppServices makeServices() {
    const auto session = companionServiceSession();
    const auto baseURL = companionServiceBaseURL();
    // The auth service is built first because the uploader below holds it; its computer name falls
    // back to an empty string when unknown.
    auto auth = AuthService::make(AuthService::Dependencies{
        .identity = std::make_shared<ZudiridiIdentityClient>(),
        .ezevar = std::make_shared<EzevarSignInAdapter>(),
        .session = session,
        .apiBaseURL = baseURL,
        .optionsFilePath = []() -> std::optional<std::string> {
            // Runs only when the auth service calls it; an absent resource yields no path rather
            // than an error.
            auto path = platform::Bundle::main()->pathForResource(kOptionsResourceName, kOptionsResourceType);
            if (!path) return std::nullopt;
            return path->string();
        },
        .computerName = [] { return platform::ProcessInfo::processInfo().computerName().value_or(""); },
    });
    // One buffer is shared by the tracking service and its uploader.
    auto buffer = std::make_shared<ActivityBuffer>(ActivityTrackingService::defaultBufferFile());
    auto recorder = ActivityTrackingService::make(ActivityTrackingService::Dependencies{
        .workspace = platform::Workspace::shared(),
        .accessibility = platform::Accessibility::shared(),
        .idleTime = platform::IdleTime::shared(),
        .mainBundleIdentifier = platform::Workspace::currentApplication().bundleIdentifier,
        .buffer = buffer,
        .uploader = std::make_shared<ActivityUploader>(buffer, auth, session, baseURL),
        .authService = auth,
    });
    // Trust is queried and the initial state logged as part of the first processServices call.
    auto permission = AccessibilityPermissionMonitor::makeForDesktop();
    return AppServices{std::move(auth), std::move(recorder), std::move(permission)};
}
}  // namespace

const AppServices& processServices() {
    // Built on the first call only, under the language's thread-safe static initialisation; every
    // later call and AccessibilityPermissionMonitor::shared return this same set.
    static const AppServices services = makeServices();
    return services;
}

}  // namespace brisko::app
