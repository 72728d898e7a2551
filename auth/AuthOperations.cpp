// The identity client's public operations: credential sign-in and the other sign-ins, the sign-in-method
// lookup, password reset and action codes, e-mail links, the emulator, the app language and token
// revocation.
#include "auth/ActionCodeSettingsValues.hpp"
#include "auth/Auth.hpp"
#include "auth/AuthLog.hpp"
#include "auth/AuthTasks.hpp"
#include "auth/backend/AuthBackend.hpp"
#include "auth/backend/AuthErrorUtils.hpp"
#include "auth/providers/ActionCodeInfo.hpp"
#include "auth/providers/ActionCodeSettings.hpp"
#include "auth/providers/AuthProviderID.hpp"
#include "auth/providers/AuthWebUtils.hpp"
#include "auth/providers/EmailAuthCredential.hpp"
#include "auth/providers/GameCenterAuthCredential.hpp"
#include "auth/providers/OAuthCredential.hpp"
#include "platform/base/Log.hpp"
#include "platform/storage/Locale.hpp"

namespace brisko::auth {

namespace {
using Result = std::shared_ptr<AuthDataResult>;

// A refusal of the client itself (a caller broke a rule): reported, never a stopped process.
platform::Error refusal(std::string_view description) {
    // Builds an internalError that carries the given text. Callers throw it inside a task or
    // return it as a failed task, so the caller gets it through its completion or awaited result.
    return AuthErrorUtils::describedError(AuthErrorCode::internalError, description);
}

// The query pairs of an e-mail link: its own query, else the query of the URL in its query.
AuthWebUtils::Query emailLinkQueryItems(std::string_view link) {
    // Parsing the link text itself comes first, and any pairs it yields win. When none come out,
    // the link is parsed as a URL and only its query part is parsed. A link that does not parse,
    // or has no query, gives an empty set, which isSignIn reads as "not a sign-in link".
    auto pairs = AuthWebUtils::parseURLQuery(link);
    if (!pairs.empty()) return pairs;
    auto url = platform::URL::parse(link);
    if (!url || !url->query()) return {};
    return AuthWebUtils::parseURLQuery(*url->query());
}

// Sends a request whose reply is not read.
template <class Request> platform::Task<void> wrapAsyncRPCTask(std::shared_ptr<Auth> auth, Request request) {
    // The reply is discarded, but an error thrown by the call still ends the task, so the caller
    // sees it.
    co_await auth->backend()->call(std::move(request));
}

// The address a password-reset code was sent to.
platform::Task<std::string> emailOf(platform::Task<std::shared_ptr<ActionCodeInfo>> info) {
    // Any error from the awaited lookup, such as a reply without an address, passes through
    // unchanged. Only a successful lookup reaches the email read.
    co_return (co_await std::move(info))->email();
}

// An account's creation is refused before any request without a password or an address.
platform::OptionalError accountCreationRefusal(const std::string& email, const std::string& password) {
    // The password is checked first, so an empty password together with an empty address reports
    // the weak-password error, not missingEmail.
    if (password.empty()) return AuthErrorUtils::weakPasswordError(std::string("Missing password"));
    if (email.empty()) return AuthErrorUtils::makeError(AuthErrorCode::missingEmail);
    return std::nullopt;
}
}  // namespace

// --- The sign-in roads ---

platform::Task<Result> Auth::internalSignInAndRetrieveData(std::shared_ptr<const AuthCredential> credential,
                                                           bool isReauthentication) {
    // Holding a strong reference keeps the client alive across every suspension below, even if the
    // caller drops its own.
    auto self = shared_from_this();
    // A link-form e-mail credential takes the link road. Otherwise a missing password becomes an
    // empty string, which internalSignInUser refuses before any request.
    if (auto email = std::dynamic_pointer_cast<const EmailAuthCredential>(credential)) {
        if (const auto* link = email->link()) co_return co_await internalSignInAndRetrieveData(email->email(), *link);
        auto user = co_await internalSignInUser(email->email(), email->password() ? *email->password() : std::string());
        // A password sign-in always reports the e-mail provider and isNewUser false; no profile or
        // username is available on this road.
        co_return std::make_shared<AuthDataResult>(
            user,
            std::make_shared<AdditionalUserInfo>(std::string(kEmailProviderID), std::nullopt, std::nullopt, false));
    }
    // Game Center credentials need their own request and checks, so they never reach the assertion
    // request below.
    if (auto gameCenter = std::dynamic_pointer_cast<const GameCenterAuthCredential>(credential)) {
        co_return co_await signInAndRetrieveData(gameCenter);
    }
    // Every other credential is verified as an assertion. Reauthentication turns autoCreate off,
    // so a reauthentication never creates a new account.
    VerifyAssertionRequest request(credential->provider(), requestConfiguration_);
    request.autoCreate = !isReauthentication;
    // The credential writes its own provider-specific fields into the request; the request is
    // moved only after this.
    credential->prepare(request);
    auto response = co_await backend_->call(std::move(request));
    // The server asks for confirmation when the address already belongs to another sign-in method.
    // The error carries an OAuth credential rebuilt from the reply when one can be built, and an
    // empty value otherwise.
    if (response.needConfirmation) {
        std::optional<platform::Value> updated;
        if (auto credential = OAuthCredential::initFromVerifyAssertionResponse(response)) {
            updated = platform::Value::object(std::move(credential));
        }
        throw platform::ErrorException(
            AuthErrorUtils::accountExistsWithDifferentCredentialError(response.email, updated));
    }
    // The additional user info below needs a provider id, so a reply without one, or with an empty
    // one, is reported as an unexpected response.
    if (!response.providerID || response.providerID->empty()) {
        throw platform::ErrorException(AuthErrorUtils::unexpectedResponseWithDictionary(std::nullopt));
    }
    // Users from this road are never marked anonymous.
    auto user = co_await User::makeFromTokens(self, response.idToken, response.approximateExpirationDate,
                                              response.refreshToken, false);
    auto info = std::make_shared<AdditionalUserInfo>(*response.providerID, response.profile, response.username,
                                                     response.isNewUser);
    // The result also carries any OAuth credential the reply holds. This is a second build from
    // the same reply, independent of the one for the confirmation error.
    co_return std::make_shared<AuthDataResult>(user, std::move(info),
                                               OAuthCredential::initFromVerifyAssertionResponse(response));
}

platform::Task<Result> Auth::internalSignInAndRetrieveData(std::string email, std::string link) {
    auto self = shared_from_this();
    // The link must pass the same test callers use, with an oobCode and mode equal to signIn,
    // before its code is read or anything is sent.
    if (!isSignIn(link)) throw platform::ErrorException(refusal(kInvalidEmailLinkMessage));
    const auto pairs = emailLinkQueryItems(link);
    auto code = pairs.find("oobCode");
    if (code == pairs.end()) throw platform::ErrorException(refusal(kMissingOOBCodeInLinkMessage));
    // Only the oobCode value is sent, with the address; the other query pairs are not used.
    auto response =
        co_await backend_->call(EmailLinkSignInRequest(std::move(email), code->second, requestConfiguration_));
    auto user = co_await User::makeFromTokens(self, response.idToken, response.approximateExpirationDate,
                                              response.refreshToken, false);
    // A link sign-in reports the e-mail provider, and takes isNewUser from the reply.
    co_return std::make_shared<AuthDataResult>(user, std::make_shared<AdditionalUserInfo>(std::string(kEmailProviderID),
                                                                                          std::nullopt, std::nullopt,
                                                                                          response.isNewUser));
}

platform::Task<Result> Auth::signInAndRetrieveData(std::shared_ptr<const GameCenterAuthCredential> credential) {
    auto self = shared_from_this();
    // All three signing fields are required. If any one is missing, the credential is refused
    // before any request is built.
    if (!credential->publicKeyURL() || !credential->signature() || !credential->salt()) {
        throw platform::ErrorException(refusal(kGameCenterCredentialMessage));
    }
    SignInWithGameCenterRequest request(*credential->publicKeyURL(), *credential->signature(), *credential->salt(),
                                        requestConfiguration_);
    // The player ids, timestamp and display name are copied as they are, including when they are
    // empty optionals.
    request.playerID = credential->playerID();
    request.teamPlayerID = credential->teamPlayerID();
    request.gamePlayerID = credential->gamePlayerID();
    request.timestamp = credential->timestamp();
    request.displayName = credential->displayName();
    // A tenant is sent only when the request configuration has a client behind it.
    request.tenantID = requestConfiguration_->auth() ? tenantID() : std::nullopt;
    auto response = co_await backend_->call(std::move(request));
    auto user = co_await User::makeFromTokens(self, response.idToken, response.approximateExpirationDate,
                                              response.refreshToken, false);
    co_return std::make_shared<AuthDataResult>(
        user, std::make_shared<AdditionalUserInfo>(std::string(kGameCenterProviderID), std::nullopt, std::nullopt,
                                                   response.isNewUser));
}

platform::Task<std::shared_ptr<User>> Auth::internalSignInUser(std::string email, std::string password) {
    auto self = shared_from_this();
    // The request is built before the check, so the check reads the moved-in password from the
    // request.
    VerifyPasswordRequest request(std::move(email), std::move(password), requestConfiguration_);
    // An empty password is answered as a wrong password locally, without a request.
    if (request.password.empty())
        throw platform::ErrorException(AuthErrorUtils::makeError(AuthErrorCode::wrongPassword));
    auto response = co_await backend_->call(std::move(request));
    co_return co_await User::makeFromTokens(self, response.idToken, response.approximateExpirationDate,
                                            response.refreshToken, false);
}

platform::Task<Result> Auth::signInFlow(std::shared_ptr<Auth> self, platform::Task<Result> road) {
    // An error from the road propagates out of this co_await, so updateCurrentUser is skipped and
    // the current user stays as it was.
    auto result = co_await std::move(road);
    // The user becomes current, without force and saved to disk, before the result reaches any
    // caller. A completion therefore already sees the new current user.
    self->updateCurrentUser(result->user(), false, true);
    co_return result;
}

// --- Sign-in operations ---

platform::Task<Result> Auth::signIn(std::shared_ptr<const AuthCredential> credential) {
    // The road is created here and wrapped in signInFlow, so every credential sign-in updates the
    // current user only after it succeeds.
    return awayFromCaller(signInFlow(shared_from_this(), internalSignInAndRetrieveData(std::move(credential), false)));
}

void Auth::signIn(std::shared_ptr<const AuthCredential> credential, AuthDataResultCallback completion) {
    // The callback form starts the task version and hands its result or error to the completion.
    startOperation(signIn(std::move(credential)), std::move(completion), "signIn(with:)");
}

platform::Task<Result> Auth::signIn(std::string email, std::string password) {
    // A password sign-in is turned into an e-mail credential, so it follows the credential road
    // and its EmailAuthCredential branch.
    return signIn(
        std::make_shared<EmailAuthCredential>(std::move(email), EmailAuthCredential::Password{std::move(password)}));
}

void Auth::signIn(std::string email, std::string password, AuthDataResultCallback completion) {
    startOperation(signIn(std::move(email), std::move(password)), std::move(completion), "signIn(withEmail:password:)");
}

platform::Task<Result> Auth::signInWithEmailLink(std::string email, std::string link) {
    // The Link tag makes the credential's link() present, so the credential road sends it to the
    // link sign-in.
    return signIn(std::make_shared<EmailAuthCredential>(std::move(email), EmailAuthCredential::Link{std::move(link)}));
}

void Auth::signInWithEmailLink(std::string email, std::string link, AuthDataResultCallback completion) {
    startOperation(signInWithEmailLink(std::move(email), std::move(link)), std::move(completion),
                   "signIn(withEmail:link:)");
}

platform::Task<Result> Auth::signInAnonymously() {
    auto road = [](std::shared_ptr<Auth> auth) -> platform::Task<Result> {
        // A client whose current user is already anonymous gets that same user back, with no
        // request and no additional info. signInFlow then sets it as current again.
        auto current = auth->currentUserField();
        if (current && current->isAnonymous()) co_return std::make_shared<AuthDataResult>(current);
        // A sign-up request that carries only the configuration creates the anonymous account. Its
        // user is made with the anonymous flag set, and is reported as new with an empty provider
        // id.
        auto response = co_await auth->backend_->call(SignUpNewUserRequest(auth->requestConfiguration_));
        auto user = co_await User::makeFromTokens(auth, response.idToken, response.approximateExpirationDate,
                                                  response.refreshToken, true);
        co_return std::make_shared<AuthDataResult>(
            user, std::make_shared<AdditionalUserInfo>("", std::nullopt, std::nullopt, true));
    };
    auto self = shared_from_this();
    return awayFromCaller(signInFlow(self, road(self)));
}

void Auth::signInAnonymously(AuthDataResultCallback completion) {
    startOperation(signInAnonymously(), std::move(completion), "signInAnonymously()");
}

void Auth::signInAnonymouslyWithCompletionHandler(AuthDataResultCallback block) {
    // The block is called from the sign-in's task, not on the main queue.
    startTask(completing(signInAnonymously(), std::move(block), CompletionQueue::task),
              "signInAnonymouslyWithCompletionHandler");
}

platform::Task<Result> Auth::signInWithCustomToken(std::string token) {
    auto road = [](std::shared_ptr<Auth> auth, std::string token) -> platform::Task<Result> {
        // The token is sent as given; any check of its content happens in the backend call.
        auto response = co_await auth->backend_->call(VerifyCustomTokenRequest(token, auth->requestConfiguration_));
        auto user = co_await User::makeFromTokens(auth, response.idToken, response.approximateExpirationDate,
                                                  response.refreshToken, false);
        co_return std::make_shared<AuthDataResult>(
            user, std::make_shared<AdditionalUserInfo>("", std::nullopt, std::nullopt, response.isNewUser));
    };
    auto self = shared_from_this();
    return awayFromCaller(signInFlow(self, road(self, std::move(token))));
}

void Auth::signInWithCustomToken(std::string token, AuthDataResultCallback completion) {
    startOperation(signInWithCustomToken(std::move(token)), std::move(completion), "signIn(withCustomToken:)");
}

platform::Task<Result> Auth::createUser(std::string email, std::string password) {
    // A refusal here returns an already failed task, so no road is created and signInFlow never
    // runs.
    if (auto refused = accountCreationRefusal(email, password)) return failedTask<Result>(*refused);
    auto road = [](std::shared_ptr<Auth> auth, std::string email, std::string password) -> platform::Task<Result> {
        auto response = co_await auth->backend_->call(SignUpNewUserRequest(
            std::move(email), std::move(password), std::nullopt, std::nullopt, auth->requestConfiguration_));
        auto user = co_await User::makeFromTokens(auth, response.idToken, response.approximateExpirationDate,
                                                  response.refreshToken, false);
        co_return std::make_shared<AuthDataResult>(
            user,
            std::make_shared<AdditionalUserInfo>(std::string(kEmailProviderID), std::nullopt, std::nullopt, true));
    };
    auto self = shared_from_this();
    return awayFromCaller(signInFlow(self, road(self, std::move(email), std::move(password))));
}

void Auth::createUser(std::string email, std::string password, AuthDataResultCallback completion) {
    // Refused at once, on the caller's thread, before any request.
    if (auto refused = accountCreationRefusal(email, password)) {
        // The completion may be empty. When present, it gets a null result and the refusal.
        if (completion) completion(nullptr, std::move(refused));
        return;
    }
    startOperation(createUser(std::move(email), std::move(password)), std::move(completion),
                   "createUser(withEmail:password:)");
}

platform::Task<std::vector<std::string>> Auth::fetchSignInMethods(std::string email) {
    auto lookUp = [](std::shared_ptr<Auth> auth, std::string email) -> platform::Task<std::vector<std::string>> {
        // The lookup sends the address with a fixed continue address. Only the reply's sign-in
        // method list is used.
        auto response = co_await auth->backend_->call(CreateAuthURIRequest(
            std::move(email), std::string(kSignInMethodsContinueURI), auth->requestConfiguration_));
        co_return std::move(response.signinMethods);  // empty when the reply has no list
    };
    return awayFromCaller(lookUp(shared_from_this(), std::move(email)));
}

void Auth::fetchSignInMethods(
    std::string email,
    std::function<void(std::optional<std::vector<std::string>>, platform::OptionalError)> completion) {
    startOperation(fetchSignInMethods(std::move(email)), std::move(completion), "fetchSignInMethods(forEmail:)");
}

// --- Password reset, action codes and e-mail links ---

platform::Task<void> Auth::confirmPasswordReset(std::string code, std::string newPassword) {
    // Confirming a reset sends the code and the new password; the reply is not read, so success
    // carries no value.
    return awayFromCaller(wrapAsyncRPCTask(
        shared_from_this(), ResetPasswordRequest(std::move(code), std::move(newPassword), requestConfiguration_)));
}

void Auth::confirmPasswordReset(std::string code, std::string newPassword, Callback completion) {
    startOperation(confirmPasswordReset(std::move(code), std::move(newPassword)), std::move(completion),
                   "confirmPasswordReset");
}

platform::Task<std::shared_ptr<ActionCodeInfo>> Auth::checkActionCode(std::string code) {
    auto check = [](std::shared_ptr<Auth> auth, std::string code) -> platform::Task<std::shared_ptr<ActionCodeInfo>> {
        // Checking a code sends the same reset request without a new password. The reply's request
        // type picks the operation, and the address it names is required.
        auto response = co_await auth->backend_->call(
            ResetPasswordRequest(std::move(code), std::nullopt, auth->requestConfiguration_));
        if (!response.email) throw platform::ErrorException(refusal(kMissingResetPasswordResponseMessage));
        co_return std::make_shared<ActionCodeInfo>(ActionCodeInfo::actionCodeOperation(response.requestType),
                                                   *response.email, response.verifiedEmail);
    };
    return awayFromCaller(check(shared_from_this(), std::move(code)));
}

void Auth::checkActionCode(std::string code,
                           std::function<void(std::shared_ptr<ActionCodeInfo>, platform::OptionalError)> completion) {
    startOperation(checkActionCode(std::move(code)), std::move(completion), "checkActionCode");
}

platform::Task<std::string> Auth::verifyPasswordResetCode(std::string code) {
    // The check is reused and reduced to its address. Any error from the check, including a reply
    // without an address, reaches the caller unchanged.
    return emailOf(checkActionCode(std::move(code)));
}

void Auth::verifyPasswordResetCode(
    std::string code, std::function<void(std::optional<std::string>, platform::OptionalError)> completion) {
    startOperation(verifyPasswordResetCode(std::move(code)), std::move(completion), "verifyPasswordResetCode");
}

platform::Task<void> Auth::applyActionCode(std::string code) {
    // Applying a code is an account-info update with no token, only the oobCode set.
    SetAccountInfoRequest request(std::nullopt, requestConfiguration_);
    request.oobCode = std::move(code);
    return awayFromCaller(wrapAsyncRPCTask(shared_from_this(), std::move(request)));
}

void Auth::applyActionCode(std::string code, Callback completion) {
    startOperation(applyActionCode(std::move(code)), std::move(completion), "applyActionCode");
}

platform::Task<void> Auth::sendPasswordReset(std::string email, std::shared_ptr<const ActionCodeSettings> settings) {
    // The settings may be null; the two-argument overload passes nullptr. They are turned into
    // request values either way.
    return awayFromCaller(wrapAsyncRPCTask(
        shared_from_this(), GetOOBConfirmationCodeRequest::forPasswordReset(
                                std::move(email), actionCodeSettingsValues(settings), requestConfiguration_)));
}

void Auth::sendPasswordReset(std::string email, std::shared_ptr<const ActionCodeSettings> settings,
                             Callback completion) {
    startOperation(sendPasswordReset(std::move(email), std::move(settings)), std::move(completion),
                   "sendPasswordReset");
}

void Auth::sendPasswordReset(std::string email, Callback completion) {
    // Forwarding with nullptr makes this overload the same as a reset with no action code
    // settings.
    sendPasswordReset(std::move(email), nullptr, std::move(completion));
}

platform::Task<void> Auth::sendSignInLink(std::string email, std::shared_ptr<const ActionCodeSettings> settings) {
    // An e-mail link only works when it is handled in the app, so null settings or handleCodeInApp
    // false fail before any request.
    if (!settings || !settings->handleCodeInApp()) return failedTask(refusal(kHandleCodeInAppMessage));
    return awayFromCaller(wrapAsyncRPCTask(
        shared_from_this(), GetOOBConfirmationCodeRequest::forEmailLinkSignIn(
                                std::move(email), actionCodeSettingsValues(settings), requestConfiguration_)));
}

void Auth::sendSignInLink(std::string email, std::shared_ptr<const ActionCodeSettings> settings, Callback completion) {
    startOperation(sendSignInLink(std::move(email), std::move(settings)), std::move(completion), "sendSignInLink");
}

bool Auth::isSignIn(std::string_view link) const {
    // An empty link is never a sign-in link, and it is not parsed.
    if (link.empty()) return false;
    const auto pairs = emailLinkQueryItems(link);
    auto mode = pairs.find("mode");
    // Both conditions must hold. For example, a query of mode=signIn&oobCode=abc passes, while
    // mode=resetPassword&oobCode=abc or mode=signIn alone does not.
    return pairs.contains("oobCode") && mode != pairs.end() && mode->second == "signIn";
}

// --- Emulator, language and revocation ---

void Auth::useAppLanguage() {
    // The configuration pointer is copied so the queued work holds it, not the client.
    auto configuration = requestConfiguration_;
    // sync blocks until the work has run, so the language is set when this returns.
    authGlobalWorkQueue()->sync([configuration] {
        const auto languages = platform::Locale::preferredLanguages();
        // With no preferred language, the code is cleared rather than left as it was.
        configuration->setLanguageCode(languages.empty() ? std::nullopt
                                                         : std::optional<std::string>(languages.front()));
    });
}

bool Auth::useEmulator(std::string host, std::int64_t port) {
    // A refused address leaves the client as it was: an address that cannot be parsed would fail every
    // later request.
    if (host.empty() || host.front() == '[' || port < 0) {
        platform::log(platform::LogLevel::error, "auth",
                      host.empty()
                          ? kEmptyEmulatorHostMessage
                          : std::string_view("Cannot connect to an emulator at an address that cannot be parsed"));
        return false;
    }
    // A host with a colon is put in brackets. For example, host ::1 and port 9099 give [::1]:9099,
    // while localhost and 9099 give localhost:9099.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    auto configuration = requestConfiguration_;
    auto address = host + ":" + std::to_string(port);
    // As with the language, the address is set on the shared work queue, and set before this
    // returns.
    authGlobalWorkQueue()->sync([configuration, address] { configuration->setEmulatorHostAndPort(address); });
    return true;
}

platform::Task<void> Auth::revokeToken(std::string authorizationCode) {
    // The user is taken once, before the task starts; a later sign-out does not change which
    // user's token is used.
    auto user = currentUserField();
    // Nothing to revoke for: say so rather than never answering.
    if (!user) return failedTask(AuthErrorUtils::makeError(AuthErrorCode::nullUser));
    auto revoke = [](std::shared_ptr<Auth> auth, std::shared_ptr<User> user,
                     std::string authorizationCode) -> platform::Task<void> {
        // The stored token is used without forcing a refresh. A failure to get it ends the task
        // before the revoke request is sent.
        const auto token = co_await user->internalGetToken(false, auth->backend_);
        co_await auth->backend_->call(
            RevokeTokenRequest(std::move(authorizationCode), token, auth->requestConfiguration_));
    };
    return awayFromCaller(revoke(shared_from_this(), std::move(user), std::move(authorizationCode)));
}

void Auth::revokeToken(std::string authorizationCode, Callback completion) {
    // The completion gets the task's outcome, including the nullUser error when no one is signed
    // in.
    startOperation(revokeToken(std::move(authorizationCode)), std::move(completion), "revokeToken");
}

}  // namespace brisko::auth
