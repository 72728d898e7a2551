// Token endpoint requests and their HTTP form.
#include "oauth/TokenRequest.hpp"

#include "oauth/ErrorUtilities.hpp"
#include "oauth/ScopeUtilities.hpp"
#include "oauth/TokenUtilities.hpp"
#include "oauth/internal/Archive.hpp"
#include "oauth/internal/Describe.hpp"
#include "oauth/internal/FormEncoding.hpp"
#include "platform/storage/Crypto.hpp"

namespace brisko::oauth {
namespace {

// This is the Content-Type header that URLRequest() sets for the form body.
constexpr std::string_view kFormContentType = "application/x-www-form-urlencoded; charset=UTF-8";

// Hands each of the form's fields to `add(name, value, secret)`, in the order the form adds them.
template <class Add> void addFormFields(const TokenRequest& r, Add&& add) {
    // grant_type is always handed over. Each other field appears only when its member holds a
    // value.
    add("grant_type", r.grantType(), false);
    if (r.scope()) add("scope", *r.scope(), false);
    if (r.redirectURL()) add("redirect_uri", r.redirectURL()->absoluteString(), false);
    // The refresh token, code and verifier carry secret=true, which is how formBody knows to
    // redact them for description().
    if (r.refreshToken()) add("refresh_token", *r.refreshToken(), true);
    if (r.authorizationCode()) add("code", *r.authorizationCode(), true);
    if (r.codeVerifier()) add("code_verifier", *r.codeVerifier(), true);
    // Extra parameters are handed over after the built-in fields and are never marked secret, so
    // description() shows them unredacted.
    for (const auto& [name, value] : r.additionalParameters()) add(name, value, false);
    // Without a secret the client is named in the body (no Basic header).
    if (!r.clientSecret()) add("client_id", r.clientID(), false);
}

// With redacted=false this is tokenRequestBody(). With redacted=true it is the body that
// description() prints.
URLQueryComponent formBody(const TokenRequest& r, bool redacted) {
    URLQueryComponent query;
    addFormFields(r, [&](std::string_view name, std::string_view value, bool secret) {
        // For example, a refresh token "abcdefghijk" (11 units) enters the redacted body as
        // "abcdef...[redacted]", and a 5-character code becomes "[redacted]".
        if (secret && redacted) {
            query.addParameter(name, TokenUtilities::redact(value));
        } else {
            query.addParameter(name, value);
        }
    });
    return query;
}

// The form's bytes, as tokenRequestBody().URLEncodedParameters() spells them, encoded from the request's own
// texts: no copy of them, and no text to copy into bytes after.
platform::Data formData(const TokenRequest& r) {
    // There are at most seven fixed fields (grant_type, scope, redirect_uri, refresh_token, code,
    // code_verifier, client_id), so reserving 8 plus the extra parameters means the vector never
    // regrows.
    std::vector<std::pair<std::string_view, std::string_view>> fields;
    fields.reserve(8 + r.additionalParameters().size());
    // Each field is inserted by name, so the bytes follow name order and not the order
    // addFormFields hands fields over in.
    addFormFields(r, [&](std::string_view name, std::string_view value, bool) {
        detail::insertInNameOrder(fields, name, value);
    });
    return detail::joinEncoded<platform::Data>(fields, detail::formAllowedCharacters());
}

}  // namespace

std::shared_ptr<const TokenRequest>
TokenRequest::make(ServiceConfigurationPtr configuration, std::string grantType,
                   std::optional<std::string> authorizationCode, std::optional<URL> redirectURL, std::string clientID,
                   std::optional<std::string> clientSecret, std::optional<std::string> scope,
                   std::optional<std::string> refreshToken, std::optional<std::string> codeVerifier,
                   StringMap additionalParameters, StringMap additionalHeaders) {
    // A null configuration is an assertion failure, because tokenRequestURL() dereferences it.
    if (!configuration) ErrorUtilities::assertionFailure("A token request needs a service configuration.");
    // Only "authorization_code" requires a redirect URL. No grant type is checked for the presence
    // of a code, refresh token or verifier.
    if (grantType == kGrantTypeAuthorizationCode && !redirectURL) {
        ErrorUtilities::raiseException(
            "A OACTokenRequest was created with a grant_type that requires a redirectURL, but a null redirectURL "
            "was given");
    }
    // The public default constructor exists for this make_shared call and for initWithCoder.
    auto request = std::make_shared<TokenRequest>();
    request->configuration_ = std::move(configuration);
    request->grantType_ = std::move(grantType);
    request->authorizationCode_ = std::move(authorizationCode);
    request->redirectURL_ = std::move(redirectURL);
    request->clientID_ = std::move(clientID);
    request->clientSecret_ = std::move(clientSecret);
    request->scope_ = std::move(scope);
    request->refreshToken_ = std::move(refreshToken);
    request->codeVerifier_ = std::move(codeVerifier);
    request->additionalParameters_ = std::move(additionalParameters);
    request->additionalHeaders_ = std::move(additionalHeaders);
    return request;
}

std::shared_ptr<const TokenRequest>
TokenRequest::make(ServiceConfigurationPtr configuration, std::string grantType,
                   std::optional<std::string> authorizationCode, std::optional<URL> redirectURL, std::string clientID,
                   std::optional<std::string> clientSecret, const std::vector<std::string>& scopes,
                   std::optional<std::string> refreshToken, std::optional<std::string> codeVerifier,
                   StringMap additionalParameters, StringMap additionalHeaders) {
    // An empty list leaves the scope absent, so no "scope" field is sent, rather than an empty
    // one. A non-empty list goes through scopesWithArray, which fails on an empty scope or a
    // disallowed character.
    std::optional<std::string> scope;
    if (!scopes.empty()) scope = ScopeUtilities::scopesWithArray(scopes);
    return make(std::move(configuration), std::move(grantType), std::move(authorizationCode), std::move(redirectURL),
                std::move(clientID), std::move(clientSecret), std::move(scope), std::move(refreshToken),
                std::move(codeVerifier), std::move(additionalParameters), std::move(additionalHeaders));
}

// configuration_ is non-null for requests built by make or initWithCoder, since both refuse a
// missing configuration.
const URL& TokenRequest::tokenRequestURL() const {
    return configuration_->tokenEndpoint();
}

URLQueryComponent TokenRequest::tokenRequestBody() const {
    return formBody(*this, false);
}

// The body is built by formData, whose bytes match tokenRequestBody().URLEncodedParameters()
// without making that intermediate text.
platform::URLRequest TokenRequest::URLRequest() const {
    platform::URLRequest request(tokenRequestURL());
    request.setHTTPMethod("POST");
    request.setValue(kFormContentType, "Content-Type");
    request.setHTTPBody(formData(*this));
    if (clientSecret_) {
        // The ID and secret are form-encoded before joining. For example, ID "a b" and secret
        // "x:y" become "a+b:x%3Ay", and that text is base64-encoded after "Basic ".
        std::string credentials =
            TokenUtilities::formUrlEncode(clientID_) + ":" + TokenUtilities::formUrlEncode(*clientSecret_);
        request.setValue("Basic " + platform::crypto::base64Encode(credentials), "Authorization");
    }
    // Additional headers are set last, after Content-Type and Authorization.
    for (const auto& [name, value] : additionalHeaders_) request.setValue(value, name);
    return request;
}

// Only the body is redacted. The token endpoint URL is printed as it is.
std::string TokenRequest::description() const {
    return "<OACTokenRequest: " + detail::pointerText(this) + ", request: <URL: " + tokenRequestURL().absoluteString() +
           ", HTTPBody: " + formBody(*this, true).URLEncodedParameters() + ">>";
}

// Unlike description(), nothing is redacted here: the code, secret, refresh token and verifier are
// archived as they are.
void TokenRequest::encodeWithCoder(platform::KeyedArchiver& coder) const {
    detail::encodeRecord(coder, configuration_, "configuration");
    coder.encodeObject(Value(grantType_), "grant_type");
    detail::encodeText(coder, authorizationCode_, "code");
    coder.encodeObject(Value(clientID_), "client_id");
    detail::encodeText(coder, clientSecret_, "client_secret");
    detail::encodeURL(coder, redirectURL_, "redirect_uri");
    detail::encodeText(coder, scope_, "scope");
    detail::encodeText(coder, refreshToken_, "refresh_token");
    detail::encodeText(coder, codeVerifier_, "code_verifier");
    detail::encodeStringMap(coder, additionalParameters_, "additionalParameters");
    detail::encodeStringMap(coder, additionalHeaders_, "additionalHeaders");
}

// The configuration, grant type and client ID are required, and any of them missing gives nullptr.
// make's redirect-URL check is not repeated here.
std::shared_ptr<TokenRequest> TokenRequest::initWithCoder(platform::KeyedUnarchiver& coder) {
    auto request = std::make_shared<TokenRequest>();
    request->configuration_ = detail::decodeRecord<ServiceConfiguration>(coder, "configuration");
    auto grantType = detail::decodeText(coder, "grant_type");
    auto clientID = detail::decodeText(coder, "client_id");
    if (!request->configuration_ || !grantType || !clientID) return nullptr;
    request->grantType_ = std::move(*grantType);
    request->clientID_ = std::move(*clientID);
    request->authorizationCode_ = detail::decodeText(coder, "code");
    request->clientSecret_ = detail::decodeText(coder, "client_secret");
    request->redirectURL_ = detail::decodeURL(coder, "redirect_uri");
    request->scope_ = detail::decodeText(coder, "scope");
    request->refreshToken_ = detail::decodeText(coder, "refresh_token");
    request->codeVerifier_ = detail::decodeText(coder, "code_verifier");
    request->additionalParameters_ = detail::decodeStringMap(coder, "additionalParameters");
    request->additionalHeaders_ = detail::decodeStringMap(coder, "additionalHeaders");
    return request;
}

}  // namespace brisko::oauth
