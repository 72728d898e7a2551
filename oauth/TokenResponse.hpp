// The token endpoint's reply: tokens, expiry, granted scope and any further members.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "oauth/FieldMapping.hpp"
#include "oauth/OAuthTypes.hpp"
#include "oauth/TokenRequest.hpp"

namespace brisko::oauth {

// Once make or initWithCoder has filled it, a response is only read: it has getters and no
// setters.
class TokenResponse {
public:
    static constexpr std::string_view kArchiveClassName = "OACTokenResponse";

    // The parameters are copied. The mapped members fill fields and the rest become
    // additionalParameters.
    static std::shared_ptr<const TokenResponse> make(TokenRequestPtr request, const Dictionary& parameters);
    // The same from parameters handed over (a parsed reply): their values move into the response.
    static std::shared_ptr<const TokenResponse> make(TokenRequestPtr request, Dictionary&& parameters);
    // The single table that links JSON names, archive keys and members for make and for archiving.
    static const FieldMap<TokenResponse>& fieldMap();

    const TokenRequestPtr& request() const { return request_; }
    const std::optional<std::string>& accessToken() const { return accessToken_; }
    const std::optional<Date>& accessTokenExpirationDate() const { return accessTokenExpirationDate_; }
    const std::optional<std::string>& tokenType() const { return tokenType_; }
    const std::optional<std::string>& idToken() const { return idToken_; }
    const std::optional<std::string>& refreshToken() const { return refreshToken_; }
    const std::optional<std::string>& scope() const { return scope_; }
    const Dictionary& additionalParameters() const { return additionalParameters_; }

    // Tokens redacted.
    std::string description() const;

    void encodeWithCoder(platform::KeyedArchiver& coder) const;
    static std::shared_ptr<TokenResponse> initWithCoder(platform::KeyedUnarchiver& coder);

    // Public so that std::make_shared can call it.
    TokenResponse() = default;  // for make and decoding only

private:
    // make stores whatever request it is given. initWithCoder refuses a record without one.
    TokenRequestPtr request_;
    std::optional<std::string> accessToken_;
    // Filled from "expires_in" through the map's conversion, not given directly.
    std::optional<Date> accessTokenExpirationDate_;
    std::optional<std::string> tokenType_;
    std::optional<std::string> idToken_;
    std::optional<std::string> refreshToken_;
    std::optional<std::string> scope_;
    // Every reply member that fieldMap does not name.
    Dictionary additionalParameters_;
};

using TokenResponsePtr = std::shared_ptr<const TokenResponse>;

}  // namespace brisko::oauth
