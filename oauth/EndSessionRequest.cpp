// End-session (logout) requests and their URL.
#include "oauth/EndSessionRequest.hpp"

#include "oauth/ErrorUtilities.hpp"
#include "oauth/TokenUtilities.hpp"
#include "oauth/URLQueryComponent.hpp"
#include "oauth/internal/Archive.hpp"
#include "oauth/internal/Describe.hpp"

namespace brisko::oauth {
namespace {

// Number of random bytes requested from TokenUtilities::randomURLSafeStringWithSize for a
// generated state; the length of the resulting text depends on that encoding.
constexpr std::size_t kStateSizeBytes = 32;

// Additional parameters go into the query first, and id_token_hint, post_logout_redirect_uri and
// state are added after them. With forDescription set, the hint and the state pass through
// TokenUtilities::redact, so description() does not print them as given.
URL buildURL(const EndSessionRequest& r, bool forDescription) {
    URLQueryComponent query;
    query.addParameters(r.additionalParameters());
    auto secret = [&](const std::optional<std::string>& v) { return forDescription ? TokenUtilities::redact(v) : v; };
    if (auto hint = secret(r.idTokenHint())) query.addParameter("id_token_hint", *hint);
    if (r.postLogoutRedirectURL())
        query.addParameter("post_logout_redirect_uri", r.postLogoutRedirectURL()->absoluteString());
    if (auto state = secret(r.state())) query.addParameter("state", *state);
    // assertionFailure is [[noreturn]] and throws platform::ProgrammingException, so the
    // dereferences below run only when an endpoint is present.
    const auto& endpoint = r.configuration()->endSessionEndpoint();
    if (!endpoint) ErrorUtilities::assertionFailure("The service configuration is missing an end_session_endpoint.");
    auto url = query.URLByAddingQueryToURL(*endpoint);
    // When URLByAddingQueryToURL answers no URL, the bare endpoint is returned, so every call
    // yields some URL.
    return url ? *url : *endpoint;
}

}  // namespace

// The only precondition is a configuration; a null one throws through assertionFailure. An absent
// hint, redirect URL or state adds no query parameter for it.
std::shared_ptr<const EndSessionRequest> EndSessionRequest::make(ServiceConfigurationPtr configuration,
                                                                 std::optional<std::string> idTokenHint,
                                                                 std::optional<URL> postLogoutRedirectURL,
                                                                 std::optional<std::string> state,
                                                                 StringMap additionalParameters) {
    if (!configuration) ErrorUtilities::assertionFailure("An end-session request needs a service configuration.");
    // std::make_shared needs the public default constructor, which the header reserves for make
    // and decoding.
    auto request = std::make_shared<EndSessionRequest>();
    request->configuration_ = std::move(configuration);
    request->idTokenHint_ = std::move(idTokenHint);
    request->postLogoutRedirectURL_ = std::move(postLogoutRedirectURL);
    request->state_ = std::move(state);
    request->additionalParameters_ = std::move(additionalParameters);
    return request;
}

// The state comes from generateState(). Each call makes a fresh value, so two requests built this
// way carry different states unless the random source repeats.
std::shared_ptr<const EndSessionRequest> EndSessionRequest::make(ServiceConfigurationPtr configuration,
                                                                 std::optional<std::string> idTokenHint,
                                                                 std::optional<URL> postLogoutRedirectURL,
                                                                 StringMap additionalParameters) {
    auto state = generateState();
    // A failed random source is a runtime error, not a programming error, so it surfaces as
    // platform::ErrorException with the general-domain code -16 rather than an assertion.
    if (!state) {
        throw platform::ErrorException(ErrorUtilities::errorWithCode(
            ErrorCode::randomSourceError, std::nullopt, std::string("The system's secure random source failed.")));
    }
    return make(std::move(configuration), std::move(idTokenHint), std::move(postLogoutRedirectURL), std::move(state),
                std::move(additionalParameters));
}

std::optional<std::string> EndSessionRequest::generateState() {
    return TokenUtilities::randomURLSafeStringWithSize(kStateSizeBytes);
}

// Throws through assertionFailure when the configuration has no end-session endpoint.
URL EndSessionRequest::endSessionRequestURL() const {
    return buildURL(*this, false);
}

// For a redirect URL such as "myapp:/logout" this answers "myapp". Without a redirect URL it
// answers nullopt.
std::optional<std::string> EndSessionRequest::redirectScheme() const {
    if (!postLogoutRedirectURL_) return std::nullopt;
    return postLogoutRedirectURL_->scheme();
}

std::string EndSessionRequest::description() const {
    // The endpoint is checked first because buildURL would otherwise throw. A request without an
    // endpoint is described as "(null)" instead.
    std::string url = configuration_->endSessionEndpoint() ? buildURL(*this, true).absoluteString() : "(null)";
    return "<OACEndSessionRequest: " + detail::pointerText(this) + ", request: " + url + ">";
}

// The keys must match those read in initWithCoder. The two hint and state keys reuse the
// query-parameter names.
void EndSessionRequest::encodeWithCoder(platform::KeyedArchiver& coder) const {
    detail::encodeRecord(coder, configuration_, "configuration");
    detail::encodeText(coder, idTokenHint_, "id_token_hint");
    detail::encodeURL(coder, postLogoutRedirectURL_, "post_logout_redirect_uri");
    detail::encodeText(coder, state_, "state");
    detail::encodeStringMap(coder, additionalParameters_, "additionalParameters");
}

std::shared_ptr<EndSessionRequest> EndSessionRequest::initWithCoder(platform::KeyedUnarchiver& coder) {
    auto request = std::make_shared<EndSessionRequest>();
    request->configuration_ = detail::decodeRecord<ServiceConfiguration>(coder, "configuration");
    // A record without a decodable configuration yields nullptr, keeping the rule that every
    // request has a configuration. Every other field may decode as absent.
    if (!request->configuration_) return nullptr;
    request->idTokenHint_ = detail::decodeText(coder, "id_token_hint");
    request->postLogoutRedirectURL_ = detail::decodeURL(coder, "post_logout_redirect_uri");
    request->state_ = detail::decodeText(coder, "state");
    request->additionalParameters_ = detail::decodeStringMap(coder, "additionalParameters");
    return request;
}

}  // namespace brisko::oauth
