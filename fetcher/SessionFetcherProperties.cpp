// The fetcher's properties: plain locked accessors, and the few with rules of their own.
#include <filesystem>

#include "fetcher/SessionFetcher.hpp"
#include "fetcher/internal/FetcherEnvironment.hpp"
#include "platform/base/Log.hpp"
#include "platform/base/Text.hpp"
#include "platform/storage/Bundle.hpp"

namespace brisko::fetcher {

using platform::Data;

// Properties that only read or store a value under the fetcher's lock.
#define BRISKO_FETCHER_LOCKED_PROPERTY(Type, getter, setter, field)                                                    \
    Type SessionFetcher::getter() const {                                                                              \
        std::lock_guard lock(mutex_);                                                                                  \
        return field;                                                                                                  \
    }                                                                                                                  \
    void SessionFetcher::setter(Type value) {                                                                          \
        std::lock_guard lock(mutex_);                                                                                  \
        field = std::move(value);                                                                                      \
    }

// Each line below expands to a getter that returns the field by value under mutex_, and a setter
// that moves the new value in under the same lock. None of these setters checks whether a fetch is
// in progress, unlike setRequest, setAuthorizer or setSessionDelegateQueue further down, which
// ignore changes while fetching.
BRISKO_FETCHER_LOCKED_PROPERTY(std::optional<Data>, bodyData, setBodyData, bodyData_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::optional<platform::URL>, bodyFileURL, setBodyFileURL, bodyFileURL_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::optional<SessionFetcher::BodyFileRange>, bodyFileRange, setBodyFileRange,
                               bodyFileRange_)
BRISKO_FETCHER_LOCKED_PROPERTY(bool, useUploadTask, setUseUploadTask, useUploadTask_)
BRISKO_FETCHER_LOCKED_PROPERTY(SessionFetcher::BodyStreamProvider, bodyStreamProvider, setBodyStreamProvider,
                               bodyStreamProvider_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::optional<Data>, downloadResumeData, setDownloadResumeData, downloadResumeData_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::optional<platform::URLSessionConfiguration>, configuration, setConfiguration,
                               configuration_)
BRISKO_FETCHER_LOCKED_PROPERTY(SessionFetcher::ConfigurationBlock, configurationBlock, setConfigurationBlock,
                               configurationBlock_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::shared_ptr<platform::URLSession>, session, setSession, session_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::shared_ptr<platform::URLSession>, sessionNeedingInvalidation,
                               setSessionNeedingInvalidation, sessionNeedingInvalidation_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::string, taskDescription, setTaskDescription, taskDescription_)
BRISKO_FETCHER_LOCKED_PROPERTY(float, taskPriority, setTaskPriority, taskPriority_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::shared_ptr<SessionFetcherServiceProtocol>, service, setService, service_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::optional<std::string>, serviceHost, setServiceHost, serviceHost_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::optional<platform::URLCredential>, credential, setCredential, credential_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::optional<platform::URLCredential>, proxyCredential, setProxyCredential,
                               proxyCredential_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::vector<std::string>, allowedInsecureSchemes, setAllowedInsecureSchemes,
                               allowedInsecureSchemes_)
BRISKO_FETCHER_LOCKED_PROPERTY(bool, allowLocalhostRequest, setAllowLocalhostRequest, allowLocalhostRequest_)
BRISKO_FETCHER_LOCKED_PROPERTY(bool, allowInvalidServerCertificates, setAllowInvalidServerCertificates,
                               allowInvalidServerCertificates_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::shared_ptr<SessionCookieStorage>, cookieStorage, setCookieStorage, cookieStorage_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::shared_ptr<UserAgentProvider>, userAgentProvider, setUserAgentProvider,
                               userAgentProvider_)
BRISKO_FETCHER_LOCKED_PROPERTY(SessionFetcher::CompletionHandler, completionHandler, setCompletionHandler,
                               completionHandler_)
BRISKO_FETCHER_LOCKED_PROPERTY(SessionFetcher::WillRedirectBlock, willRedirectBlock, setWillRedirectBlock,
                               willRedirectBlock_)
BRISKO_FETCHER_LOCKED_PROPERTY(SessionFetcher::DidReceiveResponseBlock, didReceiveResponseBlock,
                               setDidReceiveResponseBlock, didReceiveResponseBlock_)
BRISKO_FETCHER_LOCKED_PROPERTY(SessionFetcher::ChallengeBlock, challengeBlock, setChallengeBlock, challengeBlock_)
BRISKO_FETCHER_LOCKED_PROPERTY(SessionFetcher::SendProgressBlock, sendProgressBlock, setSendProgressBlock,
                               sendProgressBlock_)
BRISKO_FETCHER_LOCKED_PROPERTY(SessionFetcher::AccumulateDataBlock, accumulateDataBlock, setAccumulateDataBlock,
                               accumulateDataBlock_)
BRISKO_FETCHER_LOCKED_PROPERTY(SessionFetcher::ReceivedProgressBlock, receivedProgressBlock, setReceivedProgressBlock,
                               receivedProgressBlock_)
BRISKO_FETCHER_LOCKED_PROPERTY(SessionFetcher::DownloadProgressBlock, downloadProgressBlock, setDownloadProgressBlock,
                               downloadProgressBlock_)
BRISKO_FETCHER_LOCKED_PROPERTY(SessionFetcher::ResumeDataBlock, resumeDataBlock, setResumeDataBlock, resumeDataBlock_)
BRISKO_FETCHER_LOCKED_PROPERTY(SessionFetcher::WillCacheURLResponseBlock, willCacheURLResponseBlock,
                               setWillCacheURLResponseBlock, willCacheURLResponseBlock_)
BRISKO_FETCHER_LOCKED_PROPERTY(SessionFetcher::MetricsCollectionBlock, metricsCollectionBlock,
                               setMetricsCollectionBlock, metricsCollectionBlock_)
BRISKO_FETCHER_LOCKED_PROPERTY(SessionFetcher::TestBlock, testBlock, setTestBlock, testBlock_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::size_t, testBlockAccumulateDataChunkCount, setTestBlockAccumulateDataChunkCount,
                               testBlockAccumulateDataChunkCount_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::optional<platform::Value>, userData, setUserData, userData_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::string, comment, setComment, comment_)
BRISKO_FETCHER_LOCKED_PROPERTY(std::string, log, setLog, log_)

#undef BRISKO_FETCHER_LOCKED_PROPERTY

namespace {
// These two keys are looked up in the main bundle's information dictionary by
// appAllowsInsecureRequests: first the outer entry, then the flag inside it.
constexpr std::string_view kAppTransportSecurityKey = "NSAppTransportSecurity";
constexpr std::string_view kAllowsArbitraryLoadsKey = "NSAllowsArbitraryLoads";

// A function-local static is built on first use, so the test override's lock exists before any
// caller needs it, whatever the order of static initialisation.
std::mutex& insecureOverrideMutex() {
    static std::mutex m;
    return m;
}
// An empty optional means no test override is in force, so appAllowsInsecureRequests falls back to
// the value read from the information dictionary.
std::optional<bool>& insecureOverride() {
    static std::optional<bool> value;
    return value;
}
}  // namespace

std::shared_ptr<FetcherAuthorizationProtocol> SessionFetcher::authorizer() const {
    std::lock_guard lock(mutex_);
    return authorizer_;
}

// While a fetch is running (begun and not yet stopped), the new authorizer is dropped without
// notice, so the authorizer cannot change mid-fetch. Before begin, or after the fetch stops, it is
// stored.
void SessionFetcher::setAuthorizer(std::shared_ptr<FetcherAuthorizationProtocol> authorizer) {
    std::lock_guard lock(mutex_);
    if (isFetchingUnsynchronized()) return;
    authorizer_ = std::move(authorizer);
}

// The caller must already hold mutex_. The result is false before the first begin, true from begin
// until the fetch stops, and false again after that.
bool SessionFetcher::isFetchingUnsynchronized() const {
    return hasBegun_ && !hasStoppedFetching_;
}

bool SessionFetcher::isFetching() const {
    std::lock_guard lock(mutex_);
    return isFetchingUnsynchronized();
}

bool SessionFetcher::userStoppedFetching() const {
    std::lock_guard lock(mutex_);
    return userStoppedFetching_;
}

std::optional<platform::URLRequest> SessionFetcher::request() const {
    std::lock_guard lock(mutex_);
    return request_;
}

// Ignored while fetching, like setAuthorizer. updateMutableRequest is the variant that replaces
// the request even during a fetch.
void SessionFetcher::setRequest(std::optional<platform::URLRequest> request) {
    std::lock_guard lock(mutex_);
    if (isFetchingUnsynchronized()) return;
    request_ = std::move(request);
}

// Has no effect while fetching or when no request is set. Otherwise the value, including nullopt,
// is passed straight to the request's setValue for the named header field.
void SessionFetcher::setRequestValue(std::optional<std::string> value, std::string_view field) {
    std::lock_guard lock(mutex_);
    if (isFetchingUnsynchronized() || !request_) return;
    request_->setValue(value, field);
}

// Replaces the request whether or not a fetch is running. This differs from setRequest, which
// refuses during a fetch.
void SessionFetcher::updateMutableRequest(std::optional<platform::URLRequest> request) {
    std::lock_guard lock(mutex_);
    request_ = std::move(request);
}

// Sets the header even during a fetch, and does nothing when there is no request.
void SessionFetcher::updateRequestValue(std::optional<std::string> value, std::string_view field) {
    std::lock_guard lock(mutex_);
    if (request_) request_->setValue(value, field);
}

// The caller must hold mutex_. A live task's own response takes precedence, and response_ (stored
// by setResponse) is used only when there is no task or the task has no response yet.
SessionFetcher::ResponsePtr SessionFetcher::responseUnsynchronized() const {
    if (sessionTask_) {
        if (auto r = sessionTask_->response()) return r;
    }
    return response_;
}

SessionFetcher::ResponsePtr SessionFetcher::response() const {
    std::lock_guard lock(mutex_);
    return responseUnsynchronized();
}

// The stored value is only a fallback: responseUnsynchronized returns the current task's response
// whenever that task has one.
void SessionFetcher::setResponse(ResponsePtr response) {
    std::lock_guard lock(mutex_);
    response_ = std::move(response);
}

// With no response at all the status is 0, so callers comparing against codes such as 503 or 401
// simply see no match.
int SessionFetcher::statusCodeUnsynchronized() const {
    auto r = responseUnsynchronized();
    return r ? r->statusCode() : 0;
}

int SessionFetcher::statusCode() const {
    std::lock_guard lock(mutex_);
    return statusCodeUnsynchronized();
}

// nullopt means there is no response at all, which differs from a response that has an empty
// header set.
std::optional<platform::HTTPHeaders> SessionFetcher::responseHeadersUnsynchronized() const {
    auto r = responseUnsynchronized();
    if (!r) return std::nullopt;
    return r->allHeaderFields();
}

std::optional<platform::HTTPHeaders> SessionFetcher::responseHeaders() const {
    std::lock_guard lock(mutex_);
    return responseHeadersUnsynchronized();
}

// Checks in a fixed order: an explicit bodyLength_ (-1 means unset), then the size of in-memory
// body data, then the file range length, then the file's size on disk. For example, with 10 bytes
// of bodyData_ and a body file both set, the result is 10. It returns -1 when none of these
// applies or the file size cannot be read.
std::int64_t SessionFetcher::bodyLength() const {
    std::lock_guard lock(mutex_);
    if (bodyLength_ != -1) return bodyLength_;
    if (bodyData_) return static_cast<std::int64_t>(bodyData_->size());
    // When a range is given, its length wins over the file's actual size, and the file is not
    // touched.
    if (bodyFileURL_ && bodyFileRange_) return bodyFileRange_->length;
    if (bodyFileURL_) {
        std::error_code ec;
        // The error_code overload makes a missing or unreadable file return -1 here instead of
        // throwing.
        auto size = std::filesystem::file_size(bodyFileURL_->path(), ec);
        if (!ec) return static_cast<std::int64_t>(size);
    }
    return -1;
}

std::optional<platform::URL> SessionFetcher::destinationFileURL() const {
    std::lock_guard lock(mutex_);
    return destinationFileURL_;
}

// Once a session identifier exists, changing the URL logs an error but the new value is still
// stored. Setting the same URL again logs nothing.
void SessionFetcher::setDestinationFileURL(std::optional<platform::URL> url) {
    std::lock_guard lock(mutex_);
    if (sessionIdentifier_ && destinationFileURL_ != url) {
        // An absent URL prints as "(null)" so the log line always names both the old and the new
        // value.
        auto text = [](const std::optional<platform::URL>& u) { return u ? u->description() : std::string("(null)"); };
        platform::log(
            platform::LogLevel::error, "fetcher",
            platform::format("%@: Destination File URL changed from (%@) to (%@) after session identifier has "
                             "been created.",
                             {description(), text(destinationFileURL_), text(url)}));
    }
    destinationFileURL_ = std::move(url);
}

std::optional<Data> SessionFetcher::downloadedData() const {
    std::lock_guard lock(mutex_);
    return downloadedData_;
}

void SessionFetcher::setDownloadedData(std::optional<Data> data) {
    std::lock_guard lock(mutex_);
    downloadedData_ = std::move(data);
}

std::int64_t SessionFetcher::downloadedLength() const {
    std::lock_guard lock(mutex_);
    return downloadedLength_;
}

std::shared_ptr<platform::DispatchQueue> SessionFetcher::callbackQueue() const {
    std::lock_guard lock(mutex_);
    return callbackQueue_;
}

// A null queue resets to the main queue, so after a call to this setter the callback queue is
// never null.
void SessionFetcher::setCallbackQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    std::lock_guard lock(mutex_);
    callbackQueue_ = queue ? std::move(queue) : platform::DispatchQueue::main();
}

