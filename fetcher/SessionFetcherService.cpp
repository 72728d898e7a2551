// The fetcher service: fetcher creation with shared settings, per-host scheduling and the shared session.
#include "fetcher/SessionFetcherService.hpp"

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/base/Clock.hpp"

namespace brisko::fetcher {

using platform::URLRequest;

namespace {
// A reserved host that never resolves: mock services answer every fetch themselves.
constexpr std::string_view kMockServiceURL = "http://mock.invalid/";

// Built once on first call, with thread-safe static initialisation; every service made through the
// constructor starts out sharing this one provider.
std::shared_ptr<UserAgentProvider> sharedStandardUserAgentProvider() {
    static const auto provider = std::make_shared<StandardUserAgentProvider>();
    return provider;
}

// The host a fetcher is counted under: its request URL's host, "localhost" for file URLs.
std::string hostForFetcher(const std::shared_ptr<SessionFetcher>& fetcher) {
    // Returns an empty string when the fetcher has no request or no URL.
    // fetcherShouldBeginFetching lets such fetchers start without ever entering the per-host
    // tables.
    auto request = fetcher->request();
    if (!request || !request->url()) return {};
    const auto& url = *request->url();
    std::string host = url.host().value_or("");
    // A file URL with no host is counted under "localhost", so local file fetches share one
    // per-host limit.
    if (host.empty() && url.isFileURL()) host = "localhost";
    return host;
}

// Matches by pointer identity, not by request, with a linear scan of the list.
bool contains(const std::vector<std::shared_ptr<SessionFetcher>>& list, const std::shared_ptr<SessionFetcher>& f) {
    return std::find(list.begin(), list.end(), f) != list.end();
}
}  // namespace

// The PrivateTag parameter keeps construction behind make(). The dispatcher is not built here,
// because it needs a shared owner of the service, which does not exist yet inside the constructor.
SessionFetcherService::SessionFetcherService(SessionFetcher::PrivateTag)
    : callbackQueue_(platform::DispatchQueue::main()),
      // A queue of its own rather than the network thread's: finishing a fetch may move or write its
      // destination file, which must not hold up every other transfer.
      delegateQueue_(platform::DispatchQueue::make(std::string(kSessionFetcherDelegateQueueLabel))),
      userAgentProvider_(sharedStandardUserAgentProvider()) {}

std::shared_ptr<SessionFetcherService> SessionFetcherService::make() {
    // The service must be owned by a shared_ptr before the dispatcher is attached. Services from
    // make() therefore start with session reuse on, since reuseSession() reports whether a
    // dispatcher exists.
    auto service = std::make_shared<SessionFetcherService>(SessionFetcher::PrivateTag{});
    service->delegateDispatcher_ =
        std::make_shared<SessionFetcherSessionDelegateDispatcher>(service, service->unusedSessionTimeout_);
    return service;
}

// Only clears the authorizer's back-link if it still points at this service; then abandons the
// shared-session dispatcher.
SessionFetcherService::~SessionFetcherService() {
    detachAuthorizer();
    if (delegateDispatcher_) delegateDispatcher_->abandon();
}

// ---- Making fetchers ----

std::shared_ptr<SessionFetcher> SessionFetcherService::fetcherWithRequest(std::optional<URLRequest> request) {
    // Every convenience constructor ends in this templated overload, which is responsible for
    // creating the fetcher.
    return fetcherWithRequest<SessionFetcher>(std::move(request));
}

std::shared_ptr<SessionFetcher> SessionFetcherService::fetcherWithURL(const platform::URL& url) {
    return fetcherWithRequest(URLRequest(url));
}

std::shared_ptr<SessionFetcher> SessionFetcherService::fetcherWithURLString(std::string_view text) {
    // The parse result goes straight into the request; no check is made here for text that fails
    // to parse.
    return fetcherWithRequest(URLRequest(platform::URL::parse(text)));
}

// Copies every shared setting into the new fetcher. Each getter takes the lock on its own, so a
// setting changed on another thread during this call may reach the fetcher while neighbouring
// settings are still old.
void SessionFetcherService::applySettings(const std::shared_ptr<SessionFetcher>& fetcher) {
    fetcher->setCallbackQueue(serialQueueForNewFetcher(fetcher));
    fetcher->setSessionDelegateQueue(sessionDelegateQueue());
    fetcher->setChallengeBlock(challengeBlock());
    fetcher->setCredential(credential());
    fetcher->setProxyCredential(proxyCredential());
    fetcher->setAuthorizer(authorizer());
    fetcher->setCookieStorage(cookieStorage());
    fetcher->setAllowedInsecureSchemes(allowedInsecureSchemes());
    fetcher->setAllowLocalhostRequest(allowLocalhostRequest());
    fetcher->setAllowInvalidServerCertificates(allowInvalidServerCertificates());
    fetcher->setConfigurationBlock(configurationBlock());
    fetcher->setRetryEnabled(retryEnabled());
    fetcher->setRetryBlock(retryBlock());
    fetcher->setMaxRetryInterval(maxRetryInterval());
    fetcher->setMinRetryInterval(minRetryInterval());
    fetcher->setMetricsCollectionBlock(metricsCollectionBlock());
    fetcher->setStopFetchingTriggersCompletionHandler(stopFetchingTriggersCompletionHandler());
    fetcher->setProperties(properties());
    // shared_from_this requires the service to be owned by a shared_ptr; make() guarantees this.
    fetcher->setService(shared_from_this());
    fetcher->setUserAgentProvider(userAgentProvider());
    fetcher->setTestBlock(testBlock());
}

std::shared_ptr<platform::DispatchQueue>
SessionFetcherService::serialQueueForNewFetcher(const std::shared_ptr<SessionFetcher>&) {
    std::lock_guard lock(mutex_);
    // With a serial callback queue, all fetchers share it. With a concurrent one, each fetcher
    // gets a freshly made serial queue instead.
    if (!callbackQueueIsConcurrent_) return callbackQueue_;
    // Each fetcher's callbacks stay in order, whatever the queue they end up on.
    return platform::DispatchQueue::make(std::string(kSessionFetcherSerialCallbackQueueLabel));
}

// ---- Settings ----

// Settings read and written under the service lock.
#define BRISKO_SERVICE_LOCKED_PROPERTY(Type, getter, setter, field)                                                    \
    Type SessionFetcherService::getter() const {                                                                       \
        std::lock_guard lock(mutex_);                                                                                  \
        return field;                                                                                                  \
    }                                                                                                                  \
    void SessionFetcherService::setter(Type value) {                                                                   \
        std::lock_guard lock(mutex_);                                                                                  \
        field = std::move(value);                                                                                      \
    }

// Each generated getter returns a copy taken under the lock, and each setter moves the new value
// in under the lock. These values take effect only for fetchers configured afterwards by
// applySettings.
BRISKO_SERVICE_LOCKED_PROPERTY(std::size_t, maxRunningFetchersPerHost, setMaxRunningFetchersPerHost,
                               maxRunningFetchersPerHost_)
BRISKO_SERVICE_LOCKED_PROPERTY(std::shared_ptr<UserAgentProvider>, userAgentProvider, setUserAgentProvider,
                               userAgentProvider_)
BRISKO_SERVICE_LOCKED_PROPERTY(std::optional<platform::URLSessionConfiguration>, configuration, setConfiguration,
                               configuration_)
BRISKO_SERVICE_LOCKED_PROPERTY(std::shared_ptr<SessionCookieStorage>, cookieStorage, setCookieStorage, cookieStorage_)
BRISKO_SERVICE_LOCKED_PROPERTY(std::optional<platform::URLCredential>, credential, setCredential, credential_)
BRISKO_SERVICE_LOCKED_PROPERTY(std::optional<platform::URLCredential>, proxyCredential, setProxyCredential,
                               proxyCredential_)
BRISKO_SERVICE_LOCKED_PROPERTY(SessionFetcher::ConfigurationBlock, configurationBlock, setConfigurationBlock,
                               configurationBlock_)
BRISKO_SERVICE_LOCKED_PROPERTY(SessionFetcher::ChallengeBlock, challengeBlock, setChallengeBlock, challengeBlock_)
BRISKO_SERVICE_LOCKED_PROPERTY(SessionFetcher::RetryBlock, retryBlock, setRetryBlock, retryBlock_)
BRISKO_SERVICE_LOCKED_PROPERTY(SessionFetcher::MetricsCollectionBlock, metricsCollectionBlock,
                               setMetricsCollectionBlock, metricsCollectionBlock_)
BRISKO_SERVICE_LOCKED_PROPERTY(SessionFetcher::TestBlock, testBlock, setTestBlock, testBlock_)
BRISKO_SERVICE_LOCKED_PROPERTY(std::vector<std::string>, allowedInsecureSchemes, setAllowedInsecureSchemes,
                               allowedInsecureSchemes_)
BRISKO_SERVICE_LOCKED_PROPERTY(std::optional<platform::Dictionary>, properties, setProperties, properties_)
BRISKO_SERVICE_LOCKED_PROPERTY(bool, allowLocalhostRequest, setAllowLocalhostRequest, allowLocalhostRequest_)
BRISKO_SERVICE_LOCKED_PROPERTY(bool, allowInvalidServerCertificates, setAllowInvalidServerCertificates,
                               allowInvalidServerCertificates_)
BRISKO_SERVICE_LOCKED_PROPERTY(bool, retryEnabled, setRetryEnabled, retryEnabled_)
BRISKO_SERVICE_LOCKED_PROPERTY(double, maxRetryInterval, setMaxRetryInterval, maxRetryInterval_)
BRISKO_SERVICE_LOCKED_PROPERTY(double, minRetryInterval, setMinRetryInterval, minRetryInterval_)
BRISKO_SERVICE_LOCKED_PROPERTY(bool, stopFetchingTriggersCompletionHandler, setStopFetchingTriggersCompletionHandler,
                               stopFetchingTriggersCompletionHandler_)

#undef BRISKO_SERVICE_LOCKED_PROPERTY

std::shared_ptr<platform::DispatchQueue> SessionFetcherService::callbackQueue() const {
    std::lock_guard lock(mutex_);
    // Returns the queue as stored; it is never null after a setter runs, because a null argument
    // is replaced with the main queue.
    return callbackQueue_;
}

void SessionFetcherService::setCallbackQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    setCallbackQueue(std::move(queue), false);
}

