// Forwarding the shared session's task events to their fetchers, and discarding the unused session.
#include "fetcher/SessionFetcherSessionDelegateDispatcher.hpp"

#include "fetcher/SessionFetcher.hpp"
#include "fetcher/SessionFetcherService.hpp"
#include "platform/base/NotificationCenter.hpp"
#include "platform/base/Text.hpp"
#include "platform/net/URLError.hpp"

namespace brisko::fetcher {

using platform::URLSession;
using platform::URLSessionTask;

// Holds the service only weakly because the service keeps the dispatcher as a shared_ptr. Strong
// pointers in both directions would keep both objects alive for ever.
SessionFetcherSessionDelegateDispatcher::SessionFetcherSessionDelegateDispatcher(
    std::weak_ptr<SessionFetcherService> parentService, double sessionDiscardInterval)
    : parentService_(std::move(parentService)), discardInterval_(sessionDiscardInterval) {}

SessionFetcherSessionDelegateDispatcher::~SessionFetcherSessionDelegateDispatcher() {
    // Stops a pending discard timer. Its callback holds the dispatcher only weakly and so could
    // not revive it, but invalidating keeps the timer from firing at all.
    if (discardTimer_) discardTimer_->invalidate();
}

std::shared_ptr<URLSession> SessionFetcherSessionDelegateDispatcher::session() const {
    std::lock_guard lock(mutex_);
    return session_;
}

void SessionFetcherSessionDelegateDispatcher::setSession(std::shared_ptr<URLSession> session) {
    std::lock_guard lock(mutex_);
    session_ = std::move(session);
}

double SessionFetcherSessionDelegateDispatcher::discardInterval() const {
    std::lock_guard lock(mutex_);
    return discardInterval_;
}

void SessionFetcherSessionDelegateDispatcher::setDiscardInterval(double seconds) {
    std::lock_guard lock(mutex_);
    discardInterval_ = seconds;
}

std::shared_ptr<platform::Timer> SessionFetcherSessionDelegateDispatcher::discardTimer() const {
    std::lock_guard lock(mutex_);
    return discardTimer_;
}

void SessionFetcherSessionDelegateDispatcher::setFetcher(const std::shared_ptr<SessionFetcher>& fetcher,
                                                         const std::shared_ptr<URLSessionTask>& task) {
    std::lock_guard lock(mutex_);
    // A null fetcher or null task is ignored and leaves the timer as it was. Mapping a task that
    // is already in the map replaces its fetcher.
    if (!fetcher || !task) return;
    taskToFetcherMap_[task] = fetcher;
    // A session with a task in flight is never discarded.
    destroyDiscardTimer();
}

void SessionFetcherSessionDelegateDispatcher::removeFetcher(const std::shared_ptr<SessionFetcher>& fetcher) {
    std::lock_guard lock(mutex_);
    // Removes every task mapped to this fetcher, matched by pointer identity. A fetcher with no
    // entry removes nothing.
    std::erase_if(taskToFetcherMap_, [&](const auto& entry) { return entry.second == fetcher; });
    // Only a call that leaves the map empty starts the countdown, and each such call restarts it.
    // For example, removing an unknown fetcher from an already empty map pushes the discard back
    // by a full interval.
    if (taskToFetcherMap_.empty()) startDiscardTimer();
}

std::shared_ptr<SessionFetcher>
SessionFetcherSessionDelegateDispatcher::fetcherForTask(const std::shared_ptr<URLSessionTask>& task) const {
    std::lock_guard lock(mutex_);
    auto it = taskToFetcherMap_.find(task);
    // Null for an unmapped task, which the forwarding methods below treat as a task nobody owns.
    return it == taskToFetcherMap_.end() ? nullptr : it->second;
}

void SessionFetcherSessionDelegateDispatcher::removeTaskFromMap(const std::shared_ptr<URLSessionTask>& task) {
    std::lock_guard lock(mutex_);
    // Unlike removeFetcher, this never starts the discard timer, even when it empties the map.
    taskToFetcherMap_.erase(task);
}

std::size_t SessionFetcherSessionDelegateDispatcher::numberOfMappedTasks() const {
    std::lock_guard lock(mutex_);
    return taskToFetcherMap_.size();
}

// Takes no lock of its own; removeFetcher calls it while holding mutex_.
void SessionFetcherSessionDelegateDispatcher::startDiscardTimer() {
    // Cancels any earlier timer first, so at most one discard countdown is ever pending.
    destroyDiscardTimer();
    // With an interval of 0 or less no timer is scheduled, and the session is never discarded
    // through this path.
    if (discardInterval_ <= 0) return;
    std::weak_ptr<SessionFetcherSessionDelegateDispatcher> weakSelf = weak_from_this();
    // The closure is built before the timer exists, so it captures a shared slot that is filled in
    // once scheduled returns. The slot holds the timer weakly, so the closure the timer keeps does
    // not in turn keep the timer alive.
    auto holder = std::make_shared<std::weak_ptr<platform::Timer>>();
    discardTimer_ = platform::Timer::scheduled(
        platform::DispatchQueue::main(),
        std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(discardInterval_)), false,
        [weakSelf, holder] {
            auto self = weakSelf.lock();
            auto timer = holder->lock();
            // Does nothing once the dispatcher is gone or the timer object has been released, for
            // example after destroyDiscardTimer dropped it.
            if (self && timer) self->discardTimerFired(timer);
        });
    *holder = discardTimer_;
}