std::shared_ptr<platform::DispatchQueue> SessionFetcher::sessionDelegateQueue() const {
    std::lock_guard lock(mutex_);
    return delegateQueue_;
}

// Ignored while fetching. As with the callback queue, a null queue is replaced by the main queue.
void SessionFetcher::setSessionDelegateQueue(std::shared_ptr<platform::DispatchQueue> queue) {
    std::lock_guard lock(mutex_);
    if (isFetchingUnsynchronized()) return;
    delegateQueue_ = queue ? std::move(queue) : platform::DispatchQueue::main();
}

std::shared_ptr<platform::URLSessionTask> SessionFetcher::sessionTask() const {
    std::lock_guard lock(mutex_);
    return sessionTask_;
}

// Setting the same task again does nothing. A new task fills in request_ from its original request
// only when no request is set yet, so an existing request is never overwritten here.
void SessionFetcher::setSessionTask(std::shared_ptr<platform::URLSessionTask> task) {
    std::lock_guard lock(mutex_);
    if (task == sessionTask_) return;
    sessionTask_ = std::move(task);
    if (sessionTask_ && !request_) request_ = sessionTask_->originalRequest();
}

bool SessionFetcher::canShareSession() const {
    std::lock_guard lock(mutex_);
    return canShareSession_;
}