void SessionFetcherService::setConcurrentCallbackQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    setCallbackQueue(std::move(queue), true);
}

void SessionFetcherService::setCallbackQueue(std::shared_ptr<platform::DispatchQueue> queue, bool isConcurrent) {
    std::lock_guard lock(mutex_);
    // A null queue is never treated as concurrent. For example,
    // setConcurrentCallbackQueue(nullptr) leaves the main queue with callbackQueueIsConcurrent_
    // false, so fetchers share it.
    callbackQueueIsConcurrent_ = queue && isConcurrent;
    callbackQueue_ = queue ? std::move(queue) : platform::DispatchQueue::main();
}

std::shared_ptr<platform::DispatchQueue> SessionFetcherService::sessionDelegateQueue() const {
    std::lock_guard lock(mutex_);
    return delegateQueue_;
}

void SessionFetcherService::setSessionDelegateQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    std::lock_guard lock(mutex_);
    // Same fallback as the callback queue: passing null restores the main queue rather than
    // storing null.
    delegateQueue_ = queue ? std::move(queue) : platform::DispatchQueue::main();
}

std::optional<std::string> SessionFetcherService::userAgent() const {
    // The provider is fetched under the lock, but asked for its string outside it, so a slow
    // provider does not hold up other service calls.
    auto provider = userAgentProvider();
    if (!provider) return std::nullopt;
    return provider->userAgent();
}

