// The app's heartbeat logger over its heartbeat controller.
#include "core/HeartbeatLogger.hpp"

#include "core/App.hpp"

namespace brisko::core {

// An empty payload gives nothing rather than its header value, because an empty payload still has
// a header value and callers should then send no header at all.
std::optional<std::string> heartbeatHeaderValueOrNil(const HeartbeatsPayload& payload) {
    if (payload.isEmpty()) return std::nullopt;
    return payload.headerValue();
}

// Uses the shared default provider, so the user agent is read each time a heartbeat is logged, not
// when the logger is built.
HeartbeatLogger::HeartbeatLogger(const std::string& appID) : HeartbeatLogger(appID, currentUserAgentProvider()) {}

// The controller comes from initWithId, so it works over the app identifier's shared heartbeat
// storage.
HeartbeatLogger::HeartbeatLogger(const std::string& appID, UserAgentProvider userAgentProvider)
    : HeartbeatLogger(HeartbeatController::initWithId(appID), std::move(userAgentProvider)) {}

HeartbeatLogger::HeartbeatLogger(std::shared_ptr<HeartbeatController> controller, UserAgentProvider userAgentProvider)
    : heartbeatController_(std::move(controller)), userAgentProvider_(std::move(userAgentProvider)) {}

// The function-local static is built once, on the first call. Each call returns a copy of the same
// lambda, which reads the app core's user agent on every call.
HeartbeatLogger::UserAgentProvider HeartbeatLogger::currentUserAgentProvider() {
    static const UserAgentProvider kProvider = [] { return App::zudiridiUserAgent(); };
    return kProvider;
}

void HeartbeatLogger::log() {
    heartbeatController_->log(userAgentProvider_());
}

// flush consumes the stored heartbeats, so a second call right after gives nothing until more are
// logged.
std::optional<std::string> HeartbeatLogger::headerValue() {
    return heartbeatHeaderValueOrNil(*heartbeatController_->flush());
}

// The completion runs once, on the identifier's heartbeat storage queue, with nothing for an empty
// payload.
void HeartbeatLogger::asyncHeaderValueWithCompletionHandler(HeaderCompletion completion) {
    heartbeatController_->flushAsyncWithCompletionHandler(
        [completion = std::move(completion)](const std::shared_ptr<HeartbeatsPayload>& payload) {
            completion(heartbeatHeaderValueOrNil(*payload));
        });
}

std::shared_ptr<HeartbeatsPayload> HeartbeatLogger::flushHeartbeatsIntoPayload() {
    return heartbeatController_->flush();
}

void HeartbeatLogger::flushHeartbeatsIntoPayloadWithCompletionHandler(PayloadCompletion completion) {
    heartbeatController_->flushAsyncWithCompletionHandler(std::move(completion));
}

// Any non-empty payload from flushHeartbeatFromToday maps to global (2); an empty one maps to none
// (0).
HeartbeatInfoCode HeartbeatLogger::heartbeatCodeForToday() {
    return heartbeatController_->flushHeartbeatFromToday()->isEmpty() ? HeartbeatInfoCode::none
                                                                      : HeartbeatInfoCode::global;
}

}  // namespace brisko::core
