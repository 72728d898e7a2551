// The Game Center credential from a stand-in local player, and what Linux users get without one.
#include <doctest/doctest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "auth/backend/AuthErrorCode.hpp"
#include "auth/providers/GameCenterAuthProvider.hpp"
#include "auth/providers/GameCenterLocalPlayer.hpp"
#include "platform/base/Dispatch.hpp"

using namespace brisko;
using namespace brisko::auth;

namespace {

// A local player whose answers each test sets through its public fields. InstalledPlayer installs
// it as the provider's player.
class FakeLocalPlayer : public GameCenterLocalPlayer {
public:
    // Joins every thread that sign started. Destroying a std::thread that is still joinable calls
    // std::terminate, so this join must run before the vector is destroyed.
    ~FakeLocalPlayer() override {
        for (auto& thread : answering) thread.join();
    }
    bool authenticated = true;
    // True takes the identity-verification-items route: team and game identifiers, and the display
    // name. False takes the older route: the legacy player ID and the alias.
    bool newer = true;
    // Answers from a thread of its own, as a game platform service does, rather than at once.
    bool answersFromItsOwnThread = false;
    // The signature result handed to each callback. Setting its error member makes the signature
    // request fail.
    IdentityVerificationSignature answer;
    // Atomic because sign can be reached from any thread the provider uses. It counts both
    // signature operations together, since both go through sign.
    std::atomic<int> signatureCalls{0};
    // Holds the threads that answer on their own, kept so the destructor can join them.
    std::vector<std::thread> answering;

    bool isAuthenticated() const override { return authenticated; }
    bool supportsIdentityVerificationItems() const override { return newer; }
    // The identifiers are fixed; the credential checks below expect exactly these strings for each
    // route.
    std::optional<std::string> teamPlayerID() const override { return "T:team"; }
    std::optional<std::string> gamePlayerID() const override { return "G:game"; }
    std::optional<std::string> displayName() const override { return "Display"; }
    std::optional<std::string> playerID() const override { return "G:legacy"; }
    std::optional<std::string> alias() const override { return "Alias"; }
    void fetchItemsForIdentityVerificationSignature(SignatureCallback callback) override { sign(std::move(callback)); }
    void generateIdentityVerificationSignature(SignatureCallback callback) override { sign(std::move(callback)); }
    void sign(SignatureCallback callback) {
        ++signatureCalls;
        if (answersFromItsOwnThread) {
            // Copies answer when sign is called, so the thread delivers the answer set at that
            // moment even if a test changes it later.
            answering.emplace_back([callback = std::move(callback), answer = answer] { callback(answer); });
        } else {
            // Answers within the provider's own call, on the calling thread.
            callback(answer);
        }
    }
};

// What one completion-form call delivered, as filled in by getCredential.
struct Outcome {
    int calls = 0;
    // The completion count at the moment getCredentialWithCompletion returned: 1 means it
    // completed within the call, 0 means it completed later.
    int callsBeforeReturn = 0;
    // Set once any completion has run on the main thread, and never cleared afterwards.
    bool onMain = false;
    std::shared_ptr<GameCenterAuthCredential> credential;
    platform::OptionalError error;
};

// Calls the completion form and waits for its completion (bounded).
Outcome getCredential() {
    // Guarded by a mutex because the completion may run on a thread of the player's own while the
    // test thread reads.
    struct Shared {
        std::mutex mutex;
        Outcome outcome;
    };
    auto shared = std::make_shared<Shared>();  // shared with a completion that might come late
    GameCenterAuthProvider::getCredentialWithCompletion([shared](auto credential, auto error) {
        std::lock_guard lock(shared->mutex);
        ++shared->outcome.calls;
        shared->outcome.onMain = shared->outcome.onMain || platform::isMainThread();
        shared->outcome.credential = std::move(credential);
        shared->outcome.error = std::move(error);
    });
    auto calls = [&] {
        std::lock_guard lock(shared->mutex);
        return shared->outcome.calls;
    };
    // Sampled right after the call returns and before the main loop runs, so it separates a
    // completion given at once from one that needed the loop or another thread.
    const int callsBeforeReturn = calls();
    // Runs the main loop until the first completion. CHECK records a timeout without stopping the
    // test; in that case the outcome returned has calls 0.
    CHECK(platform::MainLoop::runUntil([&] { return calls() > 0; }));
    // Locks again so the copy is not torn by a completion that arrives late.
    std::lock_guard lock(shared->mutex);
    shared->outcome.callsBeforeReturn = callsBeforeReturn;
    return shared->outcome;
}

// Installs its player on construction and removes it on destruction. Tests that make no
// InstalledPlayer therefore run with no player installed.
struct InstalledPlayer {
    std::shared_ptr<FakeLocalPlayer> player = std::make_shared<FakeLocalPlayer>();
    InstalledPlayer() { GameCenterLocalPlayer::install(player); }
    ~InstalledPlayer() { GameCenterLocalPlayer::install(nullptr); }
};

}  // namespace

