// One request of the utilities' network client: its URL session, temporary upload file, trust check,
// completion, and the process-wide maps of sessions and system completion handlers.
#include "core/NetworkURLSession.hpp"

#include <sys/stat.h>

#include "core/UtilitiesLogger.hpp"
#include "platform/base/Text.hpp"
#include "platform/storage/Crypto.hpp"
#include "platform/storage/FileSystem.hpp"

namespace brisko::core {
namespace {

// Template for the per-session upload file name; temporaryFilePathWithSessionID puts the session
// ID in place of the %@.
constexpr std::string_view kTemporaryFileFormat = "EULUpload_temp_%@";
constexpr std::string_view kNetworkServiceCategory = "[EULNetwork]";
constexpr std::string_view kNetworkCodeFormat = "I-NET%06ld";
constexpr std::string_view kNoBackgroundSessionMessage =
    "Failed to retrieve background session with ID %@ after app is relaunched.";

// State shared by every NetworkURLSession in the process. One mutex guards both maps, and the code
// only invokes handlers or invalidates sessions after releasing it.
struct SessionMaps {
    std::mutex mutex;
    // Keys strong, values weak: a finished request leaves nothing behind.
    std::map<std::string, std::weak_ptr<NetworkURLSession>> sessions;
    // At most one handler per session ID: addSystemCompletionHandler overwrites an earlier one,
    // and callSystemCompletionHandler erases it before running it.
    std::map<std::string, NetworkURLSession::SystemCompletionHandler> systemCompletionHandlers;
};

// Allocated on first use and never freed, so the maps stay usable by code that runs while static
// objects are destroyed at exit.
SessionMaps& maps() {
    static auto* m = new SessionMaps;
    return *m;
}

// Trust is evaluated one at a time, off the delegate queue.
std::mutex& trustEvaluationLock() {
    static std::mutex m;
    return m;
}

// One queue, created on first use and shared by all sessions, on which didReceiveChallenge runs
// server-trust evaluation.
std::shared_ptr<platform::DispatchQueue> trustQueue() {
    static const auto q = platform::DispatchQueue::make("com.eul.network.trust");
    return q;
}

// Builds an error in the network error domain with the given code, carrying the context text under
// the network error-context key.
platform::Error networkError(NetworkErrorCode code, std::string_view context) {
    return platform::Error(std::string(kNetworkErrorDomain), code,
                           {{std::string(kNetworkErrorContext), std::string(context)}});
}

// The creation time of a file (birth time where the file system keeps it, else its last change).
std::optional<platform::Date> creationDate(const std::filesystem::path& path) {
    struct statx info {};
    // A file whose times cannot be read yields nothing, and maybeRemoveTempFilesAtURL then keeps
    // it.
    if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BTIME | STATX_MTIME, &info) != 0) return std::nullopt;
    // stx_mask reports which requested fields the file system filled in, so birth time is used
    // only when present.
    const auto& t = (info.stx_mask & STATX_BTIME) ? info.stx_btime : info.stx_mtime;
    // Seconds and nanoseconds are added first and then converted to the Date's own duration.
    return platform::Date(std::chrono::duration_cast<platform::Date::duration>(std::chrono::seconds(t.tv_sec) +
                                                                               std::chrono::nanoseconds(t.tv_nsec)));
}

}  // namespace

// Sessions must be owned by a shared_ptr, because start and didReceiveChallenge call
// shared_from_this.
std::shared_ptr<NetworkURLSession>
NetworkURLSession::initWithNetworkLoggerDelegate(std::weak_ptr<NetworkLoggerDelegate> delegate) {
    return std::make_shared<NetworkURLSession>(std::move(delegate));
}

// The session ID is the upload-session prefix, a dash, then a fresh UUID, so each instance gets
// its own ID and its own temporary file name.
NetworkURLSession::NetworkURLSession(std::weak_ptr<NetworkLoggerDelegate> delegate)
    : sessionID_(platform::format("%@-%@", {kNetworkBackgroundUploadSessionPrefix, platform::crypto::uuidString()})),
      networkDirectoryURL_(temporaryDirectory()), loggerDelegate_(std::move(delegate)) {}

