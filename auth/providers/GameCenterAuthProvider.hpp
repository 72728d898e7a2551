// The Game Center provider: a credential from the local player's identity-verification signature.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "auth/providers/AuthProviderID.hpp"
#include "auth/providers/GameCenterAuthCredential.hpp"
#include "platform/base/Async.hpp"
#include "platform/base/Error.hpp"

namespace brisko::auth {

class GameCenterAuthProvider {
public:
    using Completion = std::function<void(std::shared_ptr<GameCenterAuthCredential>, platform::OptionalError)>;

    static constexpr std::string_view id = kGameCenterProviderID;

    GameCenterAuthProvider() = delete;

    // The credential from the local player's signature. The task form is the operation: it fails with
    // 17076 when there is no game platform service (always the case on Linux), 17066 when the player is
    // not signed in, or the service's error. The completion form calls its completion exactly once, never
    // on the main queue: the first two refusals before returning, on the caller's thread; the credential
    // or the service's error in the task, once the service has answered.
    static platform::Task<std::shared_ptr<GameCenterAuthCredential>> getCredential();
    static void getCredentialWithCompletion(Completion completion);
};

}  // namespace brisko::auth
