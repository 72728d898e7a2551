// Fuzzes the identity backend's reading of replies through its typed call pipeline: the input's first
// byte picks the call, its second whether the fetch failed with an HTTP status (a 400 carries the
// service's error object), and the rest is the reply body. Every call ends with its response or an
// error of the identity client's domain.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "auth/backend/AuthBackend.hpp"
#include "auth/backend/CreateAuthURIRequest.hpp"
#include "auth/backend/EmailLinkSignInRequest.hpp"
#include "auth/backend/GetAccountInfoRequest.hpp"
#include "auth/backend/GetProjectConfigRequest.hpp"
#include "auth/backend/GetRecaptchaConfigRequest.hpp"
#include "auth/backend/ResetPasswordRequest.hpp"
#include "auth/backend/SecureTokenRequest.hpp"
#include "auth/backend/SetAccountInfoRequest.hpp"
#include "auth/backend/SignUpNewUserRequest.hpp"
#include "auth/backend/StartMFASignInRequest.hpp"
#include "auth/backend/VerifyAssertionRequest.hpp"
#include "auth/backend/VerifyCustomTokenRequest.hpp"
#include "auth/backend/VerifyPasswordRequest.hpp"
#include "fetcher/SessionFetcher.hpp"
#include "platform/base/Async.hpp"
#include "platform/base/Log.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko;
using namespace brisko::auth;
using brisko::fuzzing::require;

namespace {

// The reply the fetch completes with.
class ReplyingIssuer : public AuthBackendRPCIssuerProtocol {
public:
    // The reply every post completes with. The entry point rewrites its data and error before each
    // run, because this one issuer is shared by all inputs and would otherwise carry the previous
    // input's reply.
    AuthRPCPostResult reply;
    // Ignores the request, the body and the string it is given, and completes with a copy of
    // `reply` as it stands when the coroutine runs. That way each of the backend's calls reads the
    // input's bytes, whichever endpoint it targets.
    platform::Task<AuthRPCPostResult> post(const AuthRPCRequest&, std::optional<platform::Data>, std::string) override {
        co_return reply;
    }
};

// The identity client as the backend sees it, resolving a second factor into a plain value.
class Client : public AuthBackendClient {
public:
    // No tenant, so the configuration built from this client has none to add to requests.
    std::optional<std::string> tenantID() const override { return std::nullopt; }
    // Turns the pending credential and the hints into a plain dictionary instead of a resolver
    // object, so a second-factor reply can finish through the pipeline. For example, a reply with
    // two enrolment hints gives {"pendingCredential": <credential>, "hints": 2}.
    platform::Value multiFactorResolver(const std::string& pendingCredential,
                                        const std::vector<AuthProtoMFAEnrollment>& hints) override {
        return platform::Value(platform::Dictionary{{"pendingCredential", pendingCredential},
                                                    {"hints", static_cast<std::int64_t>(hints.size())}});
    }
};

// Awaits a typed call and drops its response, so calls with different response types fit one array
// of functions returning Task<void>. An error thrown by the call still leaves this task as an
// exception.
template <class Response> platform::Task<void> ignoring(platform::Task<Response> call) {
    (void)co_await std::move(call);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // The statics are built on the first input and kept for the rest of the process. The
    // configuration holds this client and the backend holds the issuer, so setting issuer->reply
    // is all a run needs to steer what every call reads.
    static const auto client = std::make_shared<Client>();
    static const auto configuration = AuthRequestConfiguration::make("api-key", "1:123:ios:abc", client);
    static const auto issuer = std::make_shared<ReplyingIssuer>();
    static const auto backend = std::make_shared<AuthBackend>(issuer);
    // There is one entry per request type, 13 in all. Each lambda builds a fresh request because
    // the request is moved into the backend call. The first input byte modulo 13 picks the entry,
    // so bytes 0, 13 and 26 all pick the first one.
    static const std::function<platform::Task<void>()> calls[] = {
        [] {
            VerifyAssertionRequest request("ezevar.com", configuration);
            // Gives the request an ID token and asks for the provider's credential to be returned
            // with the reply.
            request.providerIDToken = "id.token";
            request.returnIDPCredential = true;
            return ignoring(backend->callVerifyAssertion(std::move(request)));
        },
        [] { return ignoring(backend->callGetAccountInfo(GetAccountInfoRequest("access", configuration))); },
        [] { return ignoring(backend->callSecureToken(SecureTokenRequest::refreshRequest("refresh", configuration))); },
        [] { return ignoring(backend->callSetAccountInfo(SetAccountInfoRequest("access", configuration))); },
        [] { return ignoring(backend->callSignUpNewUser(SignUpNewUserRequest(configuration))); },
        [] { return ignoring(backend->callVerifyPassword(VerifyPasswordRequest("a@b.c", "pw", configuration))); },
        [] {
            return ignoring(
                backend->callCreateAuthURI(CreateAuthURIRequest("a@b.c", "http://localhost", configuration)));
        },
        [] { return ignoring(backend->call(GetProjectConfigRequest(configuration))); },
        [] { return ignoring(backend->call(GetRecaptchaConfigRequest(configuration))); },
        [] {
            return ignoring(backend->call(StartMFASignInRequest("pending", "enrollment", std::nullopt, configuration)));
        },
        [] { return ignoring(backend->callResetPassword(ResetPasswordRequest("oob", "pw", configuration))); },
        [] { return ignoring(backend->callEmailLinkSignIn(EmailLinkSignInRequest("a@b.c", "oob", configuration))); },
        [] { return ignoring(backend->callVerifyCustomToken(VerifyCustomTokenRequest("token", configuration))); },
    };
    // The first two bytes are the call selector and the failure flag; shorter inputs have nothing
    // to choose and are skipped.
    if (size < 2) return 0;
    const platform::LogCapture quiet;
    // Everything after the two header bytes is the reply body. An input of exactly two bytes gives
    // an empty body.
    issuer->reply.data = platform::Data(data + 2, data + size);
    issuer->reply.error.reset();
    // Only the lowest bit of the second byte counts. Odd means the fetch failed with status 400 in
    // the session fetcher's domain; even means it succeeded. The body is set either way.
    if (data[1] & 1) {
        issuer->reply.error = platform::Error(std::string(fetcher::kSessionFetcherStatusDomain), 400);
    }
    try {
        // Runs the chosen call on the main loop, bounded to ten seconds. A failed call surfaces
        // here as an ErrorException.
        platform::runOnMainLoop(calls[data[0] % std::size(calls)](), std::chrono::seconds(10));
    } catch (const platform::ErrorException& e) {
        // Every failure must come out in the identity client's domain, so a fetcher-domain error
        // passed through untranslated stops the fuzzer. The description is then built as well,
        // which exercises its formatting.
        require(e.error().domain() == AuthErrors::domain, "a failed call is an error of the identity client");
        (void)e.error().description();
    }
    return 0;
}