// Every session writes its upload files into this single folder under the user's data home, which
// is what lets one session sweep up files left by others.
std::filesystem::path NetworkURLSession::temporaryDirectory() {
    return platform::FileSystem::dataHome() / platform::FileSystem::kAppFolderName / "EUL" / "Network" /
           "EULNetworkTemporaryDirectory";
}

std::filesystem::path NetworkURLSession::temporaryFilePathWithSessionID(const std::string& sessionID) const {
    return networkDirectoryURL_ / platform::format(kTemporaryFileFormat, {sessionID});
}

// Messages go only to a live logger delegate; when it is unset or has expired they are dropped, as
// for fetchers rebuilt by fetcherWithSessionIdentifier, which get no delegate.
void NetworkURLSession::log(long level, NetworkMessageCode code, const std::string& message,
                            const std::vector<std::optional<std::string>>& contexts) {
    if (auto delegate = loggerDelegate_.lock()) delegate->networkLogWithLevel(level, code, message, contexts);
}

// The configuration's identifier is the session ID, the same key under which the session is
// entered in the process-wide map.
platform::URLSessionConfiguration
NetworkURLSession::backgroundSessionConfigWithSessionID(const std::string& sessionID) const {
    return platform::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(sessionID);
}

// Copies headers, timeout and cache policy from the request into the session configuration. One
// timeout is used both per request and for the whole resource, so with the default of 60 seconds
// the entire transfer must finish within 60 seconds.
void NetworkURLSession::populateSessionConfig(platform::URLSessionConfiguration& config,
                                              const platform::URLRequest& request) const {
    config.httpAdditionalHeaders = request.allHTTPHeaderFields();
    config.timeoutIntervalForRequest = request.timeoutInterval();
    config.timeoutIntervalForResource = request.timeoutInterval();
    config.requestCachePolicy = request.cachePolicy();
}

// True when the folder already exists or was just created. On failure it logs and returns false,
// and start then stays with the default configuration and an in-memory body.
bool NetworkURLSession::ensureTemporaryDirectoryExists() {
    if (platform::FileSystem::isDirectory(networkDirectoryURL_)) return true;
    try {
        platform::FileSystem::createDirectory(networkDirectoryURL_, true);
    } catch (const platform::ErrorException& e) {
        log(kLoggerLevelError, kNetworkMessageCodeURLSession015, "Cannot create temporary directory. Error",
            {e.error().description()});
        return false;
    }
    // Linux desktops have no per-file backup exclusion; the folder lives under the data folder only.
    return true;
}

// Deletes files in the folder older than expiringTime seconds. With an expiry of 3600, a file
// created two hours ago is 7200 seconds old, over the limit, and is removed. An empty path does
// nothing.
void NetworkURLSession::maybeRemoveTempFilesAtURL(const std::filesystem::path& folder, double expiringTime) {
    if (folder.empty()) return;
    std::vector<std::string> names;
    try {
        names = platform::FileSystem::contentsOfDirectory(folder);
    } catch (const platform::ErrorException& e) {
        // A folder that does not exist yet is the normal state before the first upload, so only
        // other listing errors are logged.
        if (e.error().code() != static_cast<std::int64_t>(platform::FileErrorCode::readNoSuchFile) &&
            e.error().code() != static_cast<std::int64_t>(platform::FileErrorCode::noSuchFile)) {
            log(kLoggerLevelDebug, kNetworkMessageCodeURLSession012,
                "Cannot get files from the temporary network folder. Error", {e.error().description()});
        }
        return;
    }
    const auto now = platform::now();
    for (const auto& name : names) {
        const auto path = folder / name;
        auto created = creationDate(path);
        if (!created) continue;
        if (std::chrono::duration<double>(now - *created).count() > expiringTime) removeTempItemAtURL(path);
    }
}

// Does nothing for no path or an empty one. A file that is already gone is not an error, since the
// expiry sweep may have removed it first.
void NetworkURLSession::removeTempItemAtURL(const std::optional<std::filesystem::path>& url) {
    if (!url || url->empty()) return;
    std::error_code ec;
    std::filesystem::remove(*url, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        log(kLoggerLevelError, kNetworkMessageCodeURLSession013,
            "Failed to remove temporary uploading data file. Error", {ec.message()});
    }
}

