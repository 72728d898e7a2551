// Provider endpoints and their archive.
#include "oauth/ServiceConfiguration.hpp"

#include "oauth/internal/Archive.hpp"
#include "oauth/internal/Describe.hpp"
#include "platform/base/Text.hpp"

namespace brisko::oauth {
using detail::decodeURL;
using detail::encodeURL;

// Nothing is checked here: the URLs and the shared discovery document are moved in as given, and
// the document is held by pointer, not copied.
ServiceConfiguration::ServiceConfiguration(URL authorizationEndpoint, URL tokenEndpoint, std::optional<URL> issuer,
                                           std::optional<URL> registrationEndpoint,
                                           std::optional<URL> endSessionEndpoint,
                                           std::shared_ptr<const ServiceDiscovery> discoveryDocument)
    : authorizationEndpoint_(std::move(authorizationEndpoint)), tokenEndpoint_(std::move(tokenEndpoint)),
      issuer_(std::move(issuer)), registrationEndpoint_(std::move(registrationEndpoint)),
      endSessionEndpoint_(std::move(endSessionEndpoint)), discoveryDocument_(std::move(discoveryDocument)) {}

std::shared_ptr<const ServiceConfiguration>
ServiceConfiguration::initWithDiscoveryDocument(std::shared_ptr<const ServiceDiscovery> discoveryDocument) {
    // A null document gives no configuration.
    if (!discoveryDocument) return nullptr;
    auto authorization = discoveryDocument->authorizationEndpoint();
    auto token = discoveryDocument->tokenEndpoint();
    // Only the authorization and token endpoints are required. Issuer, registration and
    // end-session endpoints are passed on as the document gives them, absent or not.
    if (!authorization || !token) return nullptr;
    // The document itself is kept as well, so description() prints its dictionary and
    // encodeWithCoder() archives it next to the endpoints.
    return std::make_shared<const ServiceConfiguration>(
        std::move(*authorization), std::move(*token), discoveryDocument->issuer(),
        discoveryDocument->registrationEndpoint(), discoveryDocument->endSessionEndpoint(), discoveryDocument);
}

// Absent optional endpoints and a missing document print as "(null)". The issuer is not among the
// values printed.
std::string ServiceConfiguration::description() const {
    return platform::format(
        "OACServiceConfiguration authorizationEndpoint: %@, tokenEndpoint: %@, registrationEndpoint: %@, "
        "endSessionEndpoint: %@, discoveryDocument: [%@]",
        {authorizationEndpoint_.absoluteString(), tokenEndpoint_.absoluteString(),
         detail::orNull(registrationEndpoint_), detail::orNull(endSessionEndpoint_),
         discoveryDocument_ ? Value(discoveryDocument_->discoveryDictionary()).description() : std::string("(null)")});
}

// Each value goes under its own key, and initWithCoder reads it back by that same string, so a key
// renamed here must also be renamed there.
void ServiceConfiguration::encodeWithCoder(platform::KeyedArchiver& coder) const {
    encodeURL(coder, authorizationEndpoint_, "authorizationEndpoint");
    encodeURL(coder, tokenEndpoint_, "tokenEndpoint");
    encodeURL(coder, issuer_, "issuer");
    encodeURL(coder, registrationEndpoint_, "registrationEndpoint");
    detail::encodeRecord(coder, discoveryDocument_, "discoveryDocument");
    encodeURL(coder, endSessionEndpoint_, "endSessionEndpoint");
}

// Both required endpoints are read first, so a record missing either yields nullptr before
// anything else is decoded.
std::shared_ptr<ServiceConfiguration> ServiceConfiguration::initWithCoder(platform::KeyedUnarchiver& coder) {
    auto authorization = decodeURL(coder, "authorizationEndpoint");
    auto token = decodeURL(coder, "tokenEndpoint");
    if (!authorization || !token) return nullptr;
    auto issuer = decodeURL(coder, "issuer");
    auto registration = decodeURL(coder, "registrationEndpoint");
    // Optional members that are missing from the archive decode as absent. A missing document
    // leaves the pointer null.
    auto endSession = decodeURL(coder, "endSessionEndpoint");
    auto document = detail::decodeRecord<ServiceDiscovery>(coder, "discoveryDocument");
    return std::make_shared<ServiceConfiguration>(std::move(*authorization), std::move(*token), std::move(issuer),
                                                  std::move(registration), std::move(endSession), std::move(document));
}

}  // namespace brisko::oauth
