// The account service's error values.
#include "app/account/AuthError.hpp"

#include <string>

namespace brisko::app {

namespace {
constexpr const char* kHTTPErrorPrefix = "HTTPエラー: ";
constexpr const char* kMissingClientIDMessage = "ZudiridiのClient IDが見つかりません";
constexpr const char* kNoIdTokenMessage = "認証トークンの取得に失敗しました";
constexpr const char* kNotAuthenticatedMessage = "ログインが必要です";

// The message is stored under the localized-description key and overwrites any entry with that key
// in extra; the domain and the numeric code identify which error it is.
platform::Error make(AuthError::Code code, std::string message, platform::Dictionary extra = {}) {
    extra.insert_or_assign(std::string(platform::kLocalizedDescriptionKey), std::move(message));
    return platform::Error(std::string(AuthError::kDomain), static_cast<std::int64_t>(code), std::move(extra));
}
}  // namespace

platform::Error AuthError::httpError(int status) {
    // For example, httpError(503) carries code 0, the description "HTTPエラー: 503" and statusCode
    // 503 in its user info.
    return make(Code::httpError, kHTTPErrorPrefix + std::to_string(status), {{std::string(kStatusCodeKey), status}});
}
platform::Error AuthError::missingClientID() {
    return make(Code::missingClientID, kMissingClientIDMessage);
}
platform::Error AuthError::noIdToken() {
    return make(Code::noIdToken, kNoIdTokenMessage);
}
platform::Error AuthError::notAuthenticated() {
    return make(Code::notAuthenticated, kNotAuthenticatedMessage);
}

// Matches on both the domain and the code, so an error from another domain that has the same
// number does not match.
bool AuthError::is(const platform::Error& error, Code code) {
    return error.domain() == kDomain && error.code() == static_cast<std::int64_t>(code);
}

}  // namespace brisko::app