// POSTs go through an upload task, whose body comes from a file or from memory.
std::optional<std::string> NetworkURLSession::sessionIDFromAsyncPOSTRequest(const platform::URLRequest& request,
                                                                            Completion completion) {
    return start(request, std::move(completion), true);
}

// GETs go through a download task; the result arrives at didFinishDownloadingToURL.
std::optional<std::string> NetworkURLSession::sessionIDFromAsyncGETRequest(const platform::URLRequest& request,
                                                                           Completion completion) {
    return start(request, std::move(completion), false);
}

std::optional<std::string> NetworkURLSession::start(const platform::URLRequest& request, Completion completion,
                                                    bool upload) {
    // The default configuration is kept unless the background path below is chosen and succeeds.
    auto config = platform::URLSessionConfiguration::defaultSessionConfiguration();
    bool fromFile = false;
    if (upload) {
        // The path is recorded even if nothing is written, because removeTempItemAtURL later
        // ignores a missing file.
        uploadingFileURL_ = temporaryFilePathWithSessionID(sessionID_);
        // Expired leftovers from earlier sessions are swept before this session's file is written.
        maybeRemoveTempFilesAtURL(networkDirectoryURL_, kNetworkTemporaryFileExpiry);
        if (backgroundNetworkEnabled_ && ensureTemporaryDirectoryExists()) {
            // A static empty Data gives the reference something to bind to when the request has no
            // body.
            static const platform::Data kNoBody;
            const platform::Data& body = request.httpBody() ? *request.httpBody() : kNoBody;
            try {
                // If the write fails, fromFile stays false and the configuration stays default, so
                // the body is uploaded from memory instead.
                platform::FileSystem::writeFileAtomically(*uploadingFileURL_, body);
                fromFile = true;
                config = backgroundSessionConfigWithSessionID(sessionID_);
            } catch (const platform::ErrorException& e) {
                log(kLoggerLevelError, kNetworkMessageCodeURLSession000, "Failed to write request data to file",
                    {e.error().description()});
            }
        }
    } else if (backgroundNetworkEnabled_ && ensureTemporaryDirectoryExists()) {
        config = backgroundSessionConfigWithSessionID(sessionID_);
    }
    populateSessionConfig(config, request);
    // A copy of the final configuration is kept on the session.
    sessionConfig_ = config;

    // This object becomes the session's delegate, and its callbacks are delivered on the main
    // queue.
    auto session =
        platform::URLSession::sessionWithConfiguration(config, shared_from_this(), platform::DispatchQueue::main());
    std::shared_ptr<platform::URLSessionTask> task;
    if (session) {
        // The upload task is given its body separately, from the file or from memory, so the
        // request it gets has its body cleared.
        platform::URLRequest withoutBody = request;
        withoutBody.setHTTPBody(std::optional<platform::Data>());
        if (!upload) {
            task = session->downloadTaskWithRequest(request);
        } else if (fromFile) {
            task = session->uploadTaskWithRequest(withoutBody,
                                                  platform::URL::fileURLWithPath(uploadingFileURL_->string()));
        } else {
            task = session->uploadTaskWithRequest(withoutBody,
                                                  request.httpBody() ? *request.httpBody() : platform::Data());
        }
    }
    // On failure the completion receives a cannot-create-session error with no response or data,
    // and nothing is stored or put in the map.
    if (!session || !task) {
        callCompletionHandler(std::move(completion), nullptr, std::nullopt,
                              networkError(kNetworkErrorCodeCannotCreateSession, "Cannot create network session"));
        return std::nullopt;
    }
    {
        // Stored under the mutex because the delegate callbacks read and clear these fields.
        std::lock_guard lock(mutex_);
        URLSession_ = session;
        request_ = request;
        completionHandler_ = std::move(completion);
    }
    // The session is registered before the task starts, so lookups by ID can find it once
    // callbacks begin.
    setSessionInFetcherMap(shared_from_this(), sessionID_);
    task->resume();
    return sessionID_;
}

