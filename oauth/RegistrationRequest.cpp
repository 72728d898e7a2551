// Dynamic client registration requests and their JSON body.
#include "oauth/RegistrationRequest.hpp"

#include <nlohmann/json.hpp>

#include "oauth/ErrorUtilities.hpp"
#include "oauth/internal/Archive.hpp"
#include "oauth/internal/Describe.hpp"

namespace brisko::oauth {
namespace {

// Both the JSON body and the archive store these lists in this same array-of-strings shape.
Value textList(const std::vector<std::string>& texts) {
    return Value(Value::Array(texts.begin(), texts.end()));
}

// Answers nothing when the key is absent or does not hold an array. Items that are not strings are
// dropped without notice, so an archived ["code", 3] decodes as ["code"]. An empty array gives an
// empty list, not nothing, so the two stay distinct after a round trip.
std::optional<std::vector<std::string>> decodeTextList(platform::KeyedUnarchiver& coder, std::string_view key) {
    Value value = coder.decodeObjectOfClasses(platform::archiveClasses<platform::Array, std::string>(), key);
    const auto* list = value.array();
    if (!list) return std::nullopt;
    std::vector<std::string> texts;
    for (const auto& item : *list) {
        if (item.string()) texts.push_back(*item.string());
    }
    return texts;
}

}  // namespace

std::shared_ptr<const RegistrationRequest>
RegistrationRequest::make(ServiceConfigurationPtr configuration, std::vector<URL> redirectURIs,
                          std::optional<std::vector<std::string>> responseTypes,
                          std::optional<std::vector<std::string>> grantTypes, std::optional<std::string> subjectType,
                          std::optional<std::string> tokenEndpointAuthMethod,
                          std::optional<std::string> initialAccessToken, Dictionary additionalParameters) {
    // Every other method reads configuration_ without a null check, so make() and initWithCoder()
    // are the places that keep it set.
    if (!configuration) ErrorUtilities::assertionFailure("A registration request needs a service configuration.");
    auto request = std::make_shared<RegistrationRequest>();
    request->configuration_ = std::move(configuration);
    request->redirectURIs_ = std::move(redirectURIs);
    request->responseTypes_ = std::move(responseTypes);
    request->grantTypes_ = std::move(grantTypes);
    request->subjectType_ = std::move(subjectType);
    request->tokenEndpointAuthMethod_ = std::move(tokenEndpointAuthMethod);
    request->initialAccessToken_ = std::move(initialAccessToken);
    request->additionalParameters_ = std::move(additionalParameters);
    return request;
}

// The order of insertion sets which value wins a clash, because insert_or_assign replaces.
// Additional parameters overwrite "redirect_uris" and "application_type". The typed optional
// fields then overwrite the additional parameters. For example, additional {"subject_type": "x",
// "application_type": "web"} with subjectType_ "public" gives subject_type "public" and
// application_type "web".
std::optional<Data> RegistrationRequest::JSONString() const {
    Dictionary body;
    Value::Array uris;
    for (const auto& uri : redirectURIs_) uris.emplace_back(uri.absoluteString());
    body.insert_or_assign("redirect_uris", Value(std::move(uris)));
    body.insert_or_assign("application_type", applicationType_);
    for (const auto& [name, value] : additionalParameters_) body.insert_or_assign(name, value);
    if (responseTypes_) body.insert_or_assign("response_types", textList(*responseTypes_));
    if (grantTypes_) body.insert_or_assign("grant_types", textList(*grantTypes_));
    if (subjectType_) body.insert_or_assign("subject_type", *subjectType_);
    if (tokenEndpointAuthMethod_) body.insert_or_assign("token_endpoint_auth_method", *tokenEndpointAuthMethod_);
    try {
        // Values with no JSON form (bytes, dates, objects) make the body impossible.
        for (const auto& [name, value] : body) {
            // Only the top-level members are checked here. A failure that toJSON() or dump()
            // reports by throwing a JSON exception is caught below and also gives nothing.
            auto t = value.type();
            if (t == Value::Type::data || t == Value::Type::date || t == Value::Type::object ||
                t == Value::Type::error) {
                return std::nullopt;
            }
        }
        return platform::toData(Value(body).toJSON().dump());
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
}

// The initial access token travels only in this Authorization header. It never appears in the JSON
// body.
std::optional<platform::URLRequest> RegistrationRequest::URLRequest() const {
    auto body = JSONString();
    const auto& endpoint = configuration_->registrationEndpoint();
    if (!body || !endpoint) return std::nullopt;
    platform::URLRequest request(*endpoint);
    request.setHTTPMethod("POST");
    request.setValue("application/json", "Content-Type");
    // With token "abc", the header value is "Bearer abc".
    if (initialAccessToken_) request.setValue("Bearer " + *initialAccessToken_, "Authorization");
    request.setHTTPBody(std::move(*body));
    return request;
}

// The body is rebuilt on each call and shows as "(null)" when it cannot be made. It never contains
// the initial access token, so this text does not reveal it.
std::string RegistrationRequest::description() const {
    auto body = JSONString();
    const auto& endpoint = configuration_->registrationEndpoint();
    return "<OACRegistrationRequest: " + detail::pointerText(this) + ", request: <URL: " + detail::orNull(endpoint) +
           ", HTTPBody: " + (body ? platform::toString(*body) : std::string("(null)")) + ">>";
}

// Redirect URIs are stored as their absolute strings. The response and grant type lists are
// written only when set, so decoding gives nothing for them rather than an empty list. The
// application type is not archived.
void RegistrationRequest::encodeWithCoder(platform::KeyedArchiver& coder) const {
    detail::encodeRecord(coder, configuration_, "configuration");
    detail::encodeText(coder, initialAccessToken_, "initial_access_token");
    Value::Array uris;
    for (const auto& uri : redirectURIs_) uris.emplace_back(uri.absoluteString());
    coder.encodeObject(Value(std::move(uris)), "redirect_uris");
    if (responseTypes_) coder.encodeObject(textList(*responseTypes_), "response_types");
    if (grantTypes_) coder.encodeObject(textList(*grantTypes_), "grant_types");
    detail::encodeText(coder, subjectType_, "subject_type");
    detail::encodeText(coder, tokenEndpointAuthMethod_, "token_endpoint_auth_method");
    coder.encodeObject(Value(additionalParameters_), "additionalParameters");
}

// Decoding fails only when the configuration record is missing. Every other field is optional, and
// applicationType_ keeps its default "native".
std::shared_ptr<RegistrationRequest> RegistrationRequest::initWithCoder(platform::KeyedUnarchiver& coder) {
    auto request = std::make_shared<RegistrationRequest>();
    request->configuration_ = detail::decodeRecord<ServiceConfiguration>(coder, "configuration");
    if (!request->configuration_) return nullptr;
    request->initialAccessToken_ = detail::decodeText(coder, "initial_access_token");
    // A missing list gives no redirect URIs. Strings that URL::parse rejects are skipped, so the
    // decoded list can be shorter than the archived one.
    for (const auto& text : decodeTextList(coder, "redirect_uris").value_or(std::vector<std::string>{})) {
        if (auto url = URL::parse(text)) request->redirectURIs_.push_back(std::move(*url));
    }
    request->responseTypes_ = decodeTextList(coder, "response_types");
    request->grantTypes_ = decodeTextList(coder, "grant_types");
    request->subjectType_ = detail::decodeText(coder, "subject_type");
    request->tokenEndpointAuthMethod_ = detail::decodeText(coder, "token_endpoint_auth_method");
    request->additionalParameters_ = detail::decodeJSONDictionary(coder, "additionalParameters");
    return request;
}

}  // namespace brisko::oauth