void SessionFetcherService::setUserAgent(std::optional<std::string> userAgent) {
    std::lock_guard lock(mutex_);
    // A string replaces the shared standard provider with a fixed-string one. nullopt removes the
    // provider entirely, so later fetchers are handed a null provider and userAgent() returns
    // nullopt.
    userAgentProvider_ = userAgent ? std::make_shared<UserAgentStringProvider>(*userAgent) : nullptr;
}

bool SessionFetcherService::reuseSession() const {
    std::lock_guard lock(mutex_);
    // Session reuse is not a separate flag: it is on exactly when a delegate dispatcher exists.
    return delegateDispatcher_ != nullptr;
}

void SessionFetcherService::setReuseSession(bool reuse) {
    std::lock_guard lock(mutex_);
    // Setting the current value again keeps the existing dispatcher and its session. Turning reuse
    // off abandons the dispatcher; turning it on builds a fresh one with the current
    // unused-session timeout.
    if (reuse == (delegateDispatcher_ != nullptr)) return;
    if (delegateDispatcher_) delegateDispatcher_->abandon();
    delegateDispatcher_ =
        reuse ? std::make_shared<SessionFetcherSessionDelegateDispatcher>(weak_from_this(), unusedSessionTimeout_)
              : nullptr;
}

double SessionFetcherService::unusedSessionTimeout() const {
    std::lock_guard lock(mutex_);
    return unusedSessionTimeout_;
}