// Takes no lock; each caller already holds mutex_ when it calls this.
void SessionFetcherSessionDelegateDispatcher::destroyDiscardTimer() {
    if (discardTimer_) discardTimer_->invalidate();
    discardTimer_.reset();
}

void SessionFetcherSessionDelegateDispatcher::discardTimerFired(const std::shared_ptr<platform::Timer>& timer) {
    std::shared_ptr<SessionFetcherService> service;
    {
        std::lock_guard lock(mutex_);
        // The discard is cancelled if a task has been mapped since the timer started, or if the
        // service has already been destroyed.
        if (taskToFetcherMap_.empty()) service = parentService_.lock();
    }
    // Called after the lock is released, so the dispatcher's mutex is not held while the service
    // resets the session.
    if (service) service->resetSessionForDispatcherDiscardTimer(timer);
}

void SessionFetcherSessionDelegateDispatcher::startSessionUsage() {
    std::lock_guard lock(mutex_);
    // Cancels the countdown without touching the map, so the session is kept even though no task
    // is mapped yet.
    destroyDiscardTimer();
}

void SessionFetcherSessionDelegateDispatcher::destroySessionAndTimer() {
    destroyDiscardTimer();
    // finishTasksAndInvalidate lets tasks in flight run to their end before the session becomes
    // invalid. The dispatcher drops its own reference immediately.
    if (session_) session_->finishTasksAndInvalidate();
    session_.reset();
}

void SessionFetcherSessionDelegateDispatcher::abandon() {
    std::lock_guard lock(mutex_);
    destroySessionAndTimer();
}

std::string SessionFetcherSessionDelegateDispatcher::description() const {
    std::lock_guard lock(mutex_);
    char address[32];
    // 32 bytes are enough for any pointer printed with %p.
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    std::string tasks;
    // The result reads as the class name, then the address, then the session description or <no
    // session>, then the task list or <no tasks>.
    if (taskToFetcherMap_.empty()) {
        tasks = "<no tasks>";
    } else {
        for (const auto& [task, fetcher] : taskToFetcherMap_) {
            if (!tasks.empty()) tasks += ", ";
            // Each entry is the task identifier, a colon and the fetcher's description; entries
            // are joined by a comma and a space.
            tasks += platform::format("%llu: %@", {task->taskIdentifier(), fetcher->description()});
        }
    }
    return platform::format("%@ %@ %@ %@",
                            {"SessionFetcherSessionDelegateDispatcher", std::string(address),
                             session_ ? session_->sessionDescription() : std::string("<no session>"), tasks});
}

void SessionFetcherSessionDelegateDispatcher::didBecomeInvalidWithError(const std::shared_ptr<URLSession>& session,
                                                                        const std::optional<platform::Error>&) {
    std::map<std::shared_ptr<URLSessionTask>, std::shared_ptr<SessionFetcher>> tasks;
    {
        std::lock_guard lock(mutex_);
        // Only the session that became invalid is dropped; a newer session set in the meantime
        // stays.
        if (session_ == session) session_.reset();
        // The map is copied because didCompleteWithError below erases entries from it, which would
        // break iteration over the live map. The copy also lets the fetchers be called without the
        // lock held.
        tasks = taskToFetcherMap_;
    }
    // The tasks of this session still waiting for their end are told it never comes.
    for (const auto& [task, fetcher] : tasks) {
        // Tasks whose fetcher uses another session stay mapped.
        if (fetcher->session() == session) {
            // Each such task is completed with URLErrorCode::cancelled in the URL error domain,
            // and didCompleteWithError removes it from the map.
            didCompleteWithError(session, task,
                                 platform::Error(std::string(platform::kURLErrorDomain),
                                                 static_cast<int>(platform::URLErrorCode::cancelled)));
        }
    }
    // The notification's object is the service, or null if the service is gone. The invalid
    // session is carried in the info dictionary under kSessionFetcherServiceSessionKey.
    std::shared_ptr<const void> object = parentService_.lock();
    platform::Dictionary info;
    info[std::string(kSessionFetcherServiceSessionKey)] = platform::Value::object(session);
    platform::NotificationCenter::defaultCenter().post(
        std::string(kSessionFetcherServiceSessionBecameInvalidNotification), object, std::move(info));
}

