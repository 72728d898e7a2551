// What the service makes of the replies of the token, discovery and registration endpoints: the
// response, or the error its caller gets. Each takes the reply as the URL session completed it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "oauth/AuthorizationResponse.hpp"
#include "oauth/OAuthTypes.hpp"
#include "oauth/RegistrationRequest.hpp"
#include "oauth/RegistrationResponse.hpp"
#include "oauth/ServiceConfiguration.hpp"
#include "oauth/TokenRequest.hpp"
#include "oauth/TokenResponse.hpp"
#include "platform/net/URLResponse.hpp"

namespace brisko::oauth::detail {

// A token reply: the response, with its ID token checked against the request (and, for a code
// exchange, the nonce of the authorization request), or the error.
std::pair<TokenResponsePtr, OptionalError> tokenResult(const TokenRequestPtr& request,
                                                       const AuthorizationResponsePtr& authorizationResponse,
                                                       const std::optional<Data>& data,
                                                       const std::shared_ptr<const platform::HTTPURLResponse>& http,
                                                       const OptionalError& transportError);

// A discovery document: the configuration it describes, when the document is complete and can be
// trusted (issued by one of the expected issuers, when any), or the error.
std::pair<ServiceConfigurationPtr, OptionalError>
discoveryResult(const URL& discoveryURL, const std::vector<std::string>& expectedIssuers,
                const std::optional<Data>& data, const std::shared_ptr<const platform::HTTPURLResponse>& http,
                const OptionalError& transportError);

// A registration reply: the response or the error.
std::pair<RegistrationResponsePtr, OptionalError>
registrationResult(const RegistrationRequestPtr& request, const URL& endpoint, const std::optional<Data>& data,
                   const std::shared_ptr<const platform::HTTPURLResponse>& http, const OptionalError& transportError);

}  // namespace brisko::oauth::detail