void SessionFetcherService::setUnusedSessionTimeout(double seconds) {
    std::lock_guard lock(mutex_);
    // Stored for dispatchers built later by setReuseSession or a session reset, and pushed to the
    // live dispatcher as well.
    unusedSessionTimeout_ = seconds;
    if (delegateDispatcher_) delegateDispatcher_->setDiscardInterval(seconds);
}

std::shared_ptr<FetcherAuthorizationProtocol> SessionFetcherService::authorizer() const {
    std::lock_guard lock(mutex_);
    return authorizer_;
}

void SessionFetcherService::setAuthorizer(std::shared_ptr<FetcherAuthorizationProtocol> authorizer) {
    {
        std::lock_guard lock(mutex_);
        // Re-setting the same authorizer returns early, so it is not detached from itself and
        // re-attached.
        if (authorizer == authorizer_) return;
        detachAuthorizer();
        authorizer_ = authorizer;
    }
    // The back-link is set outside the service lock and is given a weak reference, so the
    // authorizer does not own the service.
    if (authorizer) authorizer->setFetcherService(weak_from_this());
}

void SessionFetcherService::detachAuthorizer() {
    std::lock_guard lock(mutex_);
    if (!authorizer_) return;
    auto attached = authorizer_->fetcherService();
    // The comparison goes through the SessionFetcherServiceProtocol base pointer, so an authorizer
    // already attached to another service keeps that link.
    if (attached && attached.get() == static_cast<SessionFetcherServiceProtocol*>(this))
        authorizer_->setFetcherService({});
}

// ---- Decorators ----

void SessionFetcherService::addDecorator(const std::shared_ptr<FetcherDecoratorProtocol>& decorator) {
    std::lock_guard lock(mutex_);
    // The list is created lazily on first add. Entries are weak references, so the service never
    // keeps a decorator alive.
    if (!decorators_) decorators_.emplace();
    decorators_->push_back(decorator);
}

void SessionFetcherService::removeDecorator(const std::shared_ptr<FetcherDecoratorProtocol>& decorator) {
    std::lock_guard lock(mutex_);
    if (!decorators_) return;
    // Removes only the first matching entry. addDecorator does not check for duplicates, so a
    // decorator added twice needs two removals.
    auto it = std::find_if(decorators_->begin(), decorators_->end(),
                           [&](const auto& weak) { return weak.lock() == decorator; });
    if (it != decorators_->end()) decorators_->erase(it);
}

std::vector<std::shared_ptr<FetcherDecoratorProtocol>> SessionFetcherService::decorators() {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<FetcherDecoratorProtocol>> live;
    if (!decorators_) return live;
    // Only decorators still alive are returned as strong references. Expired entries stay in the
    // stored list, since nothing here prunes them.
    for (const auto& weak : *decorators_) {
        if (auto d = weak.lock()) live.push_back(std::move(d));
    }
    return live;
}

// ---- Calls from fetchers ----

