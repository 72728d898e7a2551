// Scope lists and their character checks.
#include "oauth/ScopeUtilities.hpp"

#include "oauth/ErrorUtilities.hpp"

namespace brisko::oauth {

// Space (0x20), control bytes and every byte from 0x7F up, including each UTF-8 byte, are also
// disallowed.
bool ScopeUtilities::isDisallowedScopeCharacter(unsigned char c) {
    // Allowed: "!" (0x21), 0x23-0x5B and 0x5D-0x7E: every visible ASCII character but '"' and '\'.
    return !(c == 0x21 || (c >= 0x23 && c <= 0x5B) || (c >= 0x5D && c <= 0x7E));
}

// Joins with single spaces, so ["openid", "email"] gives "openid email" and an empty list gives
// "".
std::string ScopeUtilities::scopesWithArray(const std::vector<std::string>& scopes) {
    std::string joined;
    for (const auto& scope : scopes) {
        if (scope.empty()) ErrorUtilities::assertionFailure("Found illegal empty scope string.");
        for (unsigned char c : scope) {
            if (isDisallowedScopeCharacter(c))
                ErrorUtilities::assertionFailure("Found illegal character in scope string.");
        }
        if (!joined.empty()) joined += ' ';
        joined += scope;
    }
    return joined;
}

// Splits on each single space with no trimming. "a  b" gives ["a", "", "b"], a trailing space adds
// an empty last item, and "" gives [""].
std::vector<std::string> ScopeUtilities::scopesArrayWithString(std::string_view scopes) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        auto space = scopes.find(' ', start);
        // When no space remains, space is npos, so the count is huge and substr takes the rest of
        // the text.
        out.emplace_back(scopes.substr(start, space - start));
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    return out;
}

}  // namespace brisko::oauth