// Forwarding: the lookup holds the lock, the call runs after it is released. A task nobody owns gets the
// platform's default answers.

void SessionFetcherSessionDelegateDispatcher::willPerformHTTPRedirection(
    const std::shared_ptr<URLSession>& session, const std::shared_ptr<URLSessionTask>& task,
    const std::shared_ptr<const platform::HTTPURLResponse>& response, platform::URLRequest newRequest,
    RedirectCompletion completion) {
    if (auto fetcher = fetcherForTask(task)) {
        fetcher->willPerformHTTPRedirection(session, task, response, std::move(newRequest), std::move(completion));
    } else {
        URLSessionDelegate::willPerformHTTPRedirection(session, task, response, std::move(newRequest),
                                                       std::move(completion));
    }
}

void SessionFetcherSessionDelegateDispatcher::didReceiveChallenge(const std::shared_ptr<URLSession>& session,
                                                                  const std::shared_ptr<URLSessionTask>& task,
                                                                  const platform::URLAuthenticationChallenge& challenge,
                                                                  ChallengeCompletion completion) {
    if (auto fetcher = fetcherForTask(task)) {
        fetcher->didReceiveChallenge(session, task, challenge, std::move(completion));
    } else {
        URLSessionDelegate::didReceiveChallenge(session, task, challenge, std::move(completion));
    }
}

// A task no fetcher owns gets no stream: the session fails it rather than leave it waiting.
void SessionFetcherSessionDelegateDispatcher::needNewBodyStream(const std::shared_ptr<URLSession>& session,
                                                                const std::shared_ptr<URLSessionTask>& task,
                                                                BodyStreamCompletion completion) {
    if (auto fetcher = fetcherForTask(task)) {
        fetcher->needNewBodyStream(session, task, std::move(completion));
    } else {
        URLSessionDelegate::needNewBodyStream(session, task, std::move(completion));
    }
}

void SessionFetcherSessionDelegateDispatcher::didSendBodyData(const std::shared_ptr<URLSession>& session,
                                                              const std::shared_ptr<URLSessionTask>& task,
                                                              std::int64_t bytesSent, std::int64_t totalBytesSent,
                                                              std::int64_t totalBytesExpectedToSend) {
    // There is no fallback here: progress for an unowned task is simply dropped.
    if (auto fetcher = fetcherForTask(task))
        fetcher->didSendBodyData(session, task, bytesSent, totalBytesSent, totalBytesExpectedToSend);
}

void SessionFetcherSessionDelegateDispatcher::didFinishCollectingMetrics(
    const std::shared_ptr<URLSession>& session, const std::shared_ptr<URLSessionTask>& task,
    const platform::URLSessionTaskMetrics& metrics) {
    if (auto fetcher = fetcherForTask(task)) fetcher->didFinishCollectingMetrics(session, task, metrics);
}

void SessionFetcherSessionDelegateDispatcher::didCompleteWithError(const std::shared_ptr<URLSession>& session,
                                                                   const std::shared_ptr<URLSessionTask>& task,
                                                                   const std::optional<platform::Error>& error) {
    std::shared_ptr<SessionFetcher> fetcher;
    {
        std::lock_guard lock(mutex_);
        // The entry is found and erased in one locked step. A second completion for the same task
        // therefore finds nothing, and no fetcher is told twice.
        auto it = taskToFetcherMap_.find(task);
        if (it != taskToFetcherMap_.end()) {
            fetcher = it->second;
            taskToFetcherMap_.erase(it);
        }
    }
    // The fetcher is called after the lock is released and after its entry has been erased, so the
    // map no longer holds it alive.
    if (fetcher) fetcher->didCompleteWithError(session, task, error);
}