std::shared_ptr<platform::URLSession>
SessionFetcherService::sessionWithCreationBlock(const SessionCreationBlock& creationBlock) {
    std::unique_lock creationLock(sessionCreationMutex_, std::defer_lock);
    std::shared_ptr<SessionFetcherSessionDelegateDispatcher> dispatcher;
    {
        std::lock_guard lock(mutex_);
        // The dispatcher is first read under the service lock alone, to decide whether the
        // creation lock is needed at all.
        dispatcher = delegateDispatcher_;
    }
    if (!dispatcher) {
        std::lock_guard lock(mutex_);
        // With reuse off, each caller gets a session from its own creation block, called with no
        // delegate dispatcher; nothing is stored.
        return creationBlock(nullptr);
    }
    // The session-creation lock always comes before the service lock.
    creationLock.lock();
    std::lock_guard lock(mutex_);
    // Re-checked after locking, because reuse may have been switched off between the first read
    // and taking the creation lock.
    if (!delegateDispatcher_) return creationBlock(nullptr);
    delegateDispatcher_->startSessionUsage();
    // The session is created only when the dispatcher has none. Both locks are held while the
    // block runs, so concurrent fetchers all end up with the first session created.
    if (!delegateDispatcher_->session()) delegateDispatcher_->setSession(creationBlock(delegateDispatcher_));
    return delegateDispatcher_->session();
}

bool SessionFetcherService::fetcherShouldBeginFetching(const std::shared_ptr<SessionFetcher>& fetcher) {
    std::string host = hostForFetcher(fetcher);
    // Fetchers without a host start at once and are never counted; fetcherDidStop then returns
    // early, because no service host was set.
    if (host.empty()) return true;
    bool usesBackground = fetcher->usingBackgroundSession();
    bool shouldBegin;
    {
        std::lock_guard lock(mutex_);
        // operator[] may create an empty list for the host; fetcherDidStop erases empty entries
        // again.
        auto& running = runningFetchersByHost_[host];
        // A fetcher already running is allowed to begin again without being added twice. This is
        // how a fetcher promoted by fetcherDidStop is answered if it asks again.
        if (contains(running, fetcher)) return true;
        std::size_t limit = limitUnsynchronized();
        // A limit of 0 means no limit. Background-session fetchers are never delayed and do not
        // count toward the limit. For example, with a limit of 2 and two non-background fetchers
        // running, a third lands in the delayed list and this returns false.
        if (!usesBackground && limit > 0 && numberOfNonBackgroundSessionFetchers(running) >= limit) {
            delayedFetchersByHost_[host].push_back(fetcher);
            shouldBegin = false;
        } else {
            running.push_back(fetcher);
            shouldBegin = true;
        }
    }
    // Recorded outside the lock for both outcomes; fetcherDidStop uses it to find the fetcher's
    // tables.
    fetcher->setServiceHost(host);
    return shouldBegin;
}

std::shared_ptr<SessionFetcherSessionDelegateDispatcher>
SessionFetcherService::delegateDispatcherForFetcher(const std::shared_ptr<SessionFetcher>& fetcher) const {
    auto session = fetcher->session();
    if (!session) return nullptr;
    auto delegate = session->delegate();
    // Null when the fetcher has no session, or when its session's delegate is not a dispatcher.
    // This lookup follows the fetcher's own session, so a fetcher on a session dropped by a reset
    // still reaches that older dispatcher.
    return std::dynamic_pointer_cast<SessionFetcherSessionDelegateDispatcher>(delegate);
}

void SessionFetcherService::fetcherDidBeginFetching(const std::shared_ptr<SessionFetcher>& fetcher) {
    auto dispatcher = delegateDispatcherForFetcher(fetcher);
    auto task = fetcher->sessionTask();
    // The task is registered only when the fetcher uses the dispatcher's current session. Fetchers
    // with private sessions, or with a session abandoned by a reset, are not registered here.
    if (dispatcher && task && dispatcher->session() && dispatcher->session() == fetcher->session()) {
        dispatcher->setFetcher(fetcher, task);
    }
}