bool SessionFetcher::stopFetchingTriggersCompletionHandler() const {
    std::lock_guard lock(mutex_);
    return stopFetchingTriggersCompletionHandler_;
}

// Only accepted before the fetch has ever begun. Unlike setAuthorizer, it stays locked even after
// the fetch stops, because hasBegun_ is checked instead of isFetchingUnsynchronized.
void SessionFetcher::setStopFetchingTriggersCompletionHandler(bool value) {
    std::lock_guard lock(mutex_);
    if (hasBegun_) return;
    stopFetchingTriggersCompletionHandler_ = value;
}

std::optional<platform::Dictionary> SessionFetcher::properties() const {
    std::lock_guard lock(mutex_);
    return properties_;
}

void SessionFetcher::setProperties(std::optional<platform::Dictionary> properties) {
    std::lock_guard lock(mutex_);
    properties_ = std::move(properties);
}

// A nullopt value erases the key, and does not create the dictionary just to erase from it. Any
// other value creates the dictionary on demand and overwrites an existing entry.
void SessionFetcher::setProperty(std::string_view key, std::optional<platform::Value> value) {
    std::lock_guard lock(mutex_);
    if (!value) {
        if (properties_) properties_->erase(std::string(key));
        return;
    }
    if (!properties_) properties_ = platform::Dictionary{};
    (*properties_)[std::string(key)] = std::move(*value);
}

