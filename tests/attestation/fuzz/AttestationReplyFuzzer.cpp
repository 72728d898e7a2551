// Fuzzes what the attestation client reads of its backend's replies: the input's first byte picks the
// reply (a token exchange, an attestation exchange, a challenge), the rest is the body. A reply gives
// its value or an error; a token expires after it was received.
#include <cstddef>
#include <cstdint>

#include "attestation/AppVouchEndpointServices.hpp"
#include "attestation/AppVouchToken.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko;
using namespace brisko::attestation;
using brisko::fuzzing::require;

namespace {

const Date kRequestDate{std::chrono::seconds(1'700'000'000)};

void requireFresh(const AppVouchToken& token) {
    require(token.receivedAtDate == kRequestDate && token.expirationDate > token.receivedAtDate,
            "a token expires after it was received");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const platform::Data body(data + 1, data + size);
    switch (data[0] % 3) {
    case 0: {
        auto token = AppVouchToken::initWithTokenExchangeResponse(body, kRequestDate);
        if (auto* value = std::get_if<AppVouchToken>(&token.get())) requireFresh(*value);
        break;
    }
    case 1: {
        auto response = AppAttestAttestationResponse::initWithResponseData(body, kRequestDate);
        if (auto* value = std::get_if<AppAttestAttestationResponse>(&response.get())) requireFresh(value->token);
        break;
    }
    case 2:
        (void)AppAttestAPIService::randomChallengeFromResponseBody(body);
        break;
    }
    return 0;
}