void SessionFetcherService::fetcherDidStop(const std::shared_ptr<SessionFetcher>& fetcher, bool callbacksPending) {
    auto host = fetcher->serviceHost();
    // With no service host, the fetcher was never counted in the per-host tables.
    if (!host) return;
    // While callbacks are still pending, the fetcher stays registered with the dispatcher so those
    // callbacks can still find it.
    if (!callbacksPending) {
        if (auto dispatcher = delegateDispatcherForFetcher(fetcher)) dispatcher->removeFetcher(fetcher);
    }
    std::vector<std::shared_ptr<SessionFetcher>> toStart;
    {
        std::lock_guard lock(mutex_);
        // Only present while waitForCompletionOfAllFetchersWithTimeout runs, so that loop can wait
        // on each stopped fetcher.
        if (stoppedFetchersToWaitFor_) stoppedFetchersToWaitFor_->push_back(fetcher);
        auto running = runningFetchersByHost_.find(*host);
        if (running != runningFetchersByHost_.end()) std::erase(running->second, fetcher);
        auto delayed = delayedFetchersByHost_.find(*host);
        if (delayed != delayedFetchersByHost_.end()) std::erase(delayed->second, fetcher);

        // Promote waiting fetchers, lowest priority value first, first queued on a tie. A limit of 0 means
        // no limit, so everything waiting may start (it waited under an earlier, lower limit).
        if (delayed != delayedFetchersByHost_.end()) {
            auto& runningList = runningFetchersByHost_[*host];
            std::size_t limit = limitUnsynchronized();
            // Delayed fetchers are never background fetchers, so each promotion raises the
            // non-background count and the loop ends when the limit is reached. For example,
            // delayed [A prio 0, B prio -1, C prio -1] with limit 1 and nothing running starts
            // only B, since min_element returns the first of equal minima.
            while (!delayed->second.empty() &&
                   (limit == 0 || numberOfNonBackgroundSessionFetchers(runningList) < limit)) {
                auto best =
                    std::min_element(delayed->second.begin(), delayed->second.end(), [](const auto& a, const auto& b) {
                        return a->servicePriority() < b->servicePriority();
                    });
                toStart.push_back(*best);
                runningList.push_back(*best);
                delayed->second.erase(best);
            }
        }
        // Empty host entries are dropped so the tables hold only hosts with fetchers.
        if (auto it = runningFetchersByHost_.find(*host); it != runningFetchersByHost_.end() && it->second.empty())
            runningFetchersByHost_.erase(it);
        if (auto it = delayedFetchersByHost_.find(*host); it != delayedFetchersByHost_.end() && it->second.empty())
            delayedFetchersByHost_.erase(it);
    }
    // Promoted fetchers start only after the lock is released, since beginning a fetch may call
    // back into this service and take the lock again.
    for (const auto& next : toStart) startFetcher(next);
    // Cleared last, after any promotions, so a repeated stop for this fetcher returns at the early
    // host check.
    fetcher->setServiceHost(std::nullopt);
}

bool SessionFetcherService::isDelayingFetcher(const std::shared_ptr<SessionFetcher>& fetcher) {
    auto request = fetcher->request();
    if (!request || !request->url()) return false;
    // Looks the fetcher up by its request URL's host, with an empty string for a missing host.
    std::string host = request->url()->host().value_or("");
    std::lock_guard lock(mutex_);
    auto it = delayedFetchersByHost_.find(host);
    return it != delayedFetchersByHost_.end() && contains(it->second, fetcher);
}

std::optional<platform::Date> SessionFetcherService::stoppedAllFetchersDate() {
    std::lock_guard lock(mutex_);
    // Set by stopAllFetchers to the time of its call; nullopt until it first runs.
    return stoppedAllFetchersDate_;
}

void SessionFetcherService::startFetcher(const std::shared_ptr<SessionFetcher>& fetcher) {
    fetcher->beginFetchMayDelay(false, true, true);
}

void SessionFetcherService::stopFetcher(const std::shared_ptr<SessionFetcher>& fetcher) {
    fetcher->stopFetching();
}

// ---- Queries ----

SessionFetcherService::FetchersByHost SessionFetcherService::runningFetchersByHost() const {
    // Returns a copy of the table, so callers can iterate it without the lock.
    std::lock_guard lock(mutex_);
    return runningFetchersByHost_;
}

void SessionFetcherService::setRunningFetchersByHost(FetchersByHost table) {
    std::lock_guard lock(mutex_);
    // Replaces the whole table; fetchers dropped this way are not stopped or promoted.
    runningFetchersByHost_ = std::move(table);
}

SessionFetcherService::FetchersByHost SessionFetcherService::delayedFetchersByHost() const {
    std::lock_guard lock(mutex_);
    return delayedFetchersByHost_;
}

void SessionFetcherService::setDelayedFetchersByHost(FetchersByHost table) {
    std::lock_guard lock(mutex_);
    delayedFetchersByHost_ = std::move(table);
}

