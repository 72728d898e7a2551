// The fetcher's lifecycle: creation, the begin sequence, task creation, completion and stopping.
#include "fetcher/SessionFetcher.hpp"
#include "fetcher/internal/HeaderFields.hpp"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "fetcher/SessionFetcherService.hpp"
#include "fetcher/internal/FetcherEnvironment.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/Log.hpp"
#include "platform/base/NotificationCenter.hpp"
#include "platform/base/Text.hpp"
#include "platform/net/URLError.hpp"

namespace brisko::fetcher {

using platform::Data;
using platform::Dictionary;
using platform::Error;
using platform::URL;
using platform::URLRequest;

namespace {

constexpr std::string_view kLogCategory = "fetcher";
constexpr std::string_view kMissingURLText = "(missing URL)";

// The user info of an error that names the request's URL. Errors are logged and passed around: the URL
// they carry has no password, as in the URL session's own errors.
Dictionary failingURLInfo(const std::optional<URL>& url) {
    Dictionary info;
    info[std::string(platform::kURLErrorFailingURLStringErrorKey)] =
        url ? url->withoutPassword().absoluteString() : std::string(kMissingURLText);
    return info;
}

}  // namespace

// A fetcher with no test block of its own takes this one when its task is created. If it gets one,
// the task is never resumed and the fetch is simulated instead.
SessionFetcher::TestBlock currentGlobalTestBlock();

// A random minimum retry interval in [1, 2): 1 + (0..65534) / 65535.
double randomMinRetryInterval() {
    static thread_local std::mt19937 generator{std::random_device{}()};
    std::uniform_int_distribution<std::uint32_t> distribution(0, 0xfffe);
    return 1.0 + distribution(generator) / 65535.0;
}

bool isLocalHostURL(const URL& url) {
    const auto& host = url.host();
    if (!host || host->empty()) return url.isFileURL();
    return platform::equalsIgnoringASCIICase(*host, "localhost") || *host == "::1" || *host == "127.0.0.1";
}

// ---- Creation ----

SessionFetcher::SessionFetcher(PrivateTag, std::optional<URLRequest> request,
                               std::optional<platform::URLSessionConfiguration> configuration)
    : request_(std::move(request)), configuration_(std::move(configuration)),
      callbackQueue_(platform::DispatchQueue::main()), callbackGroup_(std::make_shared<platform::DispatchGroup>()),
      delegateQueue_(platform::DispatchQueue::main()), minRetryInterval_(randomMinRetryInterval()) {
    // The callback and delegate queues both start on the main queue. bodyLength_ is taken from the
    // request's own body. A request without a body leaves it at its default here.
    if (request_ && request_->httpBody()) bodyLength_ = static_cast<std::int64_t>(request_->httpBody()->size());
}

SessionFetcher::~SessionFetcher() {
    // Only an identifier this fetcher created itself is forgotten. Passing this lets the registry
    // drop the entry only if it still belongs to this fetcher.
    if (sessionIdentifier_ && didCreateSessionIdentifier_) internal::forgetSessionIdentifier(*sessionIdentifier_, this);
}

std::shared_ptr<SessionFetcher> SessionFetcher::make(std::optional<URLRequest> request,
                                                     std::optional<platform::URLSessionConfiguration> configuration) {
    // Each convenience factory below ends here. A missing configuration leaves the kind of session
    // to createFetcherSession at begin time.
    return makeFetcher<SessionFetcher>(std::move(request), std::move(configuration));
}

std::shared_ptr<SessionFetcher> SessionFetcher::fetcherWithRequest(std::optional<URLRequest> request) {
    return make(std::move(request), std::nullopt);
}

std::shared_ptr<SessionFetcher> SessionFetcher::fetcherWithURL(const URL& url) {
    return fetcherWithRequest(URLRequest(url));
}

std::shared_ptr<SessionFetcher> SessionFetcher::fetcherWithURLString(std::string_view text) {
    return fetcherWithRequest(URLRequest(URL::parse(text)));
}

std::shared_ptr<SessionFetcher> SessionFetcher::fetcherWithDownloadResumeData(Data resumeData) {
    // The fetcher has no request. Begin still accepts it because resume data is present, and task
    // creation tries resume data before anything else.
    auto fetcher = fetcherWithRequest(std::nullopt);
    fetcher->setComment("Resuming download");
    fetcher->setDownloadResumeData(std::move(resumeData));
    return fetcher;
}

std::string SessionFetcher::description() const {
    // The text is read under the lock, in this order: the request's URL, then resume data, then a
    // restored background fetcher, then nothing. The result looks like "SessionFetcher 0x… (the
    // URL)".
    std::lock_guard lock(mutex_);
    std::string what;
    if (request_ && request_->url()) {
        what = request_->url()->description();
    } else if (downloadResumeData_) {
        what = "<download resume data>";
    } else if (wasCreatedFromBackgroundSession_) {
        what = "<from bg session>";
    } else {
        what = "<no request>";
    }
    char address[32];
    std::snprintf(address, sizeof address, "%p", static_cast<const void*>(this));
    return platform::format("%@ %@ (%@)", {"SessionFetcher", std::string(address), what});
}

Error SessionFetcher::fetcherError(SessionFetcherErrorCode code, std::optional<Dictionary> userInfo) const {
    // A missing user info becomes an empty dictionary, so every error built here carries one.
    return Error(std::string(kSessionFetcherErrorDomain), static_cast<std::int64_t>(code),
                 userInfo.value_or(Dictionary{}));
}

// ---- Begin ----

void SessionFetcher::beginFetchWithCompletionHandler(CompletionHandler handler) {
    {
        std::lock_guard lock(mutex_);
        completionHandler_ = std::move(handler);
        authorizedOrigin_.reset();
    }
    // The first begin may delay, authorize and decorate. The later begins that those steps trigger
    // turn each step off as it is done.
    beginFetchMayDelay(true, true, true);
}

void SessionFetcher::beginFetchForRetry() {
    // A retry runs every step again: it may wait for the service, be re-authorized and be
    // decorated anew.
    beginFetchMayDelay(true, true, true);
}

// A begin runs as a list of steps over the fetcher's state, under its lock. A step that returns false
// has ended this begin: it failed the fetch, or handed it to an asynchronous step (the user agent, the
// authorizer, a decorator) that begins again when it is done. Either way it has released the lock.
void SessionFetcher::beginFetchMayDelay(bool mayDelay, bool mayAuthorize, bool mayDecorate) {
    Lock lock(mutex_);
    BeginPlan plan{.mayDelay = mayDelay, .mayAuthorize = mayAuthorize, .mayDecorate = mayDecorate};
    recordBeginUnsynchronized(plan);
    if (!rejectBusyOrEmpty(lock, plan)) return;
    // The background session is used only when the user asked for it and it is possible. A data
    // URL clears it again just below.
    usingBackgroundSession_ = userRequestedBackgroundSession_ && canFetchWithBackgroundSession();
    if (!requireBodyFile(lock)) return;
    // A data URL skips the scheme check entirely. Every other URL must pass it.
    if (plan.isDataURL) {
        skipBackgroundSessionForDataURLUnsynchronized(plan);
    } else if (!rejectInsecureScheme(lock, plan)) {
        return;
    }
    chooseSession(lock, plan);
    // A fetcher restored from a background session makes no task of its own. The helper releases
    // the lock.
    if (plan.recreatingSession) return resumeRecreatedBackgroundSession(lock);
    // The previous attempt's body is cleared so that a retry does not hand on or append to stale
    // data.
    downloadedData_.reset();
    downloadedLength_ = 0;
    if (!waitForServiceTurn(lock, plan)) return;
    if (!applyUserAgent(lock, plan)) return;
    // The method and body are settled before authorization, so the authorizer and the decorators
    // see the request as it will be sent.
    chooseMethodAndBodyUnsynchronized(plan);
    if (!authorizeThenDecorate(lock, plan)) return;
    boundRetriesUnsynchronized(plan);
    // createAndStartTask takes the lock itself, so it is released here first.
    lock.unlock();
    createAndStartTask();
}

void SessionFetcher::recordBeginUnsynchronized(BeginPlan& plan) {
    plan.url = request_ ? request_->url() : std::nullopt;
    plan.sessionIdentifier = sessionIdentifier_;
    plan.isDataURL = plan.url && plan.url->scheme() == "data";
    // Only the first begin sets this date. Re-begins after the user agent, the authorizer or a
    // retry keep it, and isUserStoppedOrServiceStopped compares it with the service's stop date.
    if (!initialBeginFetchDate_) initialBeginFetchDate_ = platform::now();
    // The origin is taken only when none is set yet. beginFetchWithCompletionHandler clears it,
    // but retries do not, so a retry after a redirect keeps the first origin.
    if (!authorizedOrigin_ && plan.url) authorizedOrigin_ = plan.url->origin();
    hasBegun_ = true;
}

void SessionFetcher::failToBegin(Lock& lock, SessionFetcherErrorCode code, const std::optional<URL>& url) {
    // The error is built while the lock is still held. The caller must hold the lock, and it is
    // released before failing because failToBeginFetchWithError takes the lock again.
    auto error = fetcherError(code, failingURLInfo(url));
    lock.unlock();
    failToBeginFetchWithError(error);
}

bool SessionFetcher::rejectBusyOrEmpty(Lock& lock, const BeginPlan& plan) {
    // A fetcher runs one task at a time; a restored background fetcher's task is already running.
    if (sessionTask_) {
        // A restored background fetcher already has its task, so this begin ends quietly, with no
        // error. A fetcher that is busy otherwise fails with downloadFailed.
        if (plan.sessionIdentifier) {
            lock.unlock();
        } else {
            failToBegin(lock, SessionFetcherErrorCode::downloadFailed, plan.url);
        }
        return false;
    }
    // A fetcher with no URL, no resume data and no session identifier has nothing to fetch. It
    // fails, and its error names "(missing URL)".
    if (!plan.url && !downloadResumeData_ && !plan.sessionIdentifier) {
        failToBegin(lock, SessionFetcherErrorCode::downloadFailed, plan.url);
        return false;
    }
    return true;
}

bool SessionFetcher::requireBodyFile(Lock& lock) {
    if (!bodyFileURL_) return true;
    std::error_code ec;
    auto path = bodyFileURL_->path();
    // The error_code overload does not throw. If the check itself fails, exists returns false, and
    // that counts as a missing file.
    if (std::filesystem::exists(path, ec)) return true;
    // The error is always ENOENT for the path, whatever actually made the file unreachable.
    auto error = internal::fileError(ENOENT, path);
    platform::log(platform::LogLevel::error, kLogCategory,
                  platform::format("Body file is unreachable: %@\n  %@", {path, error.description()}));
    lock.unlock();
    failToBeginFetchWithError(error);
    return false;
}

void SessionFetcher::skipBackgroundSessionForDataURLUnsynchronized(BeginPlan& plan) {
    // The fetcher's own identifier is cleared as well as the plan's. With both gone and
    // usingBackgroundSession_ false, createFetcherSession makes an ephemeral session.
    sessionIdentifier_.reset();
    plan.sessionIdentifier.reset();
    usingBackgroundSession_ = false;
}

bool SessionFetcher::rejectInsecureScheme(Lock& lock, const BeginPlan& plan) {
    // Where the app does not allow arbitrary loads, the platform's transport security is what refuses
    // plain-text requests; Linux has none, so these rules guard every request whatever the app says.
    if (!plan.url) return true;
    const std::string& scheme = plan.url->scheme();
    // The scheme is compared ignoring case, so "HTTPS" passes. An entry "http" in
    // allowedInsecureSchemes_ likewise lets "HTTP" pass.
    if (platform::equalsIgnoringASCIICase(scheme, "https")) return true;
    // An empty scheme is never looked up, so an empty entry in the list cannot let a scheme-less
    // URL through.
    if (!scheme.empty()) {
        for (const auto& s : allowedInsecureSchemes_) {
            if (platform::equalsIgnoringASCIICase(s, scheme)) return true;
        }
    }
    if (allowLocalhostRequest_ && isLocalHostURL(*plan.url)) return true;
    platform::log(platform::LogLevel::error, kLogCategory,
                  platform::format("Insecure fetch disallowed for %@", {plan.url->description()}));
    failToBegin(lock, SessionFetcherErrorCode::insecureRequest, plan.url);
    return false;
}

void SessionFetcher::chooseSession(Lock& lock, BeginPlan& plan) {
    if (!cookieStorage_) cookieStorage_ = staticCookieStorage();
    // An identifier with no request marks a fetcher restored from a background session. Such a
    // fetcher, a background fetch or one without a service never shares the service's session.
    plan.recreatingSession = plan.sessionIdentifier && !request_;
    canShareSession_ = service_ && !plan.recreatingSession && !usingBackgroundSession_;
    // A session kept from an earlier begin is reused. Shared sessions are dropped before every
    // asynchronous re-begin, so the service's current one is asked for again.
    if (session_) return;
    if (!canShareSession_) {
        // A session of its own, with the fetcher as its delegate.
        session_ = createFetcherSession(nullptr, plan.sessionIdentifier);
        return;
    }
    // The service's shared session; the service calls back to create it when it has none yet.
    auto service = service_;
    std::weak_ptr<SessionFetcher> weakSelf = weak_from_this();
    auto sessionIdentifier = plan.sessionIdentifier;
    // The lock is released for the service call, because the creation block runs
    // createFetcherSession, which takes the fetcher's lock.
    lock.unlock();
    auto session = service->sessionWithCreationBlock(
        [weakSelf, sessionIdentifier](std::shared_ptr<platform::URLSessionDelegate> delegate) {
            // The block holds the fetcher only weakly, so the service keeps no fetcher alive
            // through it. A fetcher already gone yields no session.
            auto self = weakSelf.lock();
            return self ? self->createFetcherSession(std::move(delegate), sessionIdentifier) : nullptr;
        });
    lock.lock();
    // If a session was set while the lock was released, that one is kept.
    if (!session_) session_ = session;
}

void SessionFetcher::resumeRecreatedBackgroundSession(Lock& lock) {
    // The old task's events arrive by themselves, if the system still has it; if not, the fetch fails
    // after a second and its session is forgotten.
    shouldInvalidateSession_ = true;
    auto session = session_;
    std::weak_ptr<SessionFetcher> weakSelf = weak_from_this();
    lock.unlock();
    if (!session) return;
    session->getAllTasksWithCompletionHandler([weakSelf](std::vector<std::shared_ptr<platform::URLSessionTask>> tasks) {
        // Tasks still in the session will report through the delegate, so nothing more is done
        // here.
        if (!tasks.empty()) return;
        platform::DispatchQueue::main()->after(std::chrono::seconds(1), [weakSelf] {
            auto self = weakSelf.lock();
            if (!self) return;
            // A task that arrived within the second means the fetch is live after all, and it is
            // left alone.
            if (self->sessionTask()) return;
            self->removePersistedBackgroundSessionFromDefaults();
            self->failToBeginFetchWithError(
                self->fetcherError(SessionFetcherErrorCode::backgroundFetchFailed, std::nullopt));
        });
    });
}

bool SessionFetcher::waitForServiceTurn(Lock& lock, BeginPlan& plan) {
    // The service may hold the fetcher back while too many run for its host; it begins it again later.
    if (servicePriority_ == kServicePriorityNeverDelay) plan.mayDelay = false;
    if (!plan.mayDelay || !service_) return true;
    auto service = service_;
    lock.unlock();
    // The service is asked without the fetcher's lock, as it takes fetcher locks under its own.
    bool shouldBegin = service->fetcherShouldBeginFetching(self());
    lock.lock();
    if (shouldBegin) return true;
    // The shared session is dropped so the later begin asks the service for its current one. The
    // lock is released before returning false, as the begin protocol requires.
    if (canShareSession_) session_.reset();
    lock.unlock();
    return false;
}

bool SessionFetcher::applyUserAgent(Lock& lock, const BeginPlan& plan) {
    // This step is skipped when there is no request, when the header is already set, or when there
    // is no provider.
    if (!request_ || request_->valueForHTTPHeaderField(internal::kUserAgentField) || !userAgentProvider_) return true;
    if (auto cached = userAgentProvider_->cachedUserAgent()) {
        request_->setValue(std::string_view(*cached), internal::kUserAgentField);
        return true;
    }
    // Not cached yet: computed off this thread, and the begin starts again once it is there.
    auto provider = userAgentProvider_;
    if (canShareSession_) session_.reset();
    lock.unlock();
    // The three flags go along so the repeated begin skips only the steps this one had already
    // turned off.
    updateUserAgentAsynchronously(provider, plan.mayDelay, plan.mayAuthorize, plan.mayDecorate);
    return false;
}

void SessionFetcher::chooseMethodAndBodyUnsynchronized(BeginPlan& plan) {
    // The method override header names the effective method; a body makes a GET a POST.
    if (request_) {
        // The override header's value wins over the request's method. For example, a POST request
        // whose override header names "DELETE" counts as DELETE.
        plan.effectiveMethod =
            request_->valueForHTTPHeaderField(internal::kMethodOverrideField).value_or(request_->httpMethod());
    }
    // An empty method counts as GET.
    plan.isEffectiveGET = plan.effectiveMethod.empty() || plan.effectiveMethod == "GET";
    if (!request_ || !(bodyData_ || bodyStreamProvider_ || request_->httpBody() || request_->httpBodyStream())) return;
    // For example, a GET with bodyData_ is sent as POST, while a PUT with a body stays PUT. An
    // override that names PATCH is not GET, so it is left alone.
    if (plan.isEffectiveGET) {
        request_->setHTTPMethod("POST");
        plan.isEffectiveGET = false;
        plan.effectiveMethod = "POST";
    }
    // Body data goes into the request only for a data task. An upload task gets the body from the
    // task instead.
    if (bodyData_ && !needsUploadTaskUnsynchronized()) request_->setHTTPBody(*bodyData_);
}

bool SessionFetcher::authorizeThenDecorate(Lock& lock, const BeginPlan& plan) {
    // Authorization, only ever for the origin the caller began with: after a redirect to another origin, a
    // retry goes out unsigned. An authorizer that must fetch a token begins the fetch again when it has one.
    if (plan.mayAuthorize && authorizer_ && !plan.isDataURL && request_ &&
        isRequestForAuthorizedOriginUnsynchronized()) {
        auto authorizer = authorizer_;
        // The request is copied so the authorizer can check it without the fetcher's lock.
        URLRequest requestCopy = *request_;
        lock.unlock();
        bool authorized = authorizer->isAuthorizedRequest(requestCopy);
        lock.lock();
        if (!authorized) {
            if (canShareSession_) session_.reset();
            lock.unlock();
            // authorizeRequest begins again with authorization off but decorators still on, so
            // decorators always see the request after it is signed.
            authorizeRequest();
            return false;
        }
    }
    // The service's decorators see the request last, one after the other, then the begin starts again.
    if (plan.mayDecorate && service_) {
        auto service = service_;
        lock.unlock();
        // The decorators are fetched without the fetcher's lock. If there are none, this begin
        // goes straight on to the task.
        auto decorators = service->decorators();
        lock.lock();
        if (!decorators.empty()) {
            if (canShareSession_) session_.reset();
            lock.unlock();
            // The chain ends by beginning with every step off, so nothing is delayed, authorized
            // or decorated twice.
            applyDecoratorsAtRequestWillStart(std::move(decorators), 0);
            return false;
        }
    }
    return true;
}

void SessionFetcher::boundRetriesUnsynchronized(const BeginPlan& plan) {
    // Retries are bounded by default: a minute for reads, ten for everything else.
    if (isRetryEnabled_ && maxRetryInterval_ <= 0) {
        maxRetryInterval_ = (plan.isEffectiveGET || plan.effectiveMethod == "HEAD") ? 60.0 : 600.0;
    }
}

bool SessionFetcher::needsUploadTaskUnsynchronized() const {
    // bodyData_ alone makes a data task with the body in the request, unless useUploadTask_ is
    // set.
    return useUploadTask_ || bodyFileURL_.has_value() || bodyStreamProvider_ != nullptr;
}

void SessionFetcher::createAndStartTask() {
    Lock lock(mutex_);
    auto task = makeSessionTaskUnsynchronized();
    // On failure the task is cleared, and the fetch fails with taskCreationFailed naming the
    // request's URL.
    if (!task) {
        sessionTask_.reset();
        return failToBegin(lock, SessionFetcherErrorCode::taskCreationFailed,
                           request_ ? request_->url() : std::nullopt);
    }
    sessionTask_ = task;
    taskCompleted_ = false;
    if (!taskDescription_.empty()) task->setTaskDescription(taskDescription_);
    // A negative priority leaves the task at its default priority.
    if (taskPriority_ >= 0) task->setPriority(taskPriority_);
    if (!testBlock_) testBlock_ = currentGlobalTestBlock();
    // Recorded so that stopping does not read a response from a task that never ran.
    isUsingTestBlock_ = static_cast<bool>(testBlock_);
    // Set once across retries. finishWithError measures the elapsed time with retries from it.
    if (!initialRequestDate_) initialRequestDate_ = platform::now();
    // The service and the test flag are read before unlocking, because the notifications and the
    // service below may call back into the fetcher.
    auto service = service_;
    bool usingTestBlock = isUsingTestBlock_;
    lock.unlock();

    // Started and stopped notifications stay paired: a retry's begin ends the last attempt's first.
    sendStopNotificationIfNeeded();
    // The background session is persisted before the started notification, so an observer already
    // sees it recorded.
    addPersistedBackgroundSessionToDefaults();
    setStopNotificationNeeded(true);
    postNotification(kSessionFetcherStartedNotification);
    if (service) service->fetcherDidBeginFetching(self());
    if (usingTestBlock) {
        simulateFetchForTestBlock();
    } else {
        task->resume();
    }
}

std::shared_ptr<platform::URLSessionTask> SessionFetcher::makeSessionTaskUnsynchronized() {
    // The kind of task follows what there is to send and where the body goes: resume data, a download
    // to a file, an upload (a file, a stream or data), else a data task. A failure is logged here.
    auto session = session_;
    // Without a session there is no task, and createAndStartTask fails the begin.
    if (!session) return nullptr;
    bool isDataURL = request_ && request_->url() && request_->url()->scheme() == "data";
    // These lambdas capture by reference and are called only before this function returns.
    auto logFailure = [&](const std::string& line) { platform::log(platform::LogLevel::error, kLogCategory, line); };
    // The texts of the failure lines are made only when one is written.
    auto sessionText = [&] { return session->sessionDescription(); };
    auto requestText = [&] { return request_ ? request_->description() : std::string("(null)"); };

    std::shared_ptr<platform::URLSessionTask> task;
    // Resume data wins even over a request that is present. The task is returned as it is, without
    // setting up downloadedData_.
    if (downloadResumeData_) {
        task = session->downloadTaskWithResumeData(*downloadResumeData_);
        if (!task)
            logFailure(platform::format("Failed downloadTaskWithResumeData for %@, resume data %lu bytes",
                                        {sessionText(), downloadResumeData_->size()}));
        return task;
    }
    if (!request_) return nullptr;
    // A data URL with a destination gets a data task instead. finishWithError then writes the
    // collected body to the destination file.
    if (destinationFileURL_ && !isDataURL) {
        task = session->downloadTaskWithRequest(*request_);
        if (!task)
            logFailure(platform::format("Failed downloadTaskWithRequest for %@, %@", {sessionText(), requestText()}));
        return task;
    }
    if (!needsUploadTaskUnsynchronized()) {
        task = session->dataTaskWithRequest(*request_);
        if (!task)
            logFailure(platform::format("Failed dataTaskWithRequest for %@, %@", {sessionText(), requestText()}));
    } else if (bodyFileURL_) {
        // With a range, only length bytes from offset of the file are uploaded. Without one, the
        // whole file is uploaded.
        task = bodyFileRange_ ? session->uploadTaskWithRequest(*request_, *bodyFileURL_, bodyFileRange_->offset,
                                                               bodyFileRange_->length)
                              : session->uploadTaskWithRequest(*request_, *bodyFileURL_);
        if (!task)
            logFailure(platform::format("Failed uploadTaskWithRequest for %@, %@, file %@",
                                        {sessionText(), requestText(), bodyFileURL_->path()}));
    } else if (bodyStreamProvider_) {
        task = session->uploadTaskWithStreamedRequest(*request_);
        if (!task)
            logFailure(
                platform::format("Failed uploadTaskWithStreamedRequest for %@, %@", {sessionText(), requestText()}));
    } else {
        if (!bodyData_) logFailure(platform::format("Upload task needs body data, %@", {requestText()}));
        // Missing body data is logged, and an empty body is uploaded.
        Data body = bodyData_.value_or(Data{});
        std::size_t length = body.size();
        task = session->uploadTaskWithRequest(*request_, std::move(body));
        if (!task)
            logFailure(platform::format("Failed uploadTaskWithRequest for %@, %@, body data %lu bytes",
                                        {sessionText(), requestText(), length}));
    }
    // A data or upload task collects the reply's body unless a block takes its pieces.
    if (task && !accumulateDataBlock_) downloadedData_ = Data{};
    return task;
}

std::shared_ptr<platform::URLSession>
SessionFetcher::createFetcherSession(std::shared_ptr<platform::URLSessionDelegate> delegate,
                                     std::optional<std::string> identifier) {
    std::unique_lock lock(mutex_);
    platform::URLSessionConfiguration configuration;
    // An explicit configuration is used unchanged. The TLS floor and the connection limit below
    // are not applied to it.
    if (configuration_) {
        configuration = *configuration_;
    } else {
        if (identifier || usingBackgroundSession_) {
            if (!identifier) {
                // The identifier is made without the fetcher's lock held.
                lock.unlock();
                identifier = createSessionIdentifierWithMetadata(std::nullopt);
                lock.lock();
            }
            // The fetcher is registered weakly under the identifier, so events of the background
            // session can find it.
            internal::registerSessionIdentifier(*identifier, weak_from_this());
            configuration =
                platform::URLSessionConfiguration::backgroundSessionConfigurationWithIdentifier(*identifier);
            usingBackgroundSession_ = true;
            // A background session is never shared, so the service's delegate is not used for it
            // below.
            canShareSession_ = false;
        } else {
            configuration = platform::URLSessionConfiguration::ephemeralSessionConfiguration();
        }
        configuration.tlsMinimumSupportedProtocolVersion = platform::TLSProtocolVersion::tls12;
        // The service already limits how many fetchers run per host; the shared session must not allow
        // fewer connections than that, or the service's limit would never be reached.
        if (delegate && canShareSession_) {
            if (auto service = std::dynamic_pointer_cast<SessionFetcherService>(service_)) {
                // For example, a limit of 8 over a default of 6 gives 8, and a limit of 4 keeps 6.
                // A limit of 0 sets 0.
                auto limit = static_cast<int>(service->maxRunningFetchersPerHost());
                configuration.httpMaximumConnectionsPerHost =
                    limit == 0 ? 0 : std::max(limit, configuration.httpMaximumConnectionsPerHost);
            }
        }
    }
    // The cookie storage is always set, even on an explicit configuration, falling back to the
    // shared static store.
    configuration.httpCookieStorage = cookieStorage_ ? cookieStorage_ : staticCookieStorage();
    if (configurationBlock_) {
        auto block = configurationBlock_;
        lock.unlock();
        // The user's block is called without the lock, because it receives the fetcher and may
        // call its methods.
        block(self(), configuration);
        lock.lock();
    }
    std::shared_ptr<platform::URLSessionDelegate> sessionDelegate;
    // The service's delegate is used only for a shareable session that was created through the
    // service. In every other case the fetcher is the delegate.
    bool delegateIsSelf = !(delegate && canShareSession_);
    if (delegateIsSelf) {
        sessionDelegate = std::static_pointer_cast<platform::URLSessionDelegate>(self());
    } else {
        sessionDelegate = delegate;
    }
    auto session =
        platform::URLSession::sessionWithConfiguration(std::move(configuration), sessionDelegate, delegateQueue_);
    // Only a session whose delegate is this fetcher is the fetcher's to invalidate. A shared
    // session stays with the service.
    if (delegateIsSelf && session) shouldInvalidateSession_ = true;
    return session;
}

void SessionFetcher::updateUserAgentAsynchronously(std::shared_ptr<UserAgentProvider> provider, bool mayDelay,
                                                   bool mayAuthorize, bool mayDecorate) {
    std::weak_ptr<SessionFetcher> weakSelf = weak_from_this();
    internal::globalQueue()->async([weakSelf, provider, mayDelay, mayAuthorize, mayDecorate] {
        // The user agent is computed before the fetcher is checked, so the work is done even if
        // the fetcher has gone meanwhile.
        std::string userAgent = provider->userAgent();
        auto self = weakSelf.lock();
        if (!self) return;
        bool stopped;
        {
            std::lock_guard lock(self->mutex_);
            if (self->request_) self->request_->setValue(std::string_view(userAgent), internal::kUserAgentField);
            // The stop flag is read under the same lock as the header is set, so a stop that came
            // during the computation is seen here.
            stopped = self->userStoppedFetching_;
        }
        if (stopped) {
            // A fetch stopped while waiting completes with userCancelled instead of beginning.
            // Decorators are skipped and the callbacks are released.
            self->invokeFetchCallbacksOnCallbackQueue(
                std::nullopt, self->fetcherError(SessionFetcherErrorCode::userCancelled, std::nullopt), false, true);
        } else {
            self->beginFetchMayDelay(mayDelay, mayAuthorize, mayDecorate);
        }
    });
}

// ---- Authorization and decorators ----

void SessionFetcher::authorizeRequest() {
    std::shared_ptr<FetcherAuthorizationProtocol> authorizer;
    std::shared_ptr<URLRequest> requestCopy;
    {
        std::lock_guard lock(mutex_);
        authorizer = authorizer_;
        // The authorizer works on a shared copy, so the fetcher's request changes only when the
        // authorizer reports success.
        requestCopy = std::make_shared<URLRequest>(request_.value_or(URLRequest()));
    }
    std::weak_ptr<SessionFetcher> weakSelf = weak_from_this();
    bool started =
        authorizer && authorizer->authorizeRequest(requestCopy, [weakSelf, requestCopy](std::optional<Error> error) {
            if (auto self = weakSelf.lock())
                self->authorizerRequestFinishedWithError(nullptr, requestCopy, std::move(error));
        });
    // If the block form did not start, the delegate form is tried.
    if (!started && authorizer) {
        started =
            authorizer->authorizeRequest(requestCopy, std::static_pointer_cast<FetcherAuthorizationDelegate>(self()));
    }
    // No authorizer, or neither form started: the fetch begins without authorization, but still
    // with decorators.
    if (!started) beginFetchMayDelay(false, false, true);
}

void SessionFetcher::authorizerRequestFinishedWithError(const std::shared_ptr<FetcherAuthorizationProtocol>&,
                                                        std::shared_ptr<URLRequest> request,
                                                        std::optional<Error> error) {
    if (error) {
        failToBeginFetchWithError(std::move(error));
        return;
    }
    {
        std::lock_guard lock(mutex_);
        // The signed copy replaces the request, and begin runs again without delay or
        // authorization but with decorators.
        if (request) request_ = *request;
    }
    beginFetchMayDelay(false, false, true);
}

void SessionFetcher::applyDecoratorsAtRequestWillStart(
    std::vector<std::shared_ptr<FetcherDecoratorProtocol>> decorators, std::size_t index) {
    // For example, with two decorators the calls go 0, then 1, then index 2, which is past the end
    // and begins the fetch.
    if (index >= decorators.size()) {
        beginFetchMayDelay(false, false, false);
        return;
    }
    auto decorator = decorators[index];
    std::weak_ptr<SessionFetcher> weakSelf = weak_from_this();
    decorator->fetcherWillStart(
        self(), [weakSelf, decorators, index](std::optional<URLRequest> request, std::optional<Error> error) {
            auto self = weakSelf.lock();
            if (!self) return;
            if (error) {
                // One decorator's error ends the chain and fails the begin. Later decorators are
                // not asked.
                self->failToBeginFetchWithError(std::move(error));
                return;
            }
            // A decorator that returns no request leaves the current one in place.
            if (request) self->updateMutableRequest(std::move(request));
            self->applyDecoratorsAtRequestWillStart(decorators, index + 1);
        });
}

void SessionFetcher::applyDecoratorsAtRequestDidFinish(
    std::vector<std::shared_ptr<FetcherDecoratorProtocol>> decorators, std::optional<Data> data,
    std::optional<Error> error, std::size_t index, bool shouldReleaseCallbacks) {
    if (index >= decorators.size()) {
        // The final call passes mayDecorate as false, so the finish decorators are not run a
        // second time.
        invokeFetchCallbacksOnCallbackQueue(std::move(data), std::move(error), false, shouldReleaseCallbacks);
        return;
    }
    auto decorator = decorators[index];
    std::weak_ptr<SessionFetcher> weakSelf = weak_from_this();
    // The body goes along the chain shared, never copied per decorator.
    auto body = std::make_shared<std::optional<Data>>(std::move(data));
    decorator->fetcherDidFinish(self(), *body, error,
                                [weakSelf, decorators, body, error, index, shouldReleaseCallbacks] {
                                    if (auto self = weakSelf.lock())
                                        self->applyDecoratorsAtRequestDidFinish(decorators, std::move(*body), error,
                                                                                index + 1, shouldReleaseCallbacks);
                                });
}

// ---- Callbacks ----

bool SessionFetcher::isUserStoppedOrServiceStopped() const {
    std::shared_ptr<SessionFetcherServiceProtocol> service;
    std::optional<platform::Date> began;
    {
        std::lock_guard lock(mutex_);
        // A fetcher whose stop triggers its completion is never suppressed.
        if (stopFetchingTriggersCompletionHandler_) return false;
        if (userStoppedFetching_) return true;
        service = service_;
        began = initialBeginFetchDate_;
    }
    // The service is asked without holding the fetcher's lock: the service takes fetcher locks under its own.
    if (service && began) {
        // Fetchers begun at or before the service's stop-all date count as stopped. Those begun
        // after it run their callbacks.
        if (auto stoppedAll = service->stoppedAllFetchersDate()) return *began <= *stoppedAll;
    }
    return false;
}

void SessionFetcher::invokeOnCallbackQueue(std::shared_ptr<platform::DispatchQueue> queue, bool afterUserStopped,
                                           std::function<void()> block) {
    // After releaseCallbacks the queue is null, so later callbacks are dropped here.
    if (!queue || !block) return;
    auto group = callbackGroup_;
    // The group is entered before queuing and left after the block runs, whether or not it ran.
    // waitForBaseCompletionWithTimeout waits on this group.
    group->enter();
    auto self = shared_from_this();
    queue->async([self, group, afterUserStopped, block = std::move(block)] {
        // Stopping is checked when the block runs, not when it is queued, so a stop after queuing
        // still suppresses it.
        if (afterUserStopped || !self->isUserStoppedOrServiceStopped()) block();
        group->leave();
    });
}

void SessionFetcher::invokeOnCallbackQueueUnlessStopped(std::function<void()> block) {
    invokeOnCallbackQueueAfterUserStopped(false, std::move(block));
}

void SessionFetcher::invokeOnCallbackQueueAfterUserStopped(bool afterUserStopped, std::function<void()> block) {
    std::shared_ptr<platform::DispatchQueue> queue;
    {
        std::lock_guard lock(mutex_);
        queue = callbackQueue_;
    }
    invokeOnCallbackQueue(std::move(queue), afterUserStopped, std::move(block));
}

void SessionFetcher::invokeFetchCallbacksOnCallbackQueue(std::optional<Data> data, std::optional<Error> error,
                                                         bool mayDecorate, bool shouldReleaseCallbacks) {
    if (mayDecorate) {
        std::shared_ptr<SessionFetcherServiceProtocol> service;
        {
            std::lock_guard lock(mutex_);
            service = service_;
        }
        if (service) {
            auto decorators = service->decorators();
            if (!decorators.empty()) {
                // The decorators take the result first. Their chain ends in this method again with
                // mayDecorate false.
                applyDecoratorsAtRequestDidFinish(std::move(decorators), std::move(data), std::move(error), 0,
                                                  shouldReleaseCallbacks);
                return;
            }
        }
    }
    CompletionHandler handler;
    std::shared_ptr<platform::DispatchQueue> queue;
    {
        std::lock_guard lock(mutex_);
        handler = completionHandler_;
        queue = callbackQueue_;
        // The handler and the queue are copied before the callbacks are released, so this last
        // completion still runs.
        if (shouldReleaseCallbacks) releaseCallbacks();
    }
    // With no handler nothing is queued, though the callbacks were already released above.
    if (!handler) return;
    // The body is moved to the completion; the notification's user info holds the one copy made of it, and
    // only when someone observes it.
    auto body = std::make_shared<std::optional<Data>>(std::move(data));
    invokeOnCallbackQueue(queue, false, [self = shared_from_this(), handler, body, error] {
        const bool observed = platform::NotificationCenter::defaultCenter().hasObservers(
            kSessionFetcherCompletionInvokedNotification, self.get());
        Dictionary info;
        // The user info is built before the handler runs, because the handler takes the body by
        // move.
        if (observed && *body) info[std::string(kSessionFetcherCompletionDataKey)] = **body;
        if (observed && error) info[std::string(kSessionFetcherCompletionErrorKey)] = *error;
        handler(std::move(*body), error);
        if (observed) self->postNotification(kSessionFetcherCompletionInvokedNotification, std::move(info));
    });
}

void SessionFetcher::releaseCallbacks() {
    std::lock_guard lock(mutex_);
    // Clearing the queue makes every later invokeOnCallbackQueue call a no-op. The blocks are
    // cleared so that captures they hold are let go.
    callbackQueue_.reset();
    completionHandler_ = nullptr;
    configurationBlock_ = nullptr;
    didReceiveResponseBlock_ = nullptr;
    challengeBlock_ = nullptr;
    bodyStreamProvider_ = nullptr;
    willRedirectBlock_ = nullptr;
    sendProgressBlock_ = nullptr;
    receivedProgressBlock_ = nullptr;
    downloadProgressBlock_ = nullptr;
    accumulateDataBlock_ = nullptr;
    willCacheURLResponseBlock_ = nullptr;
    retryBlock_ = nullptr;
    testBlock_ = nullptr;
    resumeDataBlock_ = nullptr;
    metricsCollectionBlock_ = nullptr;
}

// ---- Notifications ----

void SessionFetcher::postNotification(std::string_view name, Dictionary userInfo, bool requireAsync) {
    auto& center = platform::NotificationCenter::defaultCenter();
    // An async post is forced when requireAsync is set, even on the main thread.
    const bool onMain = platform::isMainThread() && !requireAsync;
    // From another thread a post wakes the main queue; one that nobody observes would deliver nothing there.
    if (!onMain && !center.hasObservers(name, this)) return;
    // The notification holds the fetcher alive until it has been delivered on the main queue.
    std::shared_ptr<const void> object = shared_from_this();
    platform::Notification note{std::string(name), object, std::move(userInfo)};
    if (onMain) {
        center.post(note);
    } else {
        platform::DispatchQueue::main()->async(
            [note = std::move(note)] { platform::NotificationCenter::defaultCenter().post(note); });
    }
}

void SessionFetcher::setStopNotificationNeeded(bool needed) {
    std::lock_guard lock(mutex_);
    isStopNotificationNeeded_ = needed;
}

void SessionFetcher::sendStopNotificationIfNeeded() {
    bool needed;
    {
        std::lock_guard lock(mutex_);
        // The flag is read and cleared in one step, so each start is followed by at most one
        // stopped notification.
        needed = isStopNotificationNeeded_;
        isStopNotificationNeeded_ = false;
    }
    if (needed) postNotification(kSessionFetcherStoppedNotification);
}

// ---- Ending ----

void SessionFetcher::failToBeginFetchWithError(std::optional<Error> error) {
    std::shared_ptr<SessionFetcherServiceProtocol> service;
    std::shared_ptr<platform::URLSession> ownSession;
    {
        std::lock_guard lock(mutex_);
        // Marked stopped before the callbacks run, so anything they query sees the fetch as over.
        hasStoppedFetching_ = true;
        service = service_;
        // A session made for this fetch alone holds the fetcher as its delegate until it is invalidated.
        if (shouldInvalidateSession_) {
            ownSession = std::move(session_);
            session_.reset();
            shouldInvalidateSession_ = false;
        }
    }
    if (ownSession) ownSession->finishTasksAndInvalidate();
    // A failure without an error still reports downloadFailed.
    if (!error) error = fetcherError(SessionFetcherErrorCode::downloadFailed, std::nullopt);
    // The failure goes through the decorators, and the callbacks are released afterwards.
    invokeFetchCallbacksOnCallbackQueue(std::nullopt, std::move(error), true, true);
    // The service is told that no callbacks are pending.
    if (service) service->fetcherDidStop(self(), false);
    std::lock_guard lock(mutex_);
    // The authorizer is dropped last, after the callbacks have run.
    authorizer_.reset();
}

void SessionFetcher::stopFetching() {
    bool release;
    {
        std::lock_guard lock(mutex_);
        // Set before stopping, so callbacks already queued are suppressed by
        // isUserStoppedOrServiceStopped.
        userStoppedFetching_ = true;
        // When the stop triggers the completion handler, the callbacks stay in place for that
        // completion.
        release = !stopFetchingTriggersCompletionHandler_;
    }
    stopFetchReleasingCallbacks(release);
}

void SessionFetcher::stopFetchReleasingCallbacks(bool shouldReleaseCallbacks) {
    // This reference keeps the fetcher alive through the service and callback calls below, which
    // may drop other references to it.
    auto keepAlive = shared_from_this();
    removePersistedBackgroundSessionFromDefaults();
    destroyRetryTimer();

    std::shared_ptr<SessionFetcherServiceProtocol> service;
    std::optional<URLRequest> request;
    bool postponeStopNotification = false;
    bool callbacksPending;
    std::shared_ptr<platform::URLSessionTask> cancelledTask;
    ResumeDataBlock resumeBlock;
    std::shared_ptr<platform::URLSession> sessionToInvalidate;
    {
        std::lock_guard lock(mutex_);
        hasStoppedFetching_ = true;
        service = service_;
        // Copied only for an authorizer to forget; most fetches have none.
        if (authorizer_) request = request_;
        if (sessionTask_) {
            if (!isUsingTestBlock_) {
                // The real task's response is kept for later queries. A test block's task has none
                // worth reading.
                if (auto r = sessionTask_->response()) response_ = r;
            }
            auto task = sessionTask_;
            sessionTask_.reset();
            if (task->state() != platform::URLSessionTaskState::completed) {
                auto download = std::dynamic_pointer_cast<platform::URLSessionDownloadTask>(task);
                // Only an unfinished download task with a resume block produces resume data. The
                // block is taken here so that it runs only once.
                if (resumeDataBlock_ && download) {
                    resumeBlock = resumeDataBlock_;
                    resumeDataBlock_ = nullptr;
                }
                cancelledTask = task;
            }
        }
        if (shouldInvalidateSession_) {
            auto session = session_;
            session_.reset();
            shouldInvalidateSession_ = false;
            if (session) {
                if (!cancelledTask) {
                    sessionToInvalidate = session;
                } else {
                    // Invalidated when the cancelled task reports its completion.
                    sessionNeedingInvalidation_ = session;
                    // The stopped notification waits too, along with the session's invalidation
                    // when the cancelled task completes.
                    postponeStopNotification = true;
                }
            }
        }
        // The service is told that callbacks are still due only when the user's stop will trigger
        // the completion.
        callbacksPending = stopFetchingTriggersCompletionHandler_ && userStoppedFetching_;
    }
    if (cancelledTask) {
        if (resumeBlock) {
            auto download = std::static_pointer_cast<platform::URLSessionDownloadTask>(cancelledTask);
            auto group = callbackGroup_;
            // The group is entered for the asynchronous resume data, so a waiter does not return
            // before it is delivered.
            group->enter();
            std::shared_ptr<platform::DispatchQueue> queue = callbackQueue();
            download->cancelByProducingResumeData(
                [self = keepAlive, resumeBlock, queue, group](std::optional<Data> data) {
                    // The resume data is delivered even after a user stop, because
                    // afterUserStopped is true.
                    self->invokeOnCallbackQueue(queue, true, [resumeBlock, data] { resumeBlock(data); });
                    group->leave();
                });
        } else {
            cancelledTask->cancel();
        }
    }
    if (sessionToInvalidate) sessionToInvalidate->finishTasksAndInvalidate();
    if (!postponeStopNotification) sendStopNotificationIfNeeded();

    std::shared_ptr<FetcherAuthorizationProtocol> authorizer;
    {
        std::lock_guard lock(mutex_);
        authorizer = authorizer_;
        // The lock is taken again because an authorizer may have been set since the first look.
        if (authorizer && !request) request = request_;
    }
    if (authorizer && request) authorizer->stopAuthorizationForRequest(*request);
    if (shouldReleaseCallbacks) {
        releaseCallbacks();
        std::lock_guard lock(mutex_);
        authorizer_.reset();
    }
    // The service learns of the stop last, after the task, the session and the authorizer have
    // been dealt with.
    if (service) service->fetcherDidStop(keepAlive, callbacksPending);
}

void SessionFetcher::finishWithError(std::optional<Error> error, bool shouldRetry) {
    auto keepAlive = shared_from_this();
    removePersistedBackgroundSessionFromDefaults();
    int status = statusCode();
    std::optional<URL> destination = destinationFileURL();
    // For example, 204 with no error succeeds. 404, 304 or a negative status fails.
    bool succeeded = !error && status >= 0 && status <= 299;

    std::optional<Data> dataToHandOn;
    if (succeeded) {
        std::lock_guard lock(mutex_);
        // The body is written to the destination only when data was collected. A download task's
        // file is not handled here.
        if (downloadedData_ && destination) {
            // The body goes to the destination file; a write failure is the fetch's error, not a success.
            auto writeError = internal::writeDataAtomically(*downloadedData_, destination->path());
            if (writeError) {
                downloadFinishedError_ = writeError;
                error = writeError;
                succeeded = false;
            } else {
                downloadedData_.reset();
            }
        } else {
            // The body moves on to the completion; the fetcher keeps no copy of it.
            dataToHandOn = std::move(downloadedData_);
            downloadedData_.reset();
        }
    }
    // A retry keeps the callbacks and the fetcher's state. Only the stopped notification is sent,
    // and the timer begins the fetch again later.
    if (!succeeded && shouldRetry) {
        beginRetryTimer();
        sendStopNotificationIfNeeded();
        return;
    }
    if (!succeeded) {
        if (!error) {
            std::optional<Data> body;
            std::optional<platform::HTTPHeaders> headers;
            {
                std::lock_guard lock(mutex_);
                // An empty collected body falls back to the body the download task reported with
                // its error.
                body = (downloadedData_ && !downloadedData_->empty()) ? downloadedData_ : downloadTaskErrorData_;
                headers = responseHeadersUnsynchronized();
            }
            // The HTTP status becomes the error's code in the status domain. For example, 404 with
            // a body gives code 404 and user info holding the data and its content type.
            error = Error(std::string(kSessionFetcherStatusDomain), status,
                          errorUserInfoForData(body, headers).value_or(Dictionary{}));
        } else {
            ResumeDataBlock resumeBlock;
            {
                std::lock_guard lock(mutex_);
                resumeBlock = resumeDataBlock_;
                resumeDataBlock_ = nullptr;
            }
            if (resumeBlock) {
                // Resume data carried in the error's user info goes to the resume block, even if
                // the user has stopped.
                if (auto* value = error->userInfoValue(platform::kURLSessionDownloadTaskResumeData)) {
                    if (auto* resumeData = value->data()) {
                        Data copy = *resumeData;
                        invokeOnCallbackQueueAfterUserStopped(true, [resumeBlock, copy] { resumeBlock(copy); });
                    }
                }
            }
        }
        {
            std::lock_guard lock(mutex_);
            if (downloadedData_ && !downloadedData_->empty()) dataToHandOn = std::move(downloadedData_);
            downloadedData_.reset();
            // Only a fetch that retried at least once gets the elapsed time and the retry count
            // added to its error.
            if (retryCount_ > 0 && initialRequestDate_) {
                Dictionary info = error->userInfo();
                info[std::string(kSessionFetcherElapsedIntervalWithRetriesKey)] =
                    std::chrono::duration<double>(platform::now() - *initialRequestDate_).count();
                info[std::string(kSessionFetcherNumberOfRetriesDoneKey)] = static_cast<std::int64_t>(retryCount_);
                error = Error(error->domain(), error->code(), std::move(info));
            }
        }
    }
    sendStopNotificationIfNeeded();
    invokeFetchCallbacksOnCallbackQueue(std::move(dataToHandOn), std::move(error), true,
                                        shouldReleaseCallbacksUponCompletion());
    // The callbacks are not released here. Whether they go is left to the completion call just
    // above.
    stopFetchReleasingCallbacks(false);
}

bool SessionFetcher::isRequestForAuthorizedOriginUnsynchronized() const {
    if (!request_ || !request_->url() || !authorizedOrigin_) return false;
    return request_->url()->origin() == *authorizedOrigin_;
}

bool SessionFetcher::isForAuthorizedOriginUnsynchronized(const platform::URLProtectionSpace& space) const {
    if (!authorizedOrigin_) return false;
    std::string origin =
        space.protocol + "://" + platform::asciiLowercase(space.host) + ":" + std::to_string(space.port);
    return origin == *authorizedOrigin_;
}

std::optional<Dictionary>
SessionFetcher::errorUserInfoForData(const std::optional<Data>& data,
                                     const std::optional<platform::HTTPHeaders>& headers) const {
    // An empty or missing body gives no user info.
    if (!data || data->empty()) return std::nullopt;
    Dictionary info;
    info[std::string(kSessionFetcherStatusDataKey)] = *data;
    if (headers) {
        if (auto contentType = headers->get(internal::kContentTypeField))
            info[std::string(kSessionFetcherStatusDataContentTypeKey)] = *contentType;
    }
    return info;
}

void SessionFetcher::retryFetch() {
    // The callbacks are kept, because the retried fetch will complete through them.
    stopFetchReleasingCallbacks(false);
    std::shared_ptr<SessionFetcherServiceProtocol> service;
    {
        std::lock_guard lock(mutex_);
        // An identifier this fetcher made is dropped together with the configuration, so the retry
        // creates a fresh session.
        if (didCreateSessionIdentifier_) {
            if (sessionIdentifier_) internal::forgetSessionIdentifier(*sessionIdentifier_, this);
            sessionIdentifier_.reset();
            didCreateSessionIdentifier_ = false;
            configuration_.reset();
        }
        if (canShareSession_) session_.reset();
    }
    beginFetchForRetry();
}

// ---- Waiting ----

bool SessionFetcher::waitForBaseCompletionWithTimeout(double seconds) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    bool onMain = platform::isMainThread();
    while (true) {
        bool done;
        {
            std::lock_guard lock(mutex_);
            // Once the callback queue is not the main queue, onMain stays false for the rest of
            // the wait.
            bool queueIsMain = !callbackQueue_ || callbackQueue_->isMain();
            onMain = onMain && queueIsMain;
            // The fetch is done when no task is running, the completion handler has been released
            // and no retry is pending.
            done = (!sessionTask_ || taskCompleted_) && !completionHandler_ && !retryTimer_;
        }
        // On the main thread with a main-queue callback queue the group is only polled, because
        // blocking would stop its callbacks from running. Elsewhere the wait is up to 100 ms.
        if (done && callbackGroup_->wait(std::chrono::milliseconds(onMain ? 0 : 100))) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (platform::isMainThread()) {
            // Running the main loop briefly lets main-queue callbacks and timers fire while
            // waiting on the main thread.
            platform::MainLoop::runFor(std::chrono::milliseconds(1));
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

bool SessionFetcher::waitForCompletionWithTimeout(double seconds) {
    return waitForBaseCompletionWithTimeout(seconds);
}

}  // namespace brisko::fetcher
