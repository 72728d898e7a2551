// Getting a Game Center credential from the local player.
#include "auth/providers/GameCenterAuthProvider.hpp"

#include <variant>

#include "auth/AuthTasks.hpp"
#include "auth/backend/AuthErrorUtils.hpp"
#include "auth/providers/GameCenterLocalPlayer.hpp"

namespace brisko::auth {

namespace {

using Player = std::shared_ptr<GameCenterLocalPlayer>;

// The local player when it can sign; else the refusal: 17076 without a game platform service, 17066 for
// a player who is not signed in.
std::variant<Player, platform::Error> signingPlayer() {
    auto player = GameCenterLocalPlayer::localPlayer();
    if (!player) return AuthErrorUtils::makeError(AuthErrorCode::gameKitNotLinked);
    if (!player->isAuthenticated()) return AuthErrorUtils::makeError(AuthErrorCode::localPlayerNotAuthenticated);
    return player;
}

// The player's identity-verification signature and identifiers, from the operation its system offers;
// the service's error is thrown unchanged.
platform::Task<std::shared_ptr<GameCenterAuthCredential>> credentialOf(Player player) {
    const bool newer = player->supportsIdentityVerificationItems();
    auto signature = co_await platform::withContinuation<IdentityVerificationSignature>(
        [&player, newer](platform::Continuation<IdentityVerificationSignature> c) {
            auto answer = [c](IdentityVerificationSignature signature) mutable { c.resume(std::move(signature)); };
            if (newer) {
                player->fetchItemsForIdentityVerificationSignature(std::move(answer));
            } else {
                player->generateIdentityVerificationSignature(std::move(answer));
            }
        });
    if (signature.error) throw platform::ErrorException(std::move(*signature.error));
    GameCenterAuthCredential::Fields fields;
    if (newer) {
        fields.playerID = std::string();
        fields.teamPlayerID = player->teamPlayerID();
        fields.gamePlayerID = player->gamePlayerID();
        fields.displayName = player->displayName();
    } else {
        fields.playerID = player->playerID();
        fields.displayName = player->alias();
    }
    fields.publicKeyURL = std::move(signature.publicKeyURL);
    fields.signature = std::move(signature.signature);
    fields.salt = std::move(signature.salt);
    fields.timestamp = signature.timestamp;
    co_return std::make_shared<GameCenterAuthCredential>(std::move(fields));
}

}  // namespace

platform::Task<std::shared_ptr<GameCenterAuthCredential>> GameCenterAuthProvider::getCredential() {
    auto player = signingPlayer();
    if (auto* refusal = std::get_if<platform::Error>(&player)) {
        return failedTask<std::shared_ptr<GameCenterAuthCredential>>(std::move(*refusal));
    }
    return awayFromCaller(credentialOf(std::get<Player>(std::move(player))));
}

void GameCenterAuthProvider::getCredentialWithCompletion(Completion completion) {
    // A refusal comes at once, on the caller's thread.
    auto player = signingPlayer();
    if (auto* refusal = std::get_if<platform::Error>(&player)) {
        if (completion) completion(nullptr, std::move(*refusal));
        return;
    }
    startTask(completing(getCredential(), std::move(completion), CompletionQueue::task), "getCredential()");
}

}  // namespace brisko::auth
