// The network client's requests, completions on the caller's queue, reachability and log lines.
#include "core/Network.hpp"

#include "core/Gzip.hpp"
#include "core/UtilitiesLogger.hpp"
#include "platform/base/Log.hpp"
#include "platform/base/Text.hpp"

namespace brisko::core {
namespace {

constexpr std::string_view kNetworkLogCategory = "[EULNetwork]";
constexpr std::string_view kNetworkLogCodeFormat = "I-NET%06ld";
constexpr std::string_view kNetworkLogLineFormat = "<%@/%@> %@";
constexpr std::string_view kNetworkLogPrefix = "Ezevar/Utilities/Network";
constexpr std::string_view kFailedToCreateRequest = "Failed to create network request";

// Error, warning and info get their own names; any other level, including an unknown one, is
// written as "DEBUG".
std::string_view levelName(long level) {
    switch (level) {
    case kLoggerLevelError:
        return "ERROR";
    case kLoggerLevelWarning:
        return "WARNING";
    case kLoggerLevelInfo:
        return "INFO";
    default:
        return "DEBUG";
    }
}

// Builds an error in the network domain with the code; its context message defaults to the generic
// request-creation failure.
platform::Error requestError(NetworkErrorCode code, std::string_view context = kFailedToCreateRequest) {
    return platform::Error(std::string(kNetworkErrorDomain), code,
                           {{std::string(kNetworkErrorContext), std::string(context)}});
}

}  // namespace

// Uses the default reachability host.
std::shared_ptr<Network> Network::init() {
    return initWithReachabilityHost(std::string(kNetworkDefaultReachabilityHost));
}

// Gives null when the checker cannot be created or cannot start. The network becomes the checker's
// delegate, and the API is set before start, so the first status change already reaches this
// network.
std::shared_ptr<Network> Network::initWithReachabilityHost(const std::string& host,
                                                           const platform::ReachabilityApi& api) {
    auto network = std::make_shared<Network>();
    network->reachability_ = ReachabilityChecker::initWithReachabilityDelegate(network, host);
    if (!network->reachability_) return nullptr;
    network->reachability_->setReachabilityApi(api);
    if (!network->reachability_->start()) return nullptr;
    return network;
}

// The request ignores local cache data. A timeout of zero or less falls back to
// kDefaultTimeoutInterval.
platform::URLRequest Network::requestWithURL(const platform::URL& url, const Headers& headers) const {
    platform::URLRequest request(url, platform::URLRequestCachePolicy::reloadIgnoringLocalCacheData,
                                 timeoutInterval_ > 0 ? timeoutInterval_ : kDefaultTimeoutInterval);
    for (const auto& [name, value] : headers) request.setValue(value, name);
    return request;
}

std::optional<std::string> Network::postURL(const platform::URL& url, const platform::Data& payload,
                                            std::shared_ptr<platform::DispatchQueue> queue, bool usingBackgroundSession,
                                            Completion completion) {
    // Same as the overload with headers, with no headers.
    return postURL(url, {}, payload, std::move(queue), usingBackgroundSession, std::move(completion));
}

std::optional<std::string> Network::postURL(const platform::URL& url, const Headers& headers,
                                            const platform::Data& payload,
                                            std::shared_ptr<platform::DispatchQueue> queue, bool usingBackgroundSession,
                                            Completion completion) {
    return startSession(url, headers, payload, usingBackgroundSession, std::move(queue), std::move(completion));
}

std::optional<std::string> Network::getURL(const platform::URL& url, const Headers& headers,
                                           std::shared_ptr<platform::DispatchQueue> queue, bool usingBackgroundSession,
                                           Completion completion) {
    // A missing payload is what makes startSession send a GET.
    return startSession(url, headers, std::nullopt, usingBackgroundSession, std::move(queue), std::move(completion));
}

std::optional<std::string> Network::startSession(const platform::URL& url, const Headers& headers,
                                                 const std::optional<platform::Data>& payload, bool background,
                                                 std::shared_ptr<platform::DispatchQueue> queue,
                                                 Completion completion) {
    // An empty URL string fails at once: the invalid-URL error is delivered asynchronously on the
    // queue (main when none is given), and no session ID is returned.
    if (url.absoluteString().empty()) {
        handleErrorWithCode(kNetworkErrorCodeInvalidURL, queue, completion);
        return std::nullopt;
    }
    // Whether a payload is present, not its size, decides POST; an empty payload still makes a
    // POST.
    const bool post = payload.has_value();
    auto request = requestWithURL(url, headers);
    request.setHTTPMethod(post ? "POST" : "GET");
    if (post) {
        platform::Data body;
        // An empty payload is not passed to the compressor, because it would give nothing for
        // empty input and that would be treated as a gzip failure. The body stays empty with
        // Content-Length 0.
        if (!payload->empty()) {
            platform::OptionalError error;
            auto compressed = dataByGzippingData(*payload, &error);
            if (error || !compressed) {
                handleErrorWithCode(kNetworkErrorCodeGzipFailed, queue, completion);
                return std::nullopt;
            }
            body = std::move(*compressed);
        }
        // Content-Length is the compressed size; for example, 1000 bytes that compress to 300 give
        // "300".
        request.setValue(std::to_string(body.size()), "Content-Length");
        request.setHTTPBody(std::move(body));
        request.setValue("application/x-www-form-urlencoded", "Content-Type");
        request.setValue("gzip", "Content-Encoding");
    }
    // Completions default to the main queue.
    if (!queue) queue = platform::DispatchQueue::main();
    // The session gets only a weak pointer to this network for its log lines.
    auto session = NetworkURLSession::initWithNetworkLoggerDelegate(weak_from_this());
    session->setBackgroundNetworkEnabled(background);
    std::weak_ptr<Network> weak = weak_from_this();
    auto finished = [weak, queue, completion = std::move(completion)](
                        std::shared_ptr<const platform::HTTPURLResponse> response, std::optional<platform::Data> data,
                        const std::string& sessionID, std::optional<platform::Error> error) {
        // Liveness is checked here and again on the queue, because the network can be destroyed
        // between the two. If it is gone, the completion is not called.
        if (!weak.lock()) return;
        queue->async([weak, completion, response = std::move(response), data = std::move(data), sessionID,
                      error = std::move(error)] {
            auto self = weak.lock();
            if (!self) return;
            // Removing the entry drops the map's reference to the session; an empty session ID
            // skips the removal.
            if (!sessionID.empty()) self->requests_.removeObjectForKey(sessionID);
            if (completion) completion(response, data, error);
        });
    };
    // Recorded before the start, so that a completion arriving at once finds the entry to remove.
    requests_.setObject(session, session->sessionID());
    // The entry was stored under session->sessionID(), and the ID returned by the request is what
    // the caller gets back.
    auto sessionID = post ? session->sessionIDFromAsyncPOSTRequest(request, finished)
                          : session->sessionIDFromAsyncGETRequest(request, finished);
    if (!sessionID) {
        // When the request did not start, its entry is removed so it does not stay in requests_.
        requests_.removeObjectForKey(session->sessionID());
        return std::nullopt;
    }
    // POST logs code 000 and GET logs code 001, both at debug level with the URL as context.
    networkLogWithLevel(kLoggerLevelDebug, post ? kNetworkMessageCodeNetwork000 : kNetworkMessageCodeNetwork001,
                        post ? "Uploading data. Host" : "Downloading data. Host", {url.absoluteString()});
    return sessionID;
}

// Always logs a warning, even with no handler. The handler runs asynchronously, so it never runs
// inside the failing call.
void Network::handleErrorWithCode(NetworkErrorCode code, std::shared_ptr<platform::DispatchQueue> queue,
                                  const Completion& handler) {
    auto error = requestError(code);
    networkLogWithLevel(kLoggerLevelWarning, kNetworkMessageCodeNetwork002,
                        "Failed to create network request. Code, error", {std::to_string(code), error.description()});
    if (!handler) return;
    if (!queue) queue = platform::DispatchQueue::main();
    // The handler gets no response, no data and the request error.
    queue->async([handler, error] { handler(nullptr, std::nullopt, error); });
}

void Network::reachabilityStatusChanged(ReachabilityChecker&, ReachabilityStatus status) {
    // Only Wi-Fi or cellular counts as connected; any other status sets the flag to false.
    networkConnected_ = status == kReachabilityViaWifi || status == kReachabilityViaCellular;
    // The delegate is notified on every status report, even when the connected flag did not
    // change.
    if (auto delegate = reachabilityDelegate_.lock()) delegate->reachabilityDidChange();
}

void Network::networkLogWithLevel(long level, NetworkMessageCode code, const std::string& message,
                                  const std::vector<std::optional<std::string>>& contexts) {
    // A live logger delegate takes over the line completely, with no level filtering here.
    if (auto delegate = loggerDelegate_.lock()) {
        delegate->networkLogWithLevel(level, code, message, contexts);
        return;
    }
    // Without debug mode only error, warning and info lines pass; debug lines are dropped.
    if (!(isDebugModeEnabled_ || level == kLoggerLevelError || level == kLoggerLevelWarning ||
          level == kLoggerLevelInfo)) {
        return;
    }
    std::string text = message.empty() ? "(Message was empty)" : message;
    // For example, level info, message "m" and contexts {"a", nothing} give "<prefix/INFO> m: a,
    // (nil)".
    std::string line = platform::format(kNetworkLogLineFormat, {kNetworkLogPrefix, levelName(level), text});
    if (!contexts.empty()) {
        line += ": ";
        for (std::size_t i = 0; i < contexts.size(); ++i) {
            if (i > 0) line += ", ";
            line += contexts[i].value_or("(nil)");
        }
    }
    // The same line goes to the platform log, with the level cast directly, and to the utilities
    // logger under the numeric code.
    platform::log(static_cast<platform::LogLevel>(level), "network", line);
    UtilitiesLogger::logCoded(level, kNetworkLogCategory, kNetworkLogCodeFormat, code, "%@", {line});
}

}  // namespace brisko::core
