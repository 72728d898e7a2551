// Stand-ins for the identity service and Ezevar's sign-in, which tests cannot reach: a user with a
// scripted ID token and refresh, an identity client whose user the test sets, and an Ezevar sign-in
// that answers with scripted tokens.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/account/EzevarSignInClient.hpp"
#include "app/account/IdentityClient.hpp"
#include "platform/base/Dispatch.hpp"
#include "platform/base/Error.hpp"

namespace brisko::app::test {

// Builds the error that every failing fake call throws; a test can pass another code to see how
// the app handles a different failure.
inline platform::Error identityError(std::int64_t code = 17020) {
    return platform::Error("ZIRAuthErrorDomain", code, {{"NSLocalizedDescription", "identity failure"}});
}

class FakeIdentityUser : public IdentityUser {
public:
    explicit FakeIdentityUser(std::optional<std::string> email, std::string token = "token-1",
                              std::string uid = "uid-1")
        : email_(std::move(email)), token_(std::move(token)), uid_(std::move(uid)) {}

    std::string uid() const override { return uid_; }
    std::optional<std::string> email() const override { return email_; }
    // The cached token fails with tokenFails; a forced renewal, counted, fails with refreshFails.
    platform::Task<std::string> getIDToken(bool forcingRefresh) override {
        // A plain request counts in tokenRequests and returns the current token, which stays
        // unchanged even after a failed forced refresh.
        if (!forcingRefresh) {
            ++tokenRequests;
            if (tokenFails) throw platform::ErrorException(identityError());
            co_return token_;
        }
        ++forcedRefreshes;
        // The token is renewed before the failure check, so a failing forced refresh still counts
        // in forcedRefreshes but keeps the earlier token; two successful refreshes give
        // "refreshed-1", then "refreshed-2".
        refreshToken();
        if (refreshFails) throw platform::ErrorException(identityError());
        co_return token_;
    }

    const std::string& token() const { return token_; }
    void setToken(std::string token) { token_ = std::move(token); }
    void setUid(std::string uid) { uid_ = std::move(uid); }

    bool tokenFails = false;
    bool refreshFails = false;
    int tokenRequests = 0;
    int forcedRefreshes = 0;

private:
    // refreshCount_ grows only on success, so the next successful refresh after a failure
    // continues the numbering rather than skipping one.
    void refreshToken() {
        if (!refreshFails) token_ = "refreshed-" + std::to_string(++refreshCount_);
    }
    std::optional<std::string> email_;
    std::string token_;
    std::string uid_;
    int refreshCount_ = 0;
};

class FakeIdentityClient : public IdentityClient {
public:
    std::shared_ptr<IdentityUser> currentUser() override { return user_; }
    // A new listener is told the current user on the main queue, never during this call; the
    // handle is the listener count after the push, so the first is 1, the second 2.
    ListenerHandle addStateDidChangeListener(StateListener listener) override {
        listeners_.push_back(listener);
        auto user = user_;
        // The user is copied now, so a setUser before the queue runs posts a second call and the
        // listener sees both users in order.
        platform::DispatchQueue::main()->async([listener, user] { listener(user); });
        return listeners_.size();
    }
    platform::Task<void> signIn(std::string idToken, std::string accessToken) override {
        // The tokens are recorded before the error check, so a test can see the attempt even when
        // signInError makes it fail; on success the user has a fixed email.
        signIns.emplace_back(idToken, accessToken);
        if (signInError) throw platform::ErrorException(*signInError);
        setUser(std::make_shared<FakeIdentityUser>("signed.in@example.com"));
        co_return;
    }
    void signOut() override {
        // beforeSignOut runs first and the event is logged before a scripted failure, which leaves
        // the user in place and tells no listener.
        if (beforeSignOut) beforeSignOut();
        events->push_back("identity.signOut");
        if (signOutError) throw platform::ErrorException(*signOutError);
        setUser(nullptr);
    }

    // Changes the user and tells the listeners on the main queue, as the identity client does.
    void setUser(std::shared_ptr<IdentityUser> user) {
        user_ = std::move(user);
        for (auto& l : listeners_) {
            auto u = user_;
            platform::DispatchQueue::main()->async([l, u] { l(u); });
        }
    }
    // Tells the listeners again without a change (a token renewal must not pair again).
    void reportAgain() { setUser(user_); }

    std::vector<std::pair<std::string, std::string>> signIns;
    std::optional<platform::Error> signInError;
    std::optional<platform::Error> signOutError;
    std::function<void()> beforeSignOut;
    // Both fakes keep their events behind a shared pointer; pointing them at one vector shows the
    // order of the two sign-outs.
    std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();

private:
    std::shared_ptr<IdentityUser> user_;
    std::vector<StateListener> listeners_;
};

class FakeEzevarSignIn : public EzevarSignInClient {
public:
    // Configured only once a client ID has been set, by setConfiguration or directly by the test.
    bool hasConfiguration() override { return clientID.has_value(); }
    void setConfiguration(std::string id) override { clientID = std::move(id); }
    platform::Task<Tokens> signIn(std::uint64_t window) override {
        // The window is recorded before the scripted error is thrown, so failed sign-ins also show
        // where they were presented.
        presentedOn.push_back(window);
        if (error) throw platform::ErrorException(*error);
        co_return tokens;
    }
    bool handleURL(std::string_view url) override {
        offered.emplace_back(url);
        // Every URL is recorded; with no accepts function set, none is handled.
        return accepts && accepts(url);
    }
    void signOut() override { events->push_back("ezevar.signOut"); }

    std::optional<std::string> clientID;
    Tokens tokens{"ezevar-id-token", "ezevar-access-token"};
    std::optional<platform::Error> error;
    std::vector<std::uint64_t> presentedOn;
    std::vector<std::string> offered;
    std::function<bool(std::string_view)> accepts;
    std::shared_ptr<std::vector<std::string>> events = std::make_shared<std::vector<std::string>>();
};

}  // namespace brisko::app::test