// Appends each chunk as it arrives. The buffer is created by the first chunk, so a response
// without body chunks leaves the data absent rather than empty.
void NetworkURLSession::didReceiveData(const std::shared_ptr<platform::URLSession>&,
                                       const std::shared_ptr<platform::URLSessionDataTask>&,
                                       const platform::Data& data) {
    std::lock_guard lock(mutex_);
    if (!downloadedData_) downloadedData_.emplace();
    downloadedData_->insert(downloadedData_->end(), data.begin(), data.end());
}

// Reads the whole downloaded file into downloadedData_, replacing anything gathered before. An
// empty path or a read failure clears it, so the completion then gets no data.
void NetworkURLSession::didFinishDownloadingToURL(const std::shared_ptr<platform::URLSession>&,
                                                  const std::shared_ptr<platform::URLSessionDownloadTask>&,
                                                  const platform::URL& location) {
    const auto path = location.path();
    if (path.empty()) {
        log(kLoggerLevelError, kNetworkMessageCodeURLSession001, "Unable to read downloaded data from empty temp path");
        std::lock_guard lock(mutex_);
        downloadedData_.reset();
        return;
    }
    try {
        auto data = platform::FileSystem::readFile(path);
        std::lock_guard lock(mutex_);
        downloadedData_ = std::move(data);
    } catch (const platform::ErrorException& e) {
        log(kLoggerLevelError, kNetworkMessageCodeURLSession002, "Cannot read the content of downloaded data",
            {e.error().description()});
        std::lock_guard lock(mutex_);
        downloadedData_.reset();
    }
}

void NetworkURLSession::didCompleteWithError(const std::shared_ptr<platform::URLSession>& session,
                                             const std::shared_ptr<platform::URLSessionTask>& task,
                                             const std::optional<platform::Error>& error) {
    // The completion is taken out under the lock and cleared, so a second call of this method
    // finds no handler and calls nothing.
    Completion completion;
    std::optional<platform::Data> data;
    {
        std::lock_guard lock(mutex_);
        completion = std::move(completionHandler_);
        completionHandler_ = nullptr;
        data = downloadedData_;
        URLSession_.reset();
    }
    // The response is read from the task and not from fields of this object.
    auto response = task->response();
    // A transfer that broke off after the response head is a failure, not a success with part of a body.
    std::optional<platform::Error> reported = error;
    // With no error and no response, the caller gets an empty-response error instead of a success
    // with nothing.
    if (!response && !reported)
        reported = networkError(kNetworkErrorCodeEmptyResponse, "Network Error: Empty network response");
    if (completion)
        callCompletionHandler(std::move(completion), std::move(response), std::move(data), std::move(reported));
    // This upload's own file is deleted first, then older leftovers are swept.
    removeTempItemAtURL(uploadingFileURL_);
    maybeRemoveTempFilesAtURL(networkDirectoryURL_, kNetworkTemporaryFileExpiry);
    // The URL session is invalidated once its tasks end.
    session->finishTasksAndInvalidate();
    // Erases this session's map entry. Because URLSession_ was already cleared above,
    // setSessionInFetcherMap finds no URL session to invalidate a second time.
    setSessionInFetcherMap(nullptr, sessionID_);
}