namespace {
std::size_t countFetchers(const SessionFetcherService::FetchersByHost& table) {
    std::size_t n = 0;
    // Counts entries across all hosts; a fetcher would be counted once per list it appears in.
    for (const auto& [host, list] : table) n += list.size();
    return n;
}
}  // namespace

std::size_t SessionFetcherService::numberOfFetchers() const {
    std::lock_guard lock(mutex_);
    return countFetchers(runningFetchersByHost_) + countFetchers(delayedFetchersByHost_);
}

std::size_t SessionFetcherService::numberOfRunningFetchers() const {
    std::lock_guard lock(mutex_);
    return countFetchers(runningFetchersByHost_);
}

std::size_t SessionFetcherService::numberOfDelayedFetchers() const {
    std::lock_guard lock(mutex_);
    return countFetchers(delayedFetchersByHost_);
}

std::optional<std::vector<std::shared_ptr<SessionFetcher>>> SessionFetcherService::issuedFetchers() const {
    std::lock_guard lock(mutex_);
    std::vector<std::shared_ptr<SessionFetcher>> all;
    // Running fetchers come first, then delayed ones, each in host-map order.
    for (const auto* table : {&runningFetchersByHost_, &delayedFetchersByHost_}) {
        for (const auto& [host, list] : *table) all.insert(all.end(), list.begin(), list.end());
    }
    // An empty result is reported as nullopt rather than an empty vector;
    // issuedFetchersWithRequestURL follows the same convention.
    if (all.empty()) return std::nullopt;
    return all;
}

std::optional<std::vector<std::shared_ptr<SessionFetcher>>>
SessionFetcherService::issuedFetchersWithRequestURL(const platform::URL& url) const {
    // A URL without a host yields nullopt at once. Otherwise matching compares full absolute
    // strings exactly, so trailing slashes or query differences do not match.
    if (!url.host()) return std::nullopt;
    auto issued = issuedFetchers();
    if (!issued) return std::nullopt;
    std::vector<std::shared_ptr<SessionFetcher>> matching;
    for (const auto& fetcher : *issued) {
        auto request = fetcher->request();
        if (request && request->url() && request->url()->absoluteString() == url.absoluteString())
            matching.push_back(fetcher);
    }
    if (matching.empty()) return std::nullopt;
    return matching;
}

std::size_t SessionFetcherService::numberOfNonBackgroundSessionFetchers(
    const std::vector<std::shared_ptr<SessionFetcher>>& fetchers) {
    // Background-session fetchers are excluded because per-host limits apply only to
    // non-background fetches.
    return static_cast<std::size_t>(
        std::count_if(fetchers.begin(), fetchers.end(), [](const auto& f) { return !f->usingBackgroundSession(); }));
}

std::shared_ptr<SessionFetcherSessionDelegateDispatcher> SessionFetcherService::sessionDelegate() const {
    std::lock_guard lock(mutex_);
    return delegateDispatcher_;
}

std::shared_ptr<platform::URLSession> SessionFetcherService::session() const {
    std::lock_guard lock(mutex_);
    // Null when reuse is off, or when no fetcher has yet asked sessionWithCreationBlock for a
    // session.
    return delegateDispatcher_ ? delegateDispatcher_->session() : nullptr;
}

// ---- Control ----

void SessionFetcherService::stopAllFetchers() {
    FetchersByHost delayed, running;
    {
        std::lock_guard lock(mutex_);
        // The tables are swapped out under the lock, leaving them empty. Any stop call that
        // reaches fetcherDidStop then finds no delayed fetchers to promote.
        stoppedAllFetchersDate_ = platform::now();
        delayed.swap(delayedFetchersByHost_);
        running.swap(runningFetchersByHost_);
    }
    // Delayed fetchers are stopped before running ones; all stop calls happen outside the lock.
    for (const auto* table : {&delayed, &running}) {
        for (const auto& [host, list] : *table) {
            for (const auto& fetcher : list) stopFetcher(fetcher);
        }
    }
}