// No InstalledPlayer is made here, so the provider has no local player and answers within the
// call.
TEST_CASE("without a game platform service (Linux) the credential fails at once with 17076") {
    auto outcome = getCredential();
    CHECK(outcome.callsBeforeReturn == 1);
    CHECK(outcome.calls == 1);
    CHECK_FALSE(outcome.credential);
    REQUIRE(outcome.error);
    CHECK(outcome.error->domain() == "ZIRAuthErrorDomain");
    CHECK(outcome.error->code() == 17076);
    CHECK(outcome.error->localizedDescription() ==
          "The GameKit framework is not linked. Please turn on the Game Center capability.");
}

TEST_CASE("a player who is not signed in gets 17066 without any signature request") {
    InstalledPlayer installed;
    installed.player->authenticated = false;
    auto outcome = getCredential();
    CHECK(outcome.callsBeforeReturn == 1);
    CHECK(outcome.calls == 1);
    REQUIRE(outcome.error);
    CHECK(outcome.error->code() == 17066);
    // The provider checks authentication before any signature request, so neither signature
    // operation runs.
    CHECK(installed.player->signatureCalls == 0);
}

TEST_CASE("the credential carries the signature and the identifiers of the operation used") {
    InstalledPlayer installed;
    // A key URL, a one-byte signature, a one-byte salt, timestamp 1234 and no error.
    installed.player->answer = {platform::URL::parse("https://keys.example/k.cer"), platform::Data{9},
                                platform::Data{8}, 1234, std::nullopt};
    // doctest runs the test case from the top for each subcase, so every subcase starts with a new
    // player whose newer flag is true.
    SUBCASE("newer systems: team and game identifiers, an empty player ID, the display name") {
        auto outcome = getCredential();
        REQUIRE(outcome.credential);
        // On the newer route the credential's player ID is the empty string, not the legacy ID.
        CHECK(outcome.credential->playerID() == "");
        CHECK(outcome.credential->teamPlayerID() == "T:team");
        CHECK(outcome.credential->gamePlayerID() == "G:game");
        CHECK(outcome.credential->displayName() == "Display");
        CHECK(outcome.credential->publicKeyURL()->absoluteString() == "https://keys.example/k.cer");
        CHECK(outcome.credential->signature() == platform::Data{9});
        CHECK(outcome.credential->salt() == platform::Data{8});
        CHECK(outcome.credential->timestamp() == 1234u);
    }
    SUBCASE("older systems: the legacy player ID and the alias") {
        installed.player->newer = false;
        auto outcome = getCredential();
        REQUIRE(outcome.credential);
        CHECK(outcome.credential->playerID() == "G:legacy");
        CHECK_FALSE(outcome.credential->teamPlayerID());
        CHECK(outcome.credential->displayName() == "Alias");
    }
    SUBCASE("the service's error is passed on unchanged") {
        installed.player->answer.error = platform::Error("GKErrorDomain", 3);
        auto outcome = getCredential();
        CHECK(outcome.calls == 1);
        CHECK_FALSE(outcome.credential);
        // Compared as a whole error, so both the domain and the code must come through unchanged.
        CHECK(outcome.error == platform::Error("GKErrorDomain", 3));
    }
}

TEST_CASE("the credential reaches the completion once and never on the main queue, wherever the service answers") {
    InstalledPlayer installed;
    installed.player->answer = {platform::URL::parse("https://keys.example/k.cer"), platform::Data{9},
                                platform::Data{8}, 1234, std::nullopt};
    // The same player and answer, once answering within the call and once from a thread of the
    // player's own; the checks below must hold both ways.
    for (const bool ownThread : {false, true}) {
        CAPTURE(ownThread);
        installed.player->answersFromItsOwnThread = ownThread;
        auto outcome = getCredential();
        CHECK(outcome.calls == 1);
        CHECK_FALSE(outcome.onMain);
        REQUIRE(outcome.credential);
        CHECK(outcome.credential->timestamp() == 1234u);
        // The task form, run on the main loop with the same installed player, must give the same
        // timestamp.
        CHECK(platform::runOnMainLoop(GameCenterAuthProvider::getCredential())->timestamp() == 1234u);
    }
}

// With no player installed, the task form reports the provider's failure by throwing rather than
// by returning an empty credential.
TEST_CASE("the asynchronous form throws the provider's error") {
    CHECK_THROWS_AS(platform::runOnMainLoop(GameCenterAuthProvider::getCredential()), platform::ErrorException);
}