void SessionFetcherSessionDelegateDispatcher::didReceiveResponse(
    const std::shared_ptr<URLSession>& session, const std::shared_ptr<platform::URLSessionDataTask>& task,
    const std::shared_ptr<const platform::HTTPURLResponse>& response, ResponseCompletion completion) {
    if (auto fetcher = fetcherForTask(task)) {
        fetcher->didReceiveResponse(session, task, response, std::move(completion));
    } else {
        URLSessionDelegate::didReceiveResponse(session, task, response, std::move(completion));
    }
}

bool SessionFetcherSessionDelegateDispatcher::wantsResponseDecision(
    const std::shared_ptr<platform::URLSessionDataTask>& task) {
    auto fetcher = fetcherForTask(task);
    // False for a task no fetcher owns; otherwise the owning fetcher decides.
    return fetcher && fetcher->wantsResponseDecision(task);
}

bool SessionFetcherSessionDelegateDispatcher::wantsMetrics(const std::shared_ptr<URLSessionTask>& task) {
    auto fetcher = fetcherForTask(task);
    return fetcher && fetcher->wantsMetrics(task);
}

bool SessionFetcherSessionDelegateDispatcher::wantsUploadProgress(const std::shared_ptr<URLSessionTask>& task) {
    auto fetcher = fetcherForTask(task);
    return fetcher && fetcher->wantsUploadProgress(task);
}

void SessionFetcherSessionDelegateDispatcher::didBecomeDownloadTask(
    const std::shared_ptr<URLSession>& session, const std::shared_ptr<platform::URLSessionDataTask>& dataTask,
    const std::shared_ptr<platform::URLSessionDownloadTask>& downloadTask) {
    std::shared_ptr<SessionFetcher> fetcher;
    {
        std::lock_guard lock(mutex_);
        auto it = taskToFetcherMap_.find(dataTask);
        if (it != taskToFetcherMap_.end()) {
            fetcher = it->second;
            taskToFetcherMap_.erase(it);
            // The fetcher moves from the data task to the download task. Later download events,
            // such as written data, a resumed offset or a finished file, then find it under the
            // new key.
            taskToFetcherMap_[downloadTask] = fetcher;
        }
    }
    // When the data task was unmapped, no fetcher is told about the conversion.
    if (fetcher) fetcher->didBecomeDownloadTask(session, dataTask, downloadTask);
}

void SessionFetcherSessionDelegateDispatcher::didReceiveData(const std::shared_ptr<URLSession>& session,
                                                             const std::shared_ptr<platform::URLSessionDataTask>& task,
                                                             const platform::Data& data) {
    if (auto fetcher = fetcherForTask(task)) fetcher->didReceiveData(session, task, data);
}

void SessionFetcherSessionDelegateDispatcher::willCacheResponse(
    const std::shared_ptr<URLSession>& session, const std::shared_ptr<platform::URLSessionDataTask>& task,
    platform::CachedURLResponse proposed, CacheCompletion completion) {
    if (auto fetcher = fetcherForTask(task)) {
        fetcher->willCacheResponse(session, task, std::move(proposed), std::move(completion));
    } else {
        URLSessionDelegate::willCacheResponse(session, task, std::move(proposed), std::move(completion));
    }
}

void SessionFetcherSessionDelegateDispatcher::didFinishDownloadingToURL(
    const std::shared_ptr<URLSession>& session, const std::shared_ptr<platform::URLSessionDownloadTask>& task,
    const platform::URL& location) {
    if (auto fetcher = fetcherForTask(task)) fetcher->didFinishDownloadingToURL(session, task, location);
}

void SessionFetcherSessionDelegateDispatcher::didWriteData(
    const std::shared_ptr<URLSession>& session, const std::shared_ptr<platform::URLSessionDownloadTask>& task,
    std::int64_t bytesWritten, std::int64_t totalBytesWritten, std::int64_t totalBytesExpectedToWrite) {
    if (auto fetcher = fetcherForTask(task))
        fetcher->didWriteData(session, task, bytesWritten, totalBytesWritten, totalBytesExpectedToWrite);
}

void SessionFetcherSessionDelegateDispatcher::didResumeAtOffset(
    const std::shared_ptr<URLSession>& session, const std::shared_ptr<platform::URLSessionDownloadTask>& task,
    std::int64_t fileOffset, std::int64_t expectedTotalBytes) {
    // As with the other progress events, this is dropped for an unmapped task.
    if (auto fetcher = fetcherForTask(task)) fetcher->didResumeAtOffset(session, task, fileOffset, expectedTotalBytes);
}

}  // namespace brisko::fetcher
