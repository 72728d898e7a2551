// The app's process-wide services, made together in one place: what exists after launch and who holds whom.
#pragma once

#include <memory>

namespace brisko::app {

class AccessibilityPermissionMonitor;
class ActivityTrackingService;
class AuthService;

struct AppServices {
    // The account service: the identity client, Ezevar sign-in and the companion service's session.
    std::shared_ptr<AuthService> authService;
    // The recorder: the desktop's workspace, accessibility and idle time, the sample buffer file, and an
    // uploader that sends through the account service.
    std::shared_ptr<ActivityTrackingService> trackingService;
    // The permission monitor over the desktop's accessibility.
    std::shared_ptr<AccessibilityPermissionMonitor> permission;
};

// The process's services, made on first use on the main thread (the entry point asks first, once this
// process holds the sample buffer's lock); each service's shared() hands out its own.
const AppServices& processServices();

}  // namespace brisko::app