// A missing dictionary and a missing key both return nullopt, so callers cannot tell the two
// apart.
std::optional<platform::Value> SessionFetcher::propertyForKey(std::string_view key) const {
    std::lock_guard lock(mutex_);
    if (!properties_) return std::nullopt;
    auto it = properties_->find(key);
    if (it == properties_->end()) return std::nullopt;
    return it->second;
}

// Keys from the argument overwrite existing entries, and keys not in the argument are kept. Even
// an empty argument creates an empty dictionary when none existed.
void SessionFetcher::addPropertiesFromDictionary(const platform::Dictionary& dictionary) {
    std::lock_guard lock(mutex_);
    if (!properties_) properties_ = platform::Dictionary{};
    for (const auto& [key, value] : dictionary) (*properties_)[key] = value;
}

std::optional<platform::Date> SessionFetcher::initialBeginFetchDate() const {
    std::lock_guard lock(mutex_);
    return initialBeginFetchDate_;
}

std::optional<platform::Date> SessionFetcher::initialRequestDate() const {
    std::lock_guard lock(mutex_);
    return initialRequestDate_;
}

// A test override, when set, wins on every call. Otherwise the value from the information
// dictionary is computed once and cached for the life of the process.
bool SessionFetcher::appAllowsInsecureRequests() {
    {
        // The override lock is released before the cached value is read, so the
        // information-dictionary lookup never runs under this mutex.
        std::lock_guard lock(insecureOverrideMutex());
        if (insecureOverride()) return *insecureOverride();
    }
    // What the information property list says; the fetcher's scheme rules apply either way (see begin).
    static const bool fromInfo = [] {
        // A missing bundle, a missing or non-dictionary transport-security entry, or a missing
        // flag all count as allowed. If the flag is present, a boolean is used directly; otherwise
        // an integer is tested against 0 (1 gives true). Any other kind of value falls back to 0
        // and gives false.
        auto bundle = platform::Bundle::main();
        const auto* ats = bundle ? bundle->objectForInfoDictionaryKey(kAppTransportSecurityKey) : nullptr;
        const auto* dict = ats ? ats->dictionary() : nullptr;
        if (!dict) return true;
        auto it = dict->find(kAllowsArbitraryLoadsKey);
        if (it == dict->end()) return true;
        return it->second.boolean().value_or(it->second.integer().value_or(0) != 0);
    }();
    return fromInfo;
}

// Passing nullopt clears the override, so later calls return the cached information-dictionary
// value again; that cached value is not re-read.
void SessionFetcher::setAppAllowsInsecureRequestsForTesting(std::optional<bool> value) {
    std::lock_guard lock(insecureOverrideMutex());
    insecureOverride() = value;
}

// One storage object is created on the first call and the same pointer is returned to every caller
// for the rest of the process.
std::shared_ptr<SessionCookieStorage> SessionFetcher::staticCookieStorage() {
    static const auto storage = std::make_shared<SessionCookieStorage>();
    return storage;
}

}  // namespace brisko::fetcher
