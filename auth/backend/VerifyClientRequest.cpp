// Verifying the app.
#include "auth/backend/VerifyClientRequest.hpp"

#include <cstdlib>

#include "auth/backend/internal/JSONReading.hpp"
#include "platform/base/Clock.hpp"

namespace brisko::auth {

using namespace detail;

VerifyClientResponse VerifyClientResponse::initFromJSON(const nlohmann::json& object) {
    VerifyClientResponse r;
    // A missing or non-text member leaves the field empty; nothing here throws.
    r.receipt = readText(object, "receipt");
    // Unlike "expiresIn", the timeout text must be a decimal number as a whole.
    if (auto timeout = readText(object, "suggestedTimeout"); timeout && isWholeDecimalNumber(*timeout)) {
        // The whole-number check lets strtod read the full text, so "30" gives a date from a
        // 30-second received lifetime, while "30s" leaves the date unset.
        r.suggestedTimeOutDate = platform::dateAfterReceivedLifetime(std::strtod(timeout->c_str(), nullptr));
    }
    return r;
}

VerifyClientRequest::VerifyClientRequest(std::optional<std::string> token, bool sandbox,
                                         std::shared_ptr<AuthRequestConfiguration> configuration)
    : IdentityToolkitRequest("verifyClient", std::move(configuration)), appToken(std::move(token)), isSandbox(sandbox) {
}

std::optional<JSONBody> VerifyClientRequest::jsonBody() const {
    JSONBody body = JSONBody::object();
    // A missing token and a false sandbox flag are left out rather than sent as null or false, so
    // the body can be an empty object.
    if (appToken) body["appToken"] = *appToken;
    if (isSandbox) body["isSandbox"] = true;
    return body;
}

}  // namespace brisko::auth