void SessionFetcherService::resetSessionInternal() {
    // The caller holds both locks. With reuse off there is nothing to reset.
    if (!delegateDispatcher_) return;
    delegateDispatcher_->abandon();
    // The replacement dispatcher has no session, so the next sessionWithCreationBlock call builds
    // a new one. Fetchers still on the old session keep using it.
    delegateDispatcher_ =
        std::make_shared<SessionFetcherSessionDelegateDispatcher>(weak_from_this(), unusedSessionTimeout_);
}

void SessionFetcherService::resetSession() {
    // Takes the creation lock before the service lock, the same order as sessionWithCreationBlock,
    // so the two cannot block each other.
    std::lock_guard creationLock(sessionCreationMutex_);
    std::lock_guard lock(mutex_);
    resetSessionInternal();
}

void SessionFetcherService::resetSessionForDispatcherDiscardTimer(const std::shared_ptr<platform::Timer>& timer) {
    std::lock_guard creationLock(sessionCreationMutex_);
    std::lock_guard lock(mutex_);
    // A timer replaced meanwhile changes nothing.
    if (delegateDispatcher_ && delegateDispatcher_->discardTimer() == timer) resetSessionInternal();
}

bool SessionFetcherService::waitForCompletionOfAllFetchersWithTimeout(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    {
        std::lock_guard lock(mutex_);
        // From here on, fetcherDidStop appends each stopped fetcher to this list.
        stoppedFetchersToWaitFor_.emplace();
    }
    bool result;
    while (true) {
        std::shared_ptr<SessionFetcher> stopped;
        bool idle;
        {
            std::lock_guard lock(mutex_);
            // Idle means both tables are empty and every recorded stopped fetcher has been waited
            // on.
            idle = countFetchers(runningFetchersByHost_) + countFetchers(delayedFetchersByHost_) == 0 &&
                   stoppedFetchersToWaitFor_->empty();
            // At most one stopped fetcher is taken per pass, oldest first.
            if (!idle && !stoppedFetchersToWaitFor_->empty()) {
                stopped = stoppedFetchersToWaitFor_->front();
                stoppedFetchersToWaitFor_->erase(stoppedFetchersToWaitFor_->begin());
            }
        }
        if (idle) {
            result = true;
            break;
        }
        // The deadline is checked after the idle test, so becoming idle exactly at the deadline
        // still returns true; a timeout of 0 makes a single check.
        if (std::chrono::steady_clock::now() >= deadline) {
            result = false;
            break;
        }
        // Gives the stopped fetcher up to 10 ms to deliver its completion before the next pass.
        if (stopped) stopped->waitForCompletionWithTimeout(0.01);
        if (platform::isMainThread()) {
            // On the main thread the main loop is run briefly, so completion callbacks queued
            // there can run; other threads just sleep.
            platform::MainLoop::runFor(std::chrono::milliseconds(1));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    std::lock_guard lock(mutex_);
    // Recording stops here, so stopped fetchers no longer accumulate once nobody is waiting.
    stoppedFetchersToWaitFor_.reset();
    return result;
}

// ---- Test services ----

std::shared_ptr<SessionFetcherService>
SessionFetcherService::mockFetcherServiceWithFakedData(std::optional<platform::Data> data,
                                                       std::optional<platform::Error> error) {
    auto url = *platform::URL::parse(kMockServiceURL);
    auto response =
        std::make_shared<const platform::HTTPURLResponse>(url, error ? 500 : 200, "HTTP/1.1", platform::HTTPHeaders{});
    return mockFetcherServiceWithFakedData(std::move(data), std::move(response), std::move(error));
}

std::shared_ptr<SessionFetcherService>
SessionFetcherService::mockFetcherServiceWithFakedData(std::optional<platform::Data> data,
                                                       std::shared_ptr<const platform::HTTPURLResponse> response,
                                                       std::optional<platform::Error> error) {
    auto service = make();
    // The mock URL uses plain http, so that scheme must be allowed for fetches to proceed.
    service->setAllowedInsecureSchemes({"http"});
    // Every fetcher configured by this service gets the same captured response, data and error,
    // whatever it requested.
    service->setTestBlock([data, response, error](std::shared_ptr<SessionFetcher>, SessionFetcher::TestResponse reply) {
        reply(response, data, error);
    });
    return service;
}

}  // namespace brisko::fetcher
