// The per-user serialising object on which account changes run one at a time between their awaits
// (links, unlinks, change sets, new tokens and profile refreshes), and the line in which the user's
// public operations take their turns.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/AuthTasks.hpp"
#include "auth/User.hpp"
#include "auth/backend/AuthBackend.hpp"
#include "auth/backend/GetAccountInfoRequest.hpp"
#include "auth/backend/SetAccountInfoRequest.hpp"
#include "platform/base/Async.hpp"

namespace brisko::auth {

class AuthCredential;
class AuthDataResult;
class SecureTokenService;

inline constexpr std::string_view kUserProfileUpdateQueueLabel = "com.ezevar.zudiridi.auth.userProfileUpdate";

class UserProfileUpdate {
public:
    using ChangeBlock = std::function<void(const GetAccountInfoResponse::User&, SetAccountInfoRequest&)>;

    // A place in the line of every public operation that acts on the user's account at the service
    // (profile changes, e-mail and password changes, links, unlinks, reloads, re-authentications,
    // verification mails, the deletion, second factors' enrolments and withdrawals). They start and run
    // one at a time, in the order their places were taken. An operation's task takes its place when it
    // starts (a task not yet started holds none); a completion form starts its task at once, from the
    // work queue, so completion forms called one after the other take their places in that order. Two
    // changes made one after the other reach the service in that order and the later one wins. A place
    // is given up when its object goes, also when its update never started.
    class Turn {
    public:
        ~Turn();
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        // Waits until every place taken before this one has been given up.
        platform::Task<void> begin();

    private:
        friend class UserProfileUpdate;
        struct Line;
        Turn(std::shared_ptr<Line> line, std::uint64_t number) : line_(std::move(line)), number_(number) {}
        // Takes the next place in the line.
        static std::shared_ptr<Turn> take(const std::shared_ptr<Line>& line);
        std::shared_ptr<Line> line_;
        std::uint64_t number_;
    };

    // Runs one update in its place in the line: the place is taken when the returned task starts, and
    // the update runs, away from the caller, once every place taken before has been given up. The task
    // holds the line, not this object, so it may outlive the user.
    template <class T> platform::Task<T> inTurn(platform::Task<T> update) { return inLine(line_, std::move(update)); }

    UserProfileUpdate();

    platform::Task<std::shared_ptr<AuthDataResult>> link(std::shared_ptr<User> user,
                                                         std::shared_ptr<const AuthCredential> credential);
    platform::Task<std::shared_ptr<User>> unlink(std::shared_ptr<User> user, std::string provider);
    platform::Task<void> executeUserUpdateWithChanges(std::shared_ptr<User> user, ChangeBlock changeBlock);
    platform::Task<void> updateTokenAndRefresh(std::shared_ptr<User> user, std::string idToken,
                                               std::string refreshToken, std::optional<platform::Date> expirationDate);
    platform::Task<void> setTokenService(std::shared_ptr<User> user, std::shared_ptr<SecureTokenService> tokenService);
    platform::Task<GetAccountInfoResponse::User> getAccountInfoRefreshingCache(std::shared_ptr<User> user);

private:
    template <class T> static platform::Task<T> inLine(std::shared_ptr<Turn::Line> line, platform::Task<T> update) {
        auto turn = Turn::take(line);
        co_await turn->begin();
        co_return co_await awayFromCaller(std::move(update));
    }
    // Installs the new tokens of an account-update reply, when it carries both; false when it does not.
    static platform::Task<bool> installReplyTokens(UserProfileUpdate* self, std::shared_ptr<User> user,
                                                   SetAccountInfoResponse response);
    platform::Actor actor_;
    std::shared_ptr<Turn::Line> line_;
};

// Awaits one step of a user's account operation; when it fails, the user is first signed out if the
// error's code says its token is dead, and the error goes on.
template <class T> platform::Task<T> signingOutOnDeadToken(std::shared_ptr<User> user, platform::Task<T> step) {
    std::optional<platform::Error> failure;
    try {
        co_return co_await std::move(step);
    } catch (...) {
        failure = currentError();
    }
    user->signOutIfTokenIsInvalid(*failure);
    throw platform::ErrorException(*failure);
}

// The call step of a user's account operations: one request through the user's backend, signing the
// user out on a dead token (the service's refusal or a second factor asked for go on as errors).
template <class Request>
platform::Task<typename Request::Response> callStep(const std::shared_ptr<User>& user, Request request) {
    return signingOutOnDeadToken(user, user->backend()->call(std::move(request)));
}

}  // namespace brisko::auth
