// The exclusive lock file: one holder at a time, released with its holder, never through a link, and a
// file that cannot be used told apart from a held one.
#include <doctest/doctest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/storage/FileLock.hpp"
#include "tests/platform/storage/StorageFixtures.hpp"

using namespace brisko::platform;

TEST_CASE("one holder at a time, released when the holder goes, with the holder's note") {
    testing::TemporaryDirectory dir;
    const auto path = dir.path() / "owner.lock";
    auto first = FileLock::tryLock(path);
    REQUIRE(first);
    CHECK_FALSE(FileLock::tryLock(path));  // another open of the file, as another process would make
    CHECK(first->writeNote("/run/user/1000/one.sock"));
    CHECK(first->writeNote("/tmp/two.sock"));
    CHECK(FileLock::readNote(path) == "/tmp/two.sock");
    struct stat st {};
    REQUIRE(::stat(path.c_str(), &st) == 0);
    CHECK((st.st_mode & 0777) == 0600);
    first.reset();
    CHECK(FileLock::tryLock(path));
}

TEST_CASE("a symbolic link planted at the lock's place is never followed") {
    testing::TemporaryDirectory dir;
    const auto path = dir.path() / "owner.lock";
    std::filesystem::create_symlink(dir.path() / "target", path);
    CHECK_FALSE(FileLock::readNote(path));
    for (bool waiting : {false, true}) {
        CAPTURE(waiting);
        auto lock = waiting ? FileLock::lock(path) : FileLock::tryLock(path);
        REQUIRE(lock);
        CHECK_FALSE(std::filesystem::is_symlink(path));
        CHECK_FALSE(std::filesystem::exists(dir.path() / "target"));
        std::filesystem::remove(path);
        std::filesystem::create_symlink(dir.path() / "target", path);
    }
}

TEST_CASE("a lock file that cannot be used is told apart from a lock another holder has, with the reason") {
    testing::TemporaryDirectory dir;
    const auto held = dir.path() / "held.lock";
    auto holder = FileLock::tryLock(held);
    REQUIRE(holder);
    const auto foreign = dir.path() / "foreign.lock";
    { std::ofstream(foreign.string()) << "/run/user/65534/theirs.sock"; }
    // Only root can give a file away (the tests run as root); the other rows stand for everyone.
    const bool canGiveAway = ::geteuid() == 0 && ::chown(foreign.c_str(), 65534, 65534) == 0;
    std::filesystem::create_directory(dir.path() / "folder.lock");

    struct Case {
        const char* name;
        std::filesystem::path path;
        bool held;
        std::string reason;
    } cases[] = {
        {"another open holds it", held, true, ""},
        {"another user's file", foreign, false, "owned by another user (uid 65534)"},
        {"a folder that does not exist", dir.path() / "missing" / "owner.lock", false, "No such file or directory"},
        {"a folder in its place", dir.path() / "folder.lock", false, "Is a directory"},
    };
    for (const auto& c : cases) {
        CAPTURE(c.name);
        if (c.path == foreign && !canGiveAway) continue;
        FileLock::Refusal refusal;
        CHECK_FALSE(FileLock::tryLock(c.path, &refusal));
        CHECK(refusal.held == c.held);
        CHECK(refusal.reason == c.reason);
    }
    // Another user's file is left as it was: neither taken over nor written.
    if (canGiveAway) {
        struct stat st {};
        REQUIRE(::stat(foreign.c_str(), &st) == 0);
        CHECK(st.st_uid == 65534);
        CHECK(FileLock::readNote(foreign) == "/run/user/65534/theirs.sock");
    }
}
