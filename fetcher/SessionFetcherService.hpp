// The factory and scheduler of fetchers: shared settings, a shared session and a per-host limit.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fetcher/SessionFetcher.hpp"
#include "fetcher/SessionFetcherServiceProtocol.hpp"
#include "fetcher/SessionFetcherSessionDelegateDispatcher.hpp"

namespace brisko::fetcher {

// Label strings for dispatch queues; being inline constexpr, they have one shared definition
// across every file that includes this header.
inline constexpr std::string_view kSessionFetcherDelegateQueueLabel =
    "com.ezevar.ETMSessionFetcher.NSURLSessionDelegateQueue";
inline constexpr std::string_view kSessionFetcherSerialCallbackQueueLabel =
    "com.ezevar.ETMSessionFetcher.serialCallbackQueue";

// Every fetcher made by a service carries a copy of its settings and reports back to it. At most
// `maxRunningFetchersPerHost` fetchers run against one host at a time (0: no limit); the others wait
// and start in priority order (lowest `servicePriority` first, then first queued) as running ones stop.
class SessionFetcherService : public SessionFetcherServiceProtocol,
                              public std::enable_shared_from_this<SessionFetcherService> {
public:
    using FetchersByHost = std::map<std::string, std::vector<std::shared_ptr<SessionFetcher>>, std::less<>>;

    // Returns the service already owned by a shared_ptr. The class inherits
    // enable_shared_from_this, and shared_from_this works only on an object held that way, so a
    // service built any other way could not hand out references to itself.
    static std::shared_ptr<SessionFetcherService> make();
    ~SessionFetcherService() override;
    // Copying is disabled. The mutex members could not be copied anyway, and each fetcher reports
    // back to one particular service.
    SessionFetcherService(const SessionFetcherService&) = delete;
    SessionFetcherService& operator=(const SessionFetcherService&) = delete;

    // Making fetchers.
    std::shared_ptr<SessionFetcher> fetcherWithRequest(std::optional<platform::URLRequest> request);
    std::shared_ptr<SessionFetcher> fetcherWithURL(const platform::URL& url);
    std::shared_ptr<SessionFetcher> fetcherWithURLString(std::string_view text);
    // fetcherWithRequest:fetcherClass: for a fetcher class of the library (the upload fetcher).
    template <class Fetcher> std::shared_ptr<Fetcher> fetcherWithRequest(std::optional<platform::URLRequest> request) {
        // The keyword `template` is required because makeFetcher is a member template of the
        // dependent type Fetcher. The fetcher receives the service's session configuration when it
        // is constructed, before applySettings copies the remaining settings.
        auto fetcher = Fetcher::template makeFetcher<Fetcher>(std::move(request), configuration());
        // Settings are copied at this point, so a later change on the service reaches only
        // fetchers made after that change.
        applySettings(fetcher);
        return fetcher;
    }
    std::shared_ptr<platform::DispatchQueue> serialQueueForNewFetcher(const std::shared_ptr<SessionFetcher>& fetcher);

    // Settings given to every new fetcher.
    std::size_t maxRunningFetchersPerHost() const;
    void setMaxRunningFetchersPerHost(std::size_t limit);
    std::shared_ptr<platform::DispatchQueue> callbackQueue() const override;
    void setCallbackQueue(std::shared_ptr<platform::DispatchQueue> queue);
    void setConcurrentCallbackQueue(std::shared_ptr<platform::DispatchQueue> queue);
    // The flag is stored in callbackQueueIsConcurrent_ next to the queue, so the queue and its
    // kind are always set together.
    void setCallbackQueue(std::shared_ptr<platform::DispatchQueue> queue, bool isConcurrent);
    std::shared_ptr<platform::DispatchQueue> sessionDelegateQueue() const;
    void setSessionDelegateQueue(std::shared_ptr<platform::DispatchQueue> queue);
    std::optional<std::string> userAgent() const;
    void setUserAgent(std::optional<std::string> userAgent);
    std::shared_ptr<UserAgentProvider> userAgentProvider() const;
    void setUserAgentProvider(std::shared_ptr<UserAgentProvider> provider);
    bool reuseSession() const;
    void setReuseSession(bool reuse);
    double unusedSessionTimeout() const;
    void setUnusedSessionTimeout(double seconds);
    std::shared_ptr<FetcherAuthorizationProtocol> authorizer() const;
    void setAuthorizer(std::shared_ptr<FetcherAuthorizationProtocol> authorizer);
    std::optional<platform::URLSessionConfiguration> configuration() const;
    void setConfiguration(std::optional<platform::URLSessionConfiguration> configuration);
    std::shared_ptr<SessionCookieStorage> cookieStorage() const;
    void setCookieStorage(std::shared_ptr<SessionCookieStorage> storage);
    std::optional<platform::URLCredential> credential() const;
    void setCredential(std::optional<platform::URLCredential> credential);
    std::optional<platform::URLCredential> proxyCredential() const;
    void setProxyCredential(std::optional<platform::URLCredential> credential);
    SessionFetcher::ConfigurationBlock configurationBlock() const;
    void setConfigurationBlock(SessionFetcher::ConfigurationBlock block);
    SessionFetcher::ChallengeBlock challengeBlock() const;
    void setChallengeBlock(SessionFetcher::ChallengeBlock block);
    SessionFetcher::RetryBlock retryBlock() const;
    void setRetryBlock(SessionFetcher::RetryBlock block);
    SessionFetcher::MetricsCollectionBlock metricsCollectionBlock() const;
    void setMetricsCollectionBlock(SessionFetcher::MetricsCollectionBlock block);
    SessionFetcher::TestBlock testBlock() const;
    void setTestBlock(SessionFetcher::TestBlock block);
    std::vector<std::string> allowedInsecureSchemes() const;
    void setAllowedInsecureSchemes(std::vector<std::string> schemes);
    std::optional<platform::Dictionary> properties() const;
    void setProperties(std::optional<platform::Dictionary> properties);
    bool allowLocalhostRequest() const;
    void setAllowLocalhostRequest(bool value);
    bool allowInvalidServerCertificates() const;
    void setAllowInvalidServerCertificates(bool value);
    bool retryEnabled() const;
    void setRetryEnabled(bool value);
    double maxRetryInterval() const;
    void setMaxRetryInterval(double seconds);
    double minRetryInterval() const;
    void setMinRetryInterval(double seconds);
    bool stopFetchingTriggersCompletionHandler() const;
    void setStopFetchingTriggersCompletionHandler(bool value);

    // Decorators (held weakly).
    void addDecorator(const std::shared_ptr<FetcherDecoratorProtocol>& decorator);
    void removeDecorator(const std::shared_ptr<FetcherDecoratorProtocol>& decorator);
    // Returns strong references even though decorators_ holds weak ones, so the caller keeps each
    // returned decorator alive while it uses it.
    std::vector<std::shared_ptr<FetcherDecoratorProtocol>> decorators() override;

    // Calls from fetchers.
    std::shared_ptr<platform::URLSession> sessionWithCreationBlock(const SessionCreationBlock& creationBlock) override;
    bool fetcherShouldBeginFetching(const std::shared_ptr<SessionFetcher>& fetcher) override;
    void fetcherDidBeginFetching(const std::shared_ptr<SessionFetcher>& fetcher) override;
    void fetcherDidStop(const std::shared_ptr<SessionFetcher>& fetcher, bool callbacksPending) override;
    // Convenience form for a stop that leaves no callbacks pending.
    void fetcherDidStop(const std::shared_ptr<SessionFetcher>& fetcher) { fetcherDidStop(fetcher, false); }
    bool isDelayingFetcher(const std::shared_ptr<SessionFetcher>& fetcher) override;
    std::optional<platform::Date> stoppedAllFetchersDate() override;
    void startFetcher(const std::shared_ptr<SessionFetcher>& fetcher);
    void stopFetcher(const std::shared_ptr<SessionFetcher>& fetcher);

    // Queries.
    FetchersByHost runningFetchersByHost() const;
    void setRunningFetchersByHost(FetchersByHost table);
    FetchersByHost delayedFetchersByHost() const;
    void setDelayedFetchersByHost(FetchersByHost table);
    std::size_t numberOfFetchers() const;
    std::size_t numberOfRunningFetchers() const;
    std::size_t numberOfDelayedFetchers() const;
    std::optional<std::vector<std::shared_ptr<SessionFetcher>>> issuedFetchers() const;
    std::optional<std::vector<std::shared_ptr<SessionFetcher>>>
    issuedFetchersWithRequestURL(const platform::URL& url) const;
    // Static: it counts over whatever list is passed in, not over this service's tables.
    static std::size_t
    numberOfNonBackgroundSessionFetchers(const std::vector<std::shared_ptr<SessionFetcher>>& fetchers);
    std::shared_ptr<SessionFetcherSessionDelegateDispatcher> sessionDelegate() const;
    std::shared_ptr<platform::URLSession> session() const;

    // Control.
    void stopAllFetchers();
    void resetSession();
    // Entry point for the dispatcher's discard timer. The dispatcher calls it with the timer that
    // fired, and only after finding that no task is mapped.
    void resetSessionForDispatcherDiscardTimer(const std::shared_ptr<platform::Timer>& timer);
    // Waits (running the main queue on the main thread) until no fetcher runs or waits and the stopped
    // ones have delivered their callbacks; false when the time ran out.
    bool waitForCompletionOfAllFetchersWithTimeout(double seconds);

    // Test services: every fetch is answered with the given data, response and error, off the network.
    static std::shared_ptr<SessionFetcherService> mockFetcherServiceWithFakedData(std::optional<platform::Data> data,
                                                                                  std::optional<platform::Error> error);
    // Overload that also takes the HTTP response to answer every fetch with.
    static std::shared_ptr<SessionFetcherService>
    mockFetcherServiceWithFakedData(std::optional<platform::Data> data,
                                    std::shared_ptr<const platform::HTTPURLResponse> response,
                                    std::optional<platform::Error> error);

    // Requires a SessionFetcher::PrivateTag value. Services are obtained through make() or the
    // mock factories, which return them already owned by a shared_ptr.
    explicit SessionFetcherService(SessionFetcher::PrivateTag);

private:
    // Copies the service's current settings onto a newly made fetcher. The template
    // fetcherWithRequest calls it right after constructing the fetcher.
    void applySettings(const std::shared_ptr<SessionFetcher>& fetcher);
    void detachAuthorizer();
    void resetSessionInternal();
    std::shared_ptr<SessionFetcherSessionDelegateDispatcher>
    delegateDispatcherForFetcher(const std::shared_ptr<SessionFetcher>& fetcher) const;
    // Reads the field without locking mutex_, so the value is consistent only for a caller that
    // already holds that lock.
    std::size_t limitUnsynchronized() const { return maxRunningFetchersPerHost_; }

    // Recursive, so a member that holds it may call another member that locks it again on the same
    // thread.
    mutable std::recursive_mutex mutex_;
    // A separate, non-recursive lock that does not stand in for mutex_. Taking it twice on one
    // thread deadlocks.
    mutable std::mutex sessionCreationMutex_;
    // Maps a host name to the fetchers waiting for a free slot. The std::less<> comparator lets
    // lookups use a string_view without building a std::string.
    FetchersByHost delayedFetchersByHost_;
    // Maps a host name to the fetchers counted against that host's limit.
    FetchersByHost runningFetchersByHost_;
    // The default limit is 10 per host. With 10 fetchers running against one host, an 11th is
    // delayed until one of them stops.
    std::size_t maxRunningFetchersPerHost_ = 10;
    // Delegate of the shared session. It refers back to the service only through a weak_ptr, so
    // the service and the dispatcher do not keep each other alive.
    std::shared_ptr<SessionFetcherSessionDelegateDispatcher> delegateDispatcher_;
    bool callbackQueueIsConcurrent_ = false;
    std::shared_ptr<platform::DispatchQueue> callbackQueue_;
    std::shared_ptr<platform::DispatchQueue> delegateQueue_;
    std::shared_ptr<SessionCookieStorage> cookieStorage_;
    std::shared_ptr<UserAgentProvider> userAgentProvider_;
    std::optional<platform::URLCredential> credential_, proxyCredential_;
    std::shared_ptr<FetcherAuthorizationProtocol> authorizer_;
    std::optional<std::vector<std::shared_ptr<SessionFetcher>>> stoppedFetchersToWaitFor_;
    std::optional<platform::Date> stoppedAllFetchersDate_;
    bool allowLocalhostRequest_ = false;
    bool allowInvalidServerCertificates_ = false;
    bool retryEnabled_ = false;
    bool stopFetchingTriggersCompletionHandler_ = false;
    std::optional<platform::URLSessionConfiguration> configuration_;
    SessionFetcher::ConfigurationBlock configurationBlock_;
    SessionFetcher::ChallengeBlock challengeBlock_;
    SessionFetcher::RetryBlock retryBlock_;
    SessionFetcher::MetricsCollectionBlock metricsCollectionBlock_;
    SessionFetcher::TestBlock testBlock_;
    std::vector<std::string> allowedInsecureSchemes_;
    // Retry bounds in seconds; both are 0 until set.
    double maxRetryInterval_ = 0;
    double minRetryInterval_ = 0;
    std::optional<platform::Dictionary> properties_;
    // Starts at 60 seconds.
    double unusedSessionTimeout_ = 60;
    // Weak pointers: a decorator destroyed elsewhere expires here instead of being kept alive by
    // the service.
    std::optional<std::vector<std::weak_ptr<FetcherDecoratorProtocol>>> decorators_;
};

}  // namespace brisko::fetcher
