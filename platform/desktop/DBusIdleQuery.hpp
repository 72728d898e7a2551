// The desktop's account of the session's idle time over D-Bus: logind's idle hint (any session that
// sets it, such as one running swayidle's idlehint) and KDE's screen saver (GetSessionIdleTime).
#pragma once

#include <memory>
#include <string>

#include "platform/desktop/SessionIdleQuery.hpp"

namespace brisko::platform {

// One asynchronous call to a desktop service, sent and answered on the main thread.
class DBusIdleQuery : public SessionIdleQuery {
public:
    // logind's session ("/org/freedesktop/login1/session/auto": the caller's, else the user's display
    // session): while its IdleHint is set, the session has been idle since IdleSinceHintMonotonic.
    // `busAddress`: empty for the system bus, else a D-Bus address (tests use a private bus).
    static std::shared_ptr<DBusIdleQuery> logind(std::string busAddress = {});
    // org.freedesktop.ScreenSaver's GetSessionIdleTime as KDE answers it: in milliseconds (its argument
    // is named seconds). KWin on Wayland answers that it is not supported: then it says nothing.
    // `busAddress`: empty for the session bus.
    static std::shared_ptr<DBusIdleQuery> screenSaver(std::string busAddress = {});

    void ask(Answer answer) override;

    struct Call;

private:
    explicit DBusIdleQuery(std::shared_ptr<const Call> call);
    std::shared_ptr<const Call> call_;
};

}  // namespace brisko::platform
