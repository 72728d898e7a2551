// The Game Center credential: the local player's identifiers and its identity-verification signature.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "auth/providers/AuthCredential.hpp"
#include "platform/net/URL.hpp"
#include "platform/storage/KeyedArchiver.hpp"
#include "platform/storage/KeyedUnarchiver.hpp"

namespace brisko::auth {

// A URL in a keyed archive, under the platform's class name.
struct ArchivedURL {
    // A URL is written and read under the platform's URL class name and its relative-string key,
    // not under a class name of this library.
    static constexpr std::string_view kArchiveClassName = "NSURL";
    static constexpr std::string_view kRelativeKey = "NS.relative";

    platform::URL url;

    void encodeWithCoder(platform::KeyedArchiver& coder) const;
    static std::shared_ptr<ArchivedURL> initWithCoder(platform::KeyedUnarchiver& coder);
};

// The identity client sends it to the Game Center sign-in endpoint, never through a verify-assertion
// request.
class GameCenterAuthCredential final : public AuthCredential {
public:
    // The credential is archived under this class name, with each field under its own key below.
    static constexpr std::string_view kArchiveClassName = "ZIRGameCenterAuthCredential";
    static constexpr std::string_view kPlayerIDKey = "playerID";
    static constexpr std::string_view kTeamPlayerIDKey = "teamPlayerID";
    static constexpr std::string_view kGamePlayerIDKey = "gamePlayerID";
    static constexpr std::string_view kPublicKeyURLKey = "publicKeyURL";
    static constexpr std::string_view kSignatureKey = "signature";
    static constexpr std::string_view kSaltKey = "salt";
    static constexpr std::string_view kTimestampKey = "timestamp";
    static constexpr std::string_view kDisplayNameKey = "displayName";

    // Every field is optional, so a decoded archive that lacks an entry still gives a credential,
    // with that field absent.
    struct Fields {
        // The provider sets this to an empty string on systems with identity-verification items,
        // where it fills teamPlayerID and gamePlayerID instead; on older systems only this ID is
        // set.
        std::optional<std::string> playerID;
        std::optional<std::string> teamPlayerID;
        std::optional<std::string> gamePlayerID;
        std::optional<platform::URL> publicKeyURL;
        std::optional<platform::Data> signature;
        std::optional<platform::Data> salt;
        // Optional, so an absent timestamp stays distinct from a timestamp of 0.
        std::optional<std::uint64_t> timestamp;
        std::optional<std::string> displayName;
        // Compares field by field, so two credentials with the same values compare equal.
        bool operator==(const Fields&) const = default;
    };

    // Takes the whole set by value and moves it into the const member.
    explicit GameCenterAuthCredential(Fields fields);

    const std::optional<std::string>& playerID() const { return fields_.playerID; }
    const std::optional<std::string>& teamPlayerID() const { return fields_.teamPlayerID; }
    const std::optional<std::string>& gamePlayerID() const { return fields_.gamePlayerID; }
    const std::optional<platform::URL>& publicKeyURL() const { return fields_.publicKeyURL; }
    const std::optional<platform::Data>& signature() const { return fields_.signature; }
    const std::optional<platform::Data>& salt() const { return fields_.salt; }
    const std::optional<std::uint64_t>& timestamp() const { return fields_.timestamp; }
    const std::optional<std::string>& displayName() const { return fields_.displayName; }
    // Gives the whole set in one call, so callers can compare it with the == of Fields.
    const Fields& fields() const { return fields_; }

    void encodeWithCoder(platform::KeyedArchiver& coder) const;
    // Always an object: each missing or unsuitable entry leaves its field absent.
    static std::shared_ptr<GameCenterAuthCredential> initWithCoder(platform::KeyedUnarchiver& coder);

private:
    // Const, so the credential never changes after it is built.
    const Fields fields_;
};

}  // namespace brisko::auth
