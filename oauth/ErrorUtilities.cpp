// The OAuth client's error factory.
#include "oauth/ErrorUtilities.hpp"

#include <array>
#include <utility>

#include "platform/base/Text.hpp"

namespace brisko::oauth {
namespace {

// Appended to the fallback description in OAuthErrorWithDomain.
constexpr std::string_view kOAuthErrorDocumentation = "https://datatracker.ietf.org/doc/html/rfc6749#section-5.2";

// Server "error" texts paired with their codes and searched linearly by OAuthErrorCodeFromString.
// The array's declared size must equal the number of pairs listed.
constexpr std::array<std::pair<std::string_view, std::int64_t>, 10> kOAuthErrorCodes{{
    {"invalid_request", OAuthErrorCode::invalidRequest},
    {"unauthorized_client", OAuthErrorCode::unauthorizedClient},
    {"access_denied", OAuthErrorCode::accessDenied},
    {"unsupported_response_type", OAuthErrorCode::unsupportedResponseType},
    {"invalid_scope", OAuthErrorCode::invalidScope},
    {"server_error", OAuthErrorCode::serverError},
    {"temporarily_unavailable", OAuthErrorCode::temporarilyUnavailable},
    {"invalid_client", OAuthErrorCode::invalidClient},
    {"invalid_grant", OAuthErrorCode::invalidGrant},
    {"unsupported_grant_type", OAuthErrorCode::unsupportedGrantType},
}};

// A member as text: texts as they are, other values by their description.
std::string textOf(const Value& value) {
    if (const auto* s = value.string()) return *s;
    return value.description();
}

}  // namespace

Error ErrorUtilities::errorWithCode(std::int64_t code, const std::optional<Error>& underlyingError,
                                    const std::optional<std::string>& description) {
    Dictionary userInfo;
    // The underlying error is wrapped as a Value so it can sit in the user-info dictionary beside
    // texts.
    if (underlyingError) userInfo.emplace(platform::kUnderlyingErrorKey, Value(*underlyingError));
    if (description) userInfo.emplace(platform::kLocalizedDescriptionKey, *description);
    return Error(std::string(kGeneralErrorDomain), code, std::move(userInfo));
}

// Only these three domains get OAuth error codes. Any other domain, including kGeneralErrorDomain,
// makes OAuthErrorWithDomain fall back.
bool ErrorUtilities::isOAuthErrorDomain(std::string_view domain) {
    return domain == kOAuthAuthorizationErrorDomain || domain == kOAuthTokenErrorDomain ||
           domain == kOAuthRegistrationErrorDomain;
}

Error ErrorUtilities::OAuthErrorWithDomain(std::string_view domain, const std::optional<Dictionary>& OAuthResponse,
                                           const std::optional<Error>& underlyingError) {
    std::optional<std::string> errorString;
    if (OAuthResponse) {
        auto it = OAuthResponse->find("error");
        // An "error" member that is present but not a text counts as missing.
        if (it != OAuthResponse->end() && it->second.string()) errorString = *it->second.string();
    }
    // The fallback is general code -5 (networkError), described by the underlying error's
    // localized description when one is given and otherwise left without a description.
    if (!isOAuthErrorDomain(domain) || !errorString) {
        return errorWithCode(ErrorCode::networkError, underlyingError,
                             underlyingError ? std::optional<std::string>(underlyingError->localizedDescription())
                                             : std::nullopt);
    }
    Dictionary userInfo;
    // The whole server reply is kept, so callers can read members beyond error, error_description
    // and error_uri.
    userInfo.emplace(kOAuthErrorResponseErrorKey, *OAuthResponse);
    if (underlyingError) userInfo.emplace(platform::kUnderlyingErrorKey, Value(*underlyingError));

    // For example, {"error":"invalid_grant","error_description":"Bad code","error_uri":"u"} gives
    // "invalid_grant: Bad code - u". A non-text member is shown by its description.
    std::string description = *errorString;
    if (auto it = OAuthResponse->find("error_description"); it != OAuthResponse->end()) {
        description += ": " + textOf(it->second);
    }
    if (auto it = OAuthResponse->find("error_uri"); it != OAuthResponse->end()) {
        if (!description.empty()) description += " - ";
        description += textOf(it->second);
    }
    // This is reached only when the error text is empty and neither error_description nor
    // error_uri is present.
    if (description.empty()) {
        description = platform::format("OAuth error: %@ - %@", {*errorString, kOAuthErrorDocumentation});
    }
    userInfo.emplace(platform::kLocalizedDescriptionKey, description);
    // An error text not in the table, such as "slow_down", maps to clientError (-0xF000).
    return Error(std::string(domain), OAuthErrorCodeFromString(*errorString), std::move(userInfo));
}

Error ErrorUtilities::resourceServerAuthorizationErrorWithCode(std::int64_t code,
                                                               const std::optional<Dictionary>& errorResponse,
                                                               const std::optional<Error>& underlyingError) {
    Dictionary userInfo;
    if (errorResponse) userInfo.emplace(kOAuthErrorResponseErrorKey, *errorResponse);
    if (underlyingError) userInfo.emplace(platform::kUnderlyingErrorKey, Value(*underlyingError));
    // No description is set here, so the error's text depends on what the platform derives from
    // the domain and code.
    return Error(std::string(kResourceServerAuthorizationErrorDomain), code, std::move(userInfo));
}

Error ErrorUtilities::HTTPErrorWithHTTPResponse(const platform::HTTPURLResponse& response, const Data* data) {
    Dictionary userInfo;
    // A null data pointer or a body that is not valid UTF-8 leaves no description. The status
    // itself, such as 503, is always the code.
    if (data) {
        std::string body = platform::toString(*data);
        if (platform::isValidUTF8(body)) userInfo.emplace(platform::kLocalizedDescriptionKey, std::move(body));
    }
    return Error(std::string(kHTTPErrorDomain), response.statusCode(), std::move(userInfo));
}

std::int64_t ErrorUtilities::OAuthErrorCodeFromString(std::string_view errorCode) {
    for (const auto& [name, code] : kOAuthErrorCodes) {
        if (name == errorCode) return code;
    }
    // Unknown names, and an empty name, map to clientError. For example, "invalid_scope" maps to
    // -6.
    return OAuthErrorCode::clientError;
}

void ErrorUtilities::raiseException(std::string_view name) {
    // The name doubles as the message.
    raiseException(name, name);
}

void ErrorUtilities::raiseException(std::string_view name, std::string_view message) {
    throw platform::ProgrammingException(std::string(name), std::string(message));
}

void ErrorUtilities::assertionFailure(std::string_view message) {
    raiseException(kInternalInconsistencyException, message);
}

void ErrorUtilities::unavailableInitializer(std::string_view called, std::string_view designated) {
    // The called and designated initializer names fill the two %@ slots of the message.
    raiseException(kUnavailableInitializerException,
                   platform::format("Called: %@\nDesignated Initializer:%@", {called, designated}));
}

}  // namespace brisko::oauth
