// The private copy of our KWin script that KWin loads: the script's text with the secret of one load in
// place of its mark, in a folder of the app's own: $XDG_RUNTIME_DIR/brisko-desktop, else (no runtime
// folder, or one KWin's user cannot pass into) brisko-desktop-<uid> in the temporary folder, which goes
// with the last copy in it. Folder (0700) and file (0600) are made without following links and belong
// to the user KWin runs as: the app's own user, but for sessions where a process of root drives the
// KWin of another user (the tests). The file goes with the object.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "platform/base/UniqueFd.hpp"

namespace brisko::platform {

class KWinScriptCopy {
public:
    // What the script holds in place of the secret.
    static constexpr std::string_view kSecretMark = "@BRISKO_KWIN_SECRET@";

    // The folder the copies for `reader` (KWin's user) are made in: the first place above whose every
    // parent folder `reader` may pass through, else the runtime folder's (which then fails).
    static std::filesystem::path folder(uid_t reader = ::geteuid());

    // Copies the script at `script` with `secret` in place of its one mark, for `reader` (KWin's user)
    // alone. Copies that an earlier run left behind are removed first when no other copy of this
    // process lives: call it only as the one instance (the owner of the app's bus name). Nothing, with
    // `failure` saying why in a sentence for the user, when the script cannot be read or the copy not
    // made safely where `reader` can reach it.
    static std::unique_ptr<KWinScriptCopy> make(const std::filesystem::path& script, std::string_view secret,
                                                uid_t reader, std::string& failure);

    ~KWinScriptCopy();
    KWinScriptCopy(const KWinScriptCopy&) = delete;
    KWinScriptCopy& operator=(const KWinScriptCopy&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    KWinScriptCopy(UniqueFd folder, std::string name, std::filesystem::path path);
    UniqueFd folder_;  // the file is removed through it, whatever the path names by then
    std::string name_;
    std::filesystem::path path_;
    UniqueFd parent_;  // of a folder in the shared temporary folder, removed with its last copy
};

}  // namespace brisko::platform
