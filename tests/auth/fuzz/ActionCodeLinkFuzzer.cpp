// Fuzzes the reading of e-mail action links and of the callback links the identity client is handed:
// the link's parts, its query and the link carried whole in its query.
#include <cstddef>
#include <cstdint>

#include "auth/providers/ActionCodeURL.hpp"
#include "auth/providers/AuthWebUtils.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko;
using namespace brisko::auth;
using brisko::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto link = fuzzing::asText(data, size);
    if (auto parts = ActionCodeURL::actionCodeURLWithLink(link)) {
        (void)parts->operation();
        if (const auto& continueURL = parts->continueURL()) {
            require(platform::URL::parse(continueURL->absoluteString()).has_value(), "the continue URL is a URL");
        }
    }
    for (const auto& [key, value] : ActionCodeURL::parseQuery(link)) {
        require(!key.empty() && !value.empty(), "an action link's pieces have a key and a value");
    }
    (void)AuthWebUtils::parseURLQuery(link);
    (void)AuthWebUtils::parseQueryText(link, false);
    return 0;
}
