// Authorization responses parsed from redirects.
#include "oauth/AuthorizationResponse.hpp"

#include "oauth/ErrorUtilities.hpp"
#include "oauth/TokenUtilities.hpp"
#include "oauth/internal/Archive.hpp"
#include "oauth/internal/Describe.hpp"
#include "platform/base/Text.hpp"

namespace brisko::oauth {

// Each entry links a parameter name of the response to an archive key and a member. expires_in
// does not land as given: dateSinceNowConversion turns it into accessTokenExpirationDate_.
const FieldMap<AuthorizationResponse>& AuthorizationResponse::fieldMap() {
    using R = AuthorizationResponse;
    // A function-local static: it is built once, on first use, and C++ makes that first
    // initialization thread-safe.
    static const FieldMap<R> map{
        {"code", {"authorizationCode", &R::authorizationCode_}},
        {"state", {"state", &R::state_}},
        {"access_token", {"accessToken", &R::accessToken_}},
        {"expires_in",
         {"accessTokenExpirationDate", &R::accessTokenExpirationDate_,
          &FieldMappingConversions::dateSinceNowConversion}},
        {"token_type", {"tokenType", &R::tokenType_}},
        {"id_token", {"idToken", &R::idToken_}},
        {"scope", {"scope", &R::scope_}},
    };
    return map;
}

std::shared_ptr<const AuthorizationResponse> AuthorizationResponse::make(AuthorizationRequestPtr request,
                                                                         const Dictionary& parameters) {
    auto response = std::make_shared<AuthorizationResponse>();
    response->request_ = std::move(request);
    // remainingParametersWithMap fills the mapped members of the new response, and what it returns
    // becomes additionalParameters_. Nothing here checks the state against the request's.
    response->additionalParameters_ = remainingParametersWithMap(fieldMap(), parameters, *response);
    return response;
}

TokenRequestPtr AuthorizationResponse::tokenExchangeRequest() const {
    // The same as the longer form with no extra parameters or headers.
    return tokenExchangeRequestWithAdditionalParameters({}, {});
}

TokenRequestPtr
AuthorizationResponse::tokenExchangeRequestWithAdditionalParameters(const StringMap& additionalParameters,
                                                                    const StringMap& additionalHeaders) const {
    // Checked before request_ is read. The exchange request takes the code with the request's
    // redirect URL, client ID, secret and code verifier, so the server can match the verifier
    // against the challenge sent earlier.
    if (!authorizationCode_) {
        ErrorUtilities::raiseException(
            "Attempted to create a token exchange request from an authorization response with no authorization "
            "code.");
    }
    return TokenRequest::make(request_->configuration(), std::string(kGrantTypeAuthorizationCode), authorizationCode_,
                              request_->redirectURL(), request_->clientID(), request_->clientSecret(),
                              std::optional<std::string>(), std::nullopt, request_->codeVerifier(),
                              additionalParameters, additionalHeaders);
}

std::string AuthorizationResponse::description() const {
    // The code, access token and ID token are redacted. The state is shown in full, unlike in the
    // request's description.
    return platform::format(
        "<OACAuthorizationResponse: %@, authorizationCode: %@, state: \"%@\", accessToken: \"%@\", "
        "accessTokenExpirationDate: %@, tokenType: %@, idToken: \"%@\", scope: \"%@\", additionalParameters: %@, "
        "request: %@>",
        {detail::pointerText(this), detail::orNull(TokenUtilities::redact(authorizationCode_)), detail::orNull(state_),
         detail::orNull(TokenUtilities::redact(accessToken_)), detail::orNull(accessTokenExpirationDate_),
         detail::orNull(tokenType_), detail::orNull(TokenUtilities::redact(idToken_)), detail::orNull(scope_),
         Value(additionalParameters_).description(), detail::orNull(request_)});
}

void AuthorizationResponse::encodeWithCoder(platform::KeyedArchiver& coder) const {
    // The request is archived inside the response, and initWithCoder refuses a response without
    // it.
    detail::encodeRecord(coder, request_, "request");
    oauth::encodeWithCoder(coder, fieldMap(), *this);
    coder.encodeObject(Value(additionalParameters_), "additionalParameters");
}

std::shared_ptr<AuthorizationResponse> AuthorizationResponse::initWithCoder(platform::KeyedUnarchiver& coder) {
    auto response = std::make_shared<AuthorizationResponse>();
    response->request_ = detail::decodeRecord<AuthorizationRequest>(coder, "request");
    // Without its request the response decodes to nothing, since the token exchange reads the
    // configuration, client and verifier from it.
    if (!response->request_) return nullptr;
    oauth::decodeWithCoder(coder, fieldMap(), *response);
    response->additionalParameters_ = detail::decodeJSONDictionary(coder, "additionalParameters");
    return response;
}

}  // namespace brisko::oauth