void NetworkURLSession::didReceiveChallenge(const std::shared_ptr<platform::URLSession>&,
                                            const std::shared_ptr<platform::URLSessionTask>& task,
                                            const platform::URLAuthenticationChallenge& challenge,
                                            ChallengeCompletion completion) {
    // Only server-trust challenges are handled here; every other method is left to the system's
    // default handling.
    const auto& space = challenge.protectionSpace;
    if (space.authenticationMethod != platform::kURLAuthenticationMethodServerTrust) {
        completion(platform::URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
        return;
    }
    const auto request = task->originalRequest();
    // The host used in logs is the original request's full URL when known, otherwise the
    // protection-space host.
    const std::string url = request && request->url() ? request->url()->absoluteString() : space.host;
    if (!space.serverTrust) {
        log(kLoggerLevelDebug, kNetworkMessageCodeURLSession004, "Received empty server trust for host. Host", {url});
        completion(platform::URLSessionAuthChallengeDisposition::performDefaultHandling, std::nullopt);
        return;
    }
    log(kLoggerLevelDebug, kNetworkMessageCodeURLSession006, "Received SSL challenge for host. Host", {url});
    // Capturing self keeps this session alive until the queued evaluation has answered the
    // challenge.
    auto self = shared_from_this();
    auto shared = std::make_shared<ChallengeCompletion>(std::move(completion));
    trustQueue()->async([self, trust = space.serverTrust, url, shared] {
        // Evaluations take a single global lock, so no two run at once, even across sessions.
        std::lock_guard lock(trustEvaluationLock());
        std::optional<platform::Error> evaluationError;
        const bool trusted = trust->evaluate(&evaluationError);
        // An evaluation error is only logged; the answer still depends on the trusted flag alone,
        // and untrusted means cancel.
        if (evaluationError) {
            self->log(kLoggerLevelError, kNetworkMessageCodeURLSession008, "Cannot evaluate server trust. Error, host",
                      {std::to_string(evaluationError->code()), url});
        }
        if (trusted) {
            (*shared)(platform::URLSessionAuthChallengeDisposition::useCredential,
                      platform::URLCredential::forTrust(trust));
        } else {
            self->log(kLoggerLevelDebug, kNetworkMessageCodeURLSession007,
                      "Cancelling authentication challenge for host. Host", {url});
            (*shared)(platform::URLSessionAuthChallengeDisposition::cancelAuthenticationChallenge, std::nullopt);
        }
    });
}

void NetworkURLSession::willPerformHTTPRedirection(const std::shared_ptr<platform::URLSession>&,
                                                   const std::shared_ptr<platform::URLSessionTask>&,
                                                   const std::shared_ptr<const platform::HTTPURLResponse>& response,
                                                   platform::URLRequest newRequest, RedirectCompletion completion) {
    // A missing response counts as status 0 and falls through to following the redirect.
    const int status = response ? response->statusCode() : 0;
    // For 300, 301, 302 and 307 the redirect is declined by answering with no request. Others,
    // such as 303 or 308, pass the new request on unchanged.
    if (status == 300 || status == 301 || status == 302 || status == 307) {
        completion(std::nullopt);
        return;
    }
    completion(std::move(newRequest));
}

void NetworkURLSession::callCompletionHandler(Completion handler,
                                              std::shared_ptr<const platform::HTTPURLResponse> response,
                                              std::optional<platform::Data> data,
                                              std::optional<platform::Error> error) {
    // Errors are logged even when there is no handler to receive them.
    if (error) {
        log(kLoggerLevelError, kNetworkMessageCodeURLSession017, "Encounter network error. Code, error",
            {std::to_string(error->code()), error->description()});
    }
    if (!handler) return;
    // The handler always runs asynchronously on the main queue and is given this session's ID
    // along with the result.
    platform::DispatchQueue::main()->async([handler = std::move(handler), response = std::move(response),
                                            data = std::move(data), sessionID = sessionID_,
                                            error = std::move(error)] { handler(response, data, sessionID, error); });
}

// MARK: process-wide maps

void NetworkURLSession::setSessionInFetcherMap(const std::shared_ptr<NetworkURLSession>& session,
                                               const std::string& sessionID) {
    // Puts the session under the ID, or erases the entry when the session is null. A different
    // live session found there is invalidated afterwards, outside the map lock.
    std::shared_ptr<NetworkURLSession> old;
    {
        auto& m = maps();
        std::lock_guard lock(m.mutex);
        if (auto it = m.sessions.find(sessionID); it != m.sessions.end()) {
            old = it->second.lock();
            // Registering the same session again under its own ID does not count as replacing it,
            // so nothing is discarded.
            if (old == session) old.reset();
        }
        if (session) {
            m.sessions[sessionID] = session;
        } else {
            m.sessions.erase(sessionID);
        }
    }
    if (!old) return;
    // The discard message needs a logger, so it is sent only when a new session takes the place;
    // erasing an entry invalidates silently.
    if (session) {
        session->log(kLoggerLevelInfo, kNetworkMessageCodeURLSession019,
                     platform::format("Discarding session: %@", {old->sessionID_}));
    }
    std::shared_ptr<platform::URLSession> oldSession;
    {
        // The old session's own mutex is taken only after the map lock is released, so the two
        // locks are never held together.
        std::lock_guard lock(old->mutex_);
        oldSession = old->URLSession_;
    }
    if (oldSession) oldSession->finishTasksAndInvalidate();
}

// Null for an unknown ID, and also for an entry whose session has already been destroyed.
std::shared_ptr<NetworkURLSession> NetworkURLSession::sessionFromFetcherMapForSessionID(const std::string& sessionID) {
    auto& m = maps();
    std::lock_guard lock(m.mutex);
    auto it = m.sessions.find(sessionID);
    return it == m.sessions.end() ? nullptr : it->second.lock();
}

// Returns the live session for the ID. For an ID with the background prefix and no live session,
// it creates a new fetcher under that ID without a logger delegate or URL session; any other ID
// gives null.
std::shared_ptr<NetworkURLSession> NetworkURLSession::fetcherWithSessionIdentifier(const std::string& sessionID) {
    if (auto existing = sessionFromFetcherMapForSessionID(sessionID)) return existing;
    if (!sessionID.starts_with(kNetworkBackgroundSessionPrefix)) return nullptr;
    auto fetcher = initWithNetworkLoggerDelegate({});
    fetcher->sessionID_ = sessionID;
    setSessionInFetcherMap(fetcher, sessionID);
    return fetcher;
}

void NetworkURLSession::handleEventsForBackgroundURLSessionID(const std::string& sessionID,
                                                              SystemCompletionHandler handler) {
    // IDs without the background-session prefix are ignored without logging.
    if (!sessionID.starts_with(kNetworkBackgroundSessionPrefix)) return;
    if (auto fetcher = fetcherWithSessionIdentifier(sessionID)) {
        fetcher->addSystemCompletionHandler(std::move(handler), sessionID);
        return;
    }
    UtilitiesLogger::logCoded(kLoggerLevelError, kNetworkServiceCategory, kNetworkCodeFormat,
                              kNetworkMessageCodeNetwork003, kNoBackgroundSessionMessage, {sessionID});
}

// Rejects an empty handler or an empty ID. A second handler for the same ID replaces the first,
// which is then dropped without being called.
void NetworkURLSession::addSystemCompletionHandler(SystemCompletionHandler handler, const std::string& sessionID) {
    if (!handler) {
        log(kLoggerLevelError, kNetworkMessageCodeURLSession009,
            "Cannot store nil system completion handler in network");
        return;
    }
    if (sessionID.empty()) {
        log(kLoggerLevelError, kNetworkMessageCodeURLSession010,
            "Cannot store system completion handler with empty network session identifier");
        return;
    }
    auto& m = maps();
    bool replaced = false;
    {
        std::lock_guard lock(m.mutex);
        replaced = m.systemCompletionHandlers.contains(sessionID);
        m.systemCompletionHandlers[sessionID] = std::move(handler);
    }
    if (replaced) {
        log(kLoggerLevelWarning, kNetworkMessageCodeURLSession011,
            "Got multiple system handlers for a single session ID", {sessionID});
    }
}

// The handler is removed from the map before it runs, so each one runs at most once; an ID with no
// stored handler does nothing.
void NetworkURLSession::callSystemCompletionHandler(const std::string& sessionID) {
    SystemCompletionHandler handler;
    {
        auto& m = maps();
        std::lock_guard lock(m.mutex);
        auto it = m.systemCompletionHandlers.find(sessionID);
        if (it == m.systemCompletionHandlers.end()) return;
        handler = std::move(it->second);
        m.systemCompletionHandlers.erase(it);
    }
    // It is called asynchronously on the main queue, after the map lock has been released.
    platform::DispatchQueue::main()->async([handler = std::move(handler)] { handler(); });
}

}  // namespace brisko::core
