// Fuzzes the loopback listener's request parser as a connection feeds it: the bytes a browser (or any
// local program) sends, in the pieces the socket hands over. Each request taken is answered by a
// sign-in flow waiting for its redirect. The requests taken, and how the stream ends, do not depend on
// how the bytes were cut.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "oauth/AuthorizationRequest.hpp"
#include "oauth/AuthorizationSession.hpp"
#include "oauth/HTTPMessage.hpp"
#include "platform/base/Log.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko;
using namespace brisko::oauth;
using brisko::fuzzing::require;

namespace {

// The listener's figures: the request size it takes by default, and its address.
constexpr std::size_t kMaxRequestSize = 64 * 1024;
constexpr const char* kListener = "127.0.0.1:8080";

struct Taken {
    std::vector<HTTPMessage> requests;
    HTTPRequestParser::State end = HTTPRequestParser::State::needMore;
};

// What a connection takes off the stream, as its reads deliver the pieces: every whole request, until
// the stream is refused (too large or malformed) or ends.
Taken take(std::span<const std::uint8_t> stream, std::span<const std::uint8_t> lengths) {
    Taken taken;
    HTTPRequestParser parser(kMaxRequestSize);
    for (auto piece : fuzzing::pieces(stream, lengths)) {
        auto state = parser.append(piece);
        while (state == HTTPRequestParser::State::complete) {
            taken.requests.push_back(parser.take());
            state = parser.parse();
        }
        taken.end = state;
        if (state != HTTPRequestParser::State::needMore) break;
    }
    require(taken.end != HTTPRequestParser::State::needMore || parser.bufferedBytes() <= kMaxRequestSize,
            "a parser waiting for more holds no more than the limit");
    return taken;
}

// An agent that shows nothing and lets the flow finish.
class SilentAgent : public ExternalUserAgent {
public:
    bool presentExternalUserAgentRequest(std::shared_ptr<const ExternalUserAgentRequest>,
                                         std::shared_ptr<ExternalUserAgentSession>) override {
        return true;
    }
    void dismissExternalUserAgentAnimated(bool, std::function<void()> completion) override {
        if (completion) completion();
    }
};

// The redirect handler's part: the request's URL handed to a flow waiting for it.
void answer(const HTTPMessage& request) {
    static const auto configuration = std::make_shared<const ServiceConfiguration>(
        *URL::parse("https://ezevar.example/authorize"), *URL::parse("https://ezevar.example/token"));
    static const auto authorization = AuthorizationRequest::make(
        configuration, "client.apps.ezevar.example", std::nullopt, std::string("email"),
        URL::parse(std::string("http://") + kListener + "/callback"), "code", std::string("state"), std::nullopt,
        std::string("verifier"), std::nullopt, std::nullopt, {});
    const auto url = request.requestURL(kListener);
    if (!url) return;
    auto flow = AuthorizationSession::make(authorization);
    bool finished = false;
    flow->presentAuthorizationWithExternalUserAgent(std::make_shared<SilentAgent>(),
                                                    [&](AuthorizationResponsePtr, OptionalError) { finished = true; });
    const auto outcome = flow->resumeExternalUserAgentFlowWithURLOutcome(*url);
    require(finished == (outcome == RedirectOutcome::completed || outcome == RedirectOutcome::failed),
            "a flow finishes exactly when it takes the redirect");
    if (!finished) flow->cancel();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const platform::LogCapture quiet;
    if (size == 0) return 0;
    const std::size_t count = std::min<std::size_t>(data[0] % 16, size - 1);
    const auto lengths = std::span(data + 1, count);
    const auto stream = std::span(data + 1 + count, size - 1 - count);

    const Taken whole = take(stream, {});
    const Taken cut = take(stream, lengths);
    require(cut.end == whole.end && cut.requests.size() == whole.requests.size(),
            "the requests taken do not depend on how the bytes were cut");
    for (std::size_t i = 0; i < whole.requests.size(); ++i) {
        require(cut.requests[i].serializedMessage() == whole.requests[i].serializedMessage(),
                "the requests taken do not depend on how the bytes were cut");
        answer(whole.requests[i]);
    }
    return 0;
}
