// The fetcher's retry decision, its exponential backoff and the retry timer.
#include <chrono>
#include <cstdlib>

#include "fetcher/HTTPDate.hpp"
#include "fetcher/SessionFetcher.hpp"
#include "fetcher/internal/HeaderFields.hpp"
#include "platform/base/Clock.hpp"
#include "platform/net/URLError.hpp"

namespace brisko::fetcher {

using platform::Dictionary;
using platform::Error;

// Supplies the minimum interval whenever retry is switched on from off, or when a non-positive
// minimum is set.
double randomMinRetryInterval();

namespace {
// However large a server's "Retry-After", a retry never waits less than this, so a server answering
// "0" again and again cannot make the fetcher spin.
constexpr double kMinimumRetryAfterWait = 1.0;
}  // namespace

bool SessionFetcher::isRetryEnabled() const {
    std::lock_guard lock(mutex_);
    return isRetryEnabled_;
}

// Switching from off to on resets the backoff: a fresh random minimum, no maximum (-1), factor 2
// and a last interval of 0. Enabling when already on, or disabling, leaves these settings as they
// are.
void SessionFetcher::setRetryEnabled(bool value) {
    std::lock_guard lock(mutex_);
    if (value && !isRetryEnabled_) {
        minRetryInterval_ = randomMinRetryInterval();
        maxRetryInterval_ = -1;
        retryFactor_ = 2.0;
        lastRetryInterval_ = 0;
    }
    isRetryEnabled_ = value;
}

double SessionFetcher::maxRetryInterval() const {
    std::lock_guard lock(mutex_);
    return maxRetryInterval_;
}

// Zero or a negative value means no maximum, which is stored as -1.
void SessionFetcher::setMaxRetryInterval(double seconds) {
    std::lock_guard lock(mutex_);
    maxRetryInterval_ = seconds > 0 ? seconds : -1;
}

double SessionFetcher::minRetryInterval() const {
    std::lock_guard lock(mutex_);
    return minRetryInterval_;
}

// Zero or a negative value picks a new random minimum instead of storing the value.
void SessionFetcher::setMinRetryInterval(double seconds) {
    std::lock_guard lock(mutex_);
    minRetryInterval_ = seconds > 0 ? seconds : randomMinRetryInterval();
}

double SessionFetcher::retryFactor() const {
    std::lock_guard lock(mutex_);
    return retryFactor_;
}

// The factor is stored unchecked. A factor below 1 makes each backoff step no longer than the
// last, and the minimum then sets the wait.
void SessionFetcher::setRetryFactor(double factor) {
    std::lock_guard lock(mutex_);
    retryFactor_ = factor;
}

SessionFetcher::RetryBlock SessionFetcher::retryBlock() const {
    std::lock_guard lock(mutex_);
    return retryBlock_;
}

void SessionFetcher::setRetryBlock(RetryBlock block) {
    std::lock_guard lock(mutex_);
    retryBlock_ = std::move(block);
}

std::uint64_t SessionFetcher::retryCount() const {
    std::lock_guard lock(mutex_);
    return retryCount_;
}

double SessionFetcher::nextRetryInterval() const {
    std::lock_guard lock(mutex_);
    return nextRetryIntervalUnsynchronized();
}

std::shared_ptr<platform::Timer> SessionFetcher::retryTimer() const {
    std::lock_guard lock(mutex_);
    return retryTimer_;
}

// This takes mutex_ through retryTimer(), so it must not be called while mutex_ is already held
// (std::mutex is not recursive).
bool SessionFetcher::hasRetryTimer() const {
    return retryTimer() != nullptr;
}

double SessionFetcher::lastRetryInterval() const {
    std::lock_guard lock(mutex_);
    return lastRetryInterval_;
}

// Only status-domain codes 408, 502, 503 and 504, and URL-domain timeouts or lost connections,
// count as retryable. nullopt and every other error do not.
bool SessionFetcher::isRetryError(const std::optional<Error>& error) {
    if (!error) return false;
    if (error->domain() == kSessionFetcherStatusDomain) {
        auto code = error->code();
        return code == 408 || code == 502 || code == 503 || code == 504;
    }
    if (error->domain() == platform::kURLErrorDomain) {
        auto code = error->code();
        return code == static_cast<int>(platform::URLErrorCode::timedOut) ||
               code == static_cast<int>(platform::URLErrorCode::networkConnectionLost);
    }
    return false;
}

bool SessionFetcher::hasRetryAfterInterval() const {
    std::lock_guard lock(mutex_);
    auto headers = responseHeadersUnsynchronized();
    return headers && headers->contains(internal::kRetryAfterField);
}

// The header is copied under the lock and parsed afterwards. An HTTP date becomes the seconds from
// now until that date; otherwise the leading integer is parsed in base 10, and non-numeric text
// gives 0. Negative results become 0. For example, "120" gives 120, and a date already in the past
// gives 0.
double SessionFetcher::retryAfterInterval() const {
    std::optional<std::string> value;
    {
        std::lock_guard lock(mutex_);
        auto headers = responseHeadersUnsynchronized();
        if (headers) value = headers->get(internal::kRetryAfterField);
    }
    if (!value) return 0;
    double seconds;
    if (auto date = parseHTTPDate(*value)) {
        seconds = std::chrono::duration<double>(*date - platform::now()).count();
    } else {
        seconds = static_cast<double>(std::strtoll(value->c_str(), nullptr, 10));
    }
    return seconds < 0 ? 0 : seconds;
}

// For example, with last interval 4, factor 2, max 6 and min 1: 4 × 2 = 8, capped to 6, floored at
// 1, giving 6. On the first retry the last interval is 0, so the minimum is used.
double SessionFetcher::nextRetryIntervalUnsynchronized() const {
    auto headers = responseHeadersUnsynchronized();
    if (statusCodeUnsynchronized() == 503 && headers && headers->contains(internal::kRetryAfterField)) {
        // A server's requested delay, but never below a floor and never above the maximum (below).
        double requested = retryAfterInterval();
        return std::max(requested, kMinimumRetryAfterWait);
    }
    double interval = lastRetryInterval_ * retryFactor_;
    if (maxRetryInterval_ > 0) interval = std::min(interval, maxRetryInterval_);
    return std::max(interval, minRetryInterval_);
}

// Decides in three stages: a possible one-time token refresh after a 401, then the retry limits,
// then the suggested answer. The caller's retry block, if set, gets the final say. response
// receives the decision either directly or through that block.
void SessionFetcher::shouldRetryNowForStatus(int status, std::optional<Error> error, bool forceAssumeRetry,
                                             std::function<void(bool)> response) {
    // One token refresh after a 401, whatever the retry settings.
    bool refreshRetry = false;
    std::shared_ptr<FetcherAuthorizationProtocol> authorizer;
    bool attempted;
    {
        std::lock_guard lock(mutex_);
        authorizer = authorizer_;
        // A 401 from another origin (after a redirect) says nothing about the authorizer's token.
        attempted = hasAttemptedAuthRefresh_ || !isRequestForAuthorizedOriginUnsynchronized();
    }
    // A refresh happens only when an authorizer exists, the status is 401, no refresh was tried
    // before for an authorized origin, and primeForRefresh returns a true value. Clearing the
    // Authorization header lets the retried request carry a new token, and
    // hasAttemptedAuthRefresh_ stops a second refresh.
    if (authorizer && status == 401 && !attempted) {
        if (auto primed = authorizer->primeForRefresh(); primed && *primed) {
            std::lock_guard lock(mutex_);
            hasAttemptedAuthRefresh_ = true;
            if (request_) request_->setValue(std::nullopt, internal::kAuthorizationField);
            refreshRetry = true;
        }
    }

    RetryBlock retryBlock;
    bool suggestion;
    bool answerNo;
    {
        std::lock_guard lock(mutex_);
        // A Retry-After wait is capped by the maximum like any other, and the total time since the first
        // request stays bounded.
        bool mayRetry = false;
        // withinTotal bounds the whole retry run: with a max of 60 s, retries stop 180 s after the
        // initial request. Without a max, or without an initial request date, neither limit
        // applies.
        if (isRetryEnabled_) {
            double next = nextRetryIntervalUnsynchronized();
            bool belowMax = maxRetryInterval_ <= 0 || next < maxRetryInterval_ ||
                            (statusCodeUnsynchronized() == 503 && responseHeadersUnsynchronized() &&
                             responseHeadersUnsynchronized()->contains(internal::kRetryAfterField));
            bool withinTotal = true;
            if (maxRetryInterval_ > 0 && initialRequestDate_) {
                double elapsed = std::chrono::duration<double>(platform::now() - *initialRequestDate_).count();
                withinTotal = elapsed <= 3 * maxRetryInterval_;
            }
            mayRetry = belowMax && withinTotal;
        }
        // Neither a refresh, nor the caller's insistence, nor the retry limits: no retry.
        answerNo = !refreshRetry && !forceAssumeRetry && !mayRetry;
    }
    // The retry block is not consulted here: response(false) runs at once on the calling thread.
    if (answerNo) {
        response(false);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // The status error takes the place of a missing task error.
        Error statusError(
            std::string(kSessionFetcherStatusDomain), status,
            errorUserInfoForData(downloadedData_, responseHeadersUnsynchronized()).value_or(Dictionary{}));
        bool hadTaskError = error.has_value();
        if (!error) error = statusError;
        // A refresh or a forced retry always retries; otherwise the error's kind suggests it.
        if (refreshRetry || forceAssumeRetry) {
            suggestion = true;
        } else {
            // For example, a timeout task error suggests a retry. A non-retryable task error still
            // suggests one when the status (say 503) is retryable. With no task error, error
            // already is the status error.
            suggestion = isRetryError(error) || (hadTaskError && isRetryError(statusError));
        }
        retryBlock = retryBlock_;
    }
    // The caller's block has the last word.
    if (retryBlock) {
        // The retry block runs on the callback queue, and its answer is forwarded to response.
        invokeOnCallbackQueueUnlessStopped([retryBlock, suggestion, error, response] {
            retryBlock(suggestion, error, [response](bool shouldRetry) { response(shouldRetry); });
        });
    } else {
        // With no retry block, the suggestion goes straight to response on the calling thread.
        response(suggestion);
    }
}

// Off the main thread, the call is re-posted to the main queue. callbackGroup_ is entered before
// the hop and left after it runs, so anything waiting on that group also waits for the timer to
// start.
void SessionFetcher::beginRetryTimer() {
    if (!platform::isMainThread()) {
        auto self = shared_from_this();
        auto group = callbackGroup_;
        group->enter();
        platform::DispatchQueue::main()->async([self, group] {
            self->beginRetryTimer();
            group->leave();
        });
        return;
    }
    // Any existing timer is invalidated first (posting its stopped notification), so at most one
    // retry timer is pending.
    destroyRetryTimer();
    {
        std::lock_guard lock(mutex_);
        double interval = nextRetryIntervalUnsynchronized();
        // Capping again here also limits a 503 Retry-After wait, which
        // nextRetryIntervalUnsynchronized does not cap. Storing the result in lastRetryInterval_
        // makes the next wait grow from it. For example, with min 1 and factor 2, the waits are 1,
        // 2, 4, 8 and so on, until the max.
        if (maxRetryInterval_ > 0) interval = std::min(interval, maxRetryInterval_);
        lastRetryInterval_ = interval;
        // The timer holds the fetcher while it waits, as the run loop holds a platform timer's target.
        auto self = shared_from_this();
        // The lambda keeps a strong reference to the fetcher until the timer fires or is
        // invalidated.
        retryTimer_ = platform::Timer::scheduled(
            platform::DispatchQueue::main(),
            std::chrono::duration_cast<platform::Duration>(std::chrono::duration<double>(interval)), false,
            [self] { self->retryTimerFired(); });
    }
    // The notification is posted after the lock is released.
    postNotification(kSessionFetcherRetryDelayStartedNotification);
}

// If the timer was already destroyed, for example by a stop that raced with the fire, nothing
// happens, so a stale fire does not retry.
void SessionFetcher::retryTimerFired() {
    std::shared_ptr<platform::DispatchQueue> queue;
    {
        std::lock_guard lock(mutex_);
        if (!retryTimer_) return;
    }
    destroyRetryTimer();
    {
        std::lock_guard lock(mutex_);
        // The count is incremented before retryFetch is scheduled, so retryFetch already sees the
        // new attempt number.
        ++retryCount_;
        queue = delegateQueue_ ? delegateQueue_ : platform::DispatchQueue::main();
    }
    auto self = shared_from_this();
    queue->async([self] { self->retryFetch(); });
}

// The timer is taken out under the lock, then invalidated and reported outside it. The stopped
// notification is posted only when a timer existed, so it always pairs with an earlier started
// notification.
void SessionFetcher::destroyRetryTimer() {
    std::shared_ptr<platform::Timer> timer;
    {
        std::lock_guard lock(mutex_);
        timer = std::move(retryTimer_);
        retryTimer_.reset();
    }
    if (timer) {
        timer->invalidate();
        postNotification(kSessionFetcherRetryDelayStoppedNotification);
    }
}

}  // namespace brisko::fetcher
