// The error factory of the identity stack.
#include "auth/backend/AuthErrorUtils.hpp"

#include "platform/base/JSON.hpp"
#include "platform/storage/Keychain.hpp"

namespace brisko::auth {
namespace {

using platform::Dictionary;
using platform::Error;
using platform::Value;

// Builds an owning std::string from a key constant so it can index a Dictionary; each call makes a
// fresh copy.
std::string key(std::string_view k) {
    return std::string(k);
}

// Adds the underlying error only when one is given, so an empty optional leaves no key behind.
void putUnderlying(Dictionary& info, const std::optional<Error>& underlying) {
    if (underlying) info[key(platform::kUnderlyingErrorKey)] = Value(*underlying);
}

// Turns an empty dictionary into no user info at all, so makeError gets the same input as when a
// caller passes nothing.
std::optional<Dictionary> nonEmpty(Dictionary info) {
    if (info.empty()) return std::nullopt;
    return info;
}

}  // namespace

Value valueFromJSON(const nlohmann::json& json) {
    return Value::fromJSON(json);
}

void throwUnexpectedResponse(const nlohmann::json& reply) {
    // The whole reply becomes the deserialized-response entry of an internal unexpected-response
    // error, which the internal makeError overload then wraps under the public internal-error
    // code.
    throw platform::ErrorException(AuthErrorUtils::unexpectedResponseWithDictionary(valueFromJSON(reply)));
}

Error AuthErrorUtils::makeError(AuthErrorCode code, std::optional<Dictionary> userInfo) {
    // The caller's dictionary is moved in and then extended, so keys the caller set survive unless
    // one of the writes below replaces them.
    Dictionary info = userInfo ? std::move(*userInfo) : Dictionary{};
    // A description counts as missing when the key is absent, holds null or holds an empty text; a
    // non-text value such as a number is kept as it is.
    auto description = info.find(platform::kLocalizedDescriptionKey);
    if (description == info.end() || description->second.isNull() ||
        (description->second.string() && description->second.string()->empty())) {
        info[key(platform::kLocalizedDescriptionKey)] = Value(errorDescription(code));
    }
    // The code's name is written last, so it replaces any value the caller put under the same key.
    info[key(AuthErrors::userInfoNameKey)] = Value(errorCodeString(code));
    return Error(std::string(AuthErrors::domain), rawValue(code), std::move(info));
}

// An empty description reaches makeError as an empty text and is therefore replaced by the code's
// default message.
Error AuthErrorUtils::describedError(AuthErrorCode code, std::string_view description) {
    return makeError(code, Dictionary{{key(platform::kLocalizedDescriptionKey), Value(std::string(description))}});
}

Error AuthErrorUtils::makeError(AuthInternalErrorCode code, std::optional<Dictionary> userInfo) {
    // The internal error keeps the caller's user info untouched: it does not pass through
    // makeError, so it gets no default description or name key of its own.
    Error internal(std::string(kAuthInternalErrorDomain), rawValue(code),
                   userInfo ? std::move(*userInfo) : Dictionary{});
    // Only the wrapped internal error goes into the public error's user info; the description and
    // name come from the internal-error code.
    return makeError(AuthErrorCode::internalError, Dictionary{{key(platform::kUnderlyingErrorKey), Value(internal)}});
}

Error AuthErrorUtils::weakPasswordError(const std::optional<std::string>& reason) {
    // A missing or empty reason gives the plain error, so an empty failure-reason entry is never
    // stored.
    if (!reason || reason->empty()) return makeError(AuthErrorCode::weakPassword);
    return makeError(AuthErrorCode::weakPassword,
                     Dictionary{{key(platform::kLocalizedFailureReasonErrorKey), *reason}});
}

Error AuthErrorUtils::accountExistsWithDifferentCredentialError(const std::optional<std::string>& email,
                                                                const std::optional<Value>& updatedCredential) {
    Dictionary info;
    // An empty e-mail is still stored here, unlike in credentialAlreadyInUseError.
    if (email) info[key(AuthErrors::userInfoEmailKey)] = *email;
    if (updatedCredential) info[key(AuthErrors::userInfoUpdatedCredentialKey)] = *updatedCredential;
    return makeError(AuthErrorCode::accountExistsWithDifferentCredential, nonEmpty(std::move(info)));
}

Error AuthErrorUtils::credentialAlreadyInUseError(const std::optional<std::string>& message,
                                                  const std::optional<Value>& credential,
                                                  const std::optional<std::string>& email) {
    Dictionary info;
    if (credential) info[key(AuthErrors::userInfoUpdatedCredentialKey)] = *credential;
    if (email && !email->empty()) info[key(AuthErrors::userInfoEmailKey)] = *email;
    // The server message is only a fallback: when a credential or e-mail was stored it is dropped
    // and makeError fills in the default description. Example: credential present and message "x"
    // gives the code's default text, not "x".
    if (info.empty() && message) info[key(platform::kLocalizedDescriptionKey)] = *message;
    return makeError(AuthErrorCode::credentialAlreadyInUse, nonEmpty(std::move(info)));
}

Error AuthErrorUtils::secondFactorRequiredError(const std::optional<std::string>& pendingCredential,
                                                const std::vector<AuthProtoMFAEnrollment>& hints,
                                                const std::shared_ptr<AuthBackendClient>& auth) {
    // Without a pending credential or a client no resolver can be built, so the error carries only
    // its name and default description.
    if (!pendingCredential || !auth) return makeError(AuthErrorCode::secondFactorRequired);
    // The client builds the resolver from the pending credential and the enrollment hints when the
    // error is made.
    return makeError(AuthErrorCode::secondFactorRequired,
                     Dictionary{{key(AuthErrors::userInfoMultiFactorResolverKey),
                                 auth->multiFactorResolver(*pendingCredential, hints)}});
}

Error AuthErrorUtils::malformedJWTError(const std::string& token, const std::optional<Error>& underlyingError) {
    // The default description is set here already, so makeError finds one and leaves it; the token
    // sits under the data key.
    Dictionary info{{key(platform::kLocalizedDescriptionKey), errorDescription(AuthErrorCode::malformedJWT)},
                    {key(kAuthErrorUserInfoDataKey), token}};
    putUnderlying(info, underlyingError);
    return makeError(AuthErrorCode::malformedJWT, std::move(info));
}

Error AuthErrorUtils::keychainError(std::string_view function, std::int32_t status) {
    // Example: function "save" with status 7 gives "save (7) " followed by the platform's text for
    // 7.
    std::string reason =
        std::string(function) + " (" + std::to_string(status) + ") " + platform::Keychain::statusMessage(status);
    return makeError(AuthErrorCode::keychainError,
                     Dictionary{{key(platform::kLocalizedFailureReasonErrorKey), reason}});
}

Error AuthErrorUtils::blockingCloudFunctionError(const std::optional<std::string>& message) {
    if (!message) return makeError(AuthErrorCode::blockingCloudFunctionReturnedError);
    // The message may carry other text around a JSON object; only the first brace-balanced object
    // is parsed.
    auto object = extractJSONObject(*message);
    if (!object) {
        // When no object can be extracted, the whole raw message becomes the description.
        return makeError(AuthErrorCode::blockingCloudFunctionReturnedError,
                         Dictionary{{key(platform::kLocalizedDescriptionKey), *message}});
    }
    auto error = object->find("error");
    // Only a string under error.message is used; for example {"error":{"message":"denied"}} gives
    // the description "denied".
    if (error != object->end() && error->is_object()) {
        auto text = error->find("message");
        if (text != error->end() && text->is_string()) {
            return makeError(AuthErrorCode::blockingCloudFunctionReturnedError,
                             Dictionary{{key(platform::kLocalizedDescriptionKey), text->get<std::string>()}});
        }
    }
    // An object without that shape falls back to the default description, and the raw message is
    // not kept.
    return makeError(AuthErrorCode::blockingCloudFunctionReturnedError);
}

Error AuthErrorUtils::unexpectedErrorResponseWithData(const std::optional<platform::Data>& data,
                                                      const std::optional<Error>& underlyingError) {
    Dictionary info;
    if (data) info[key(kAuthErrorUserInfoDataKey)] = *data;
    putUnderlying(info, underlyingError);
    // Raw bytes go under the data key, and the internal makeError overload wraps the result under
    // the public internal-error code.
    return makeError(AuthInternalErrorCode::unexpectedErrorResponse, nonEmpty(std::move(info)));
}

Error AuthErrorUtils::unexpectedResponseWithData(const std::optional<platform::Data>& data,
                                                 const std::optional<Error>& underlyingError) {
    Dictionary info;
    if (data) info[key(kAuthErrorUserInfoDataKey)] = *data;
    putUnderlying(info, underlyingError);
    return makeError(AuthInternalErrorCode::unexpectedResponse, nonEmpty(std::move(info)));
}

Error AuthErrorUtils::unexpectedErrorResponseWithDictionary(const std::optional<Value>& response,
                                                            const std::optional<Error>& underlyingError) {
    Dictionary info;
    // Decoded replies go under a different key from raw bytes, so the key tells which form of the
    // reply was kept.
    if (response) info[key(kAuthErrorUserInfoDeserializedResponseKey)] = *response;
    putUnderlying(info, underlyingError);
    return makeError(AuthInternalErrorCode::unexpectedErrorResponse, nonEmpty(std::move(info)));
}

// Unlike the neighbouring variants, this one takes no underlying error.
Error AuthErrorUtils::unexpectedResponseWithDictionary(const std::optional<Value>& response) {
    Dictionary info;
    if (response) info[key(kAuthErrorUserInfoDeserializedResponseKey)] = *response;
    return makeError(AuthInternalErrorCode::unexpectedResponse, nonEmpty(std::move(info)));
}

Error AuthErrorUtils::responseDecodingError(const std::optional<Value>& response,
                                            const std::optional<Error>& underlyingError) {
    Dictionary info;
    if (response) info[key(kAuthErrorUserInfoDeserializedResponseKey)] = *response;
    putUnderlying(info, underlyingError);
    return makeError(AuthInternalErrorCode::responseDecodingError, nonEmpty(std::move(info)));
}

std::optional<nlohmann::json> AuthErrorUtils::extractJSONObject(std::string_view text) {
    // Scanning starts at the first opening brace; any text before it is ignored.
    auto start = text.find('{');
    if (start == std::string_view::npos) return std::nullopt;
    int depth = 0;
    // Depth counts braces from the start; the first closing brace that brings it back to zero ends
    // the candidate. Example: `id {"a":{}} tail` reaches depths 1, 2, 1, 0, so `{"a":{}}` is
    // parsed.
    for (auto i = start; i < text.size(); ++i) {
        if (text[i] == '{') {
            ++depth;
        } else if (text[i] == '}' && --depth == 0) {
            // Parsing is capped at the platform's reply depth limit; a failed parse gives nothing
            // rather than trying a later object.
            auto parsed = platform::readJSON(text.substr(start, i - start + 1), platform::kMaxReplyJSONDepth);
            if (!parsed || !parsed->is_object()) return std::nullopt;
            return parsed;
        }
    }
    // When the braces never balance before the text ends, there is nothing to parse.
    return std::nullopt;
}

}  // namespace brisko::auth
