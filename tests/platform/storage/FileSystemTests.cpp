// Files and folders: atomic writes, the platform's file errors and the XDG folders.
#include <doctest/doctest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/storage/FileSystem.hpp"
#include "tests/platform/storage/StorageFixtures.hpp"

using namespace brisko::platform;
using namespace brisko::platform::testing;

namespace {

// errorCode runs f and expects an ErrorException in the Cocoa domain, returning its code. If
// nothing is thrown it returns 0, so any check against a nonzero code fails when the call
// unexpectedly succeeds.
std::int64_t errorCode(const std::function<void()>& f) {
    try {
        f();
    } catch (const ErrorException& e) {
        CHECK(e.error().domain() == kCocoaErrorDomain);
        return e.error().code();
    }
    return 0;
}

}  // namespace

TEST_CASE("an atomic write replaces the file whole, with the mode asked for and no leftovers") {
    TemporaryDirectory dir;
    auto file = dir / "value.bin";
    FileSystem::writeFileAtomically(file, toData("first"));
    // With no options given, the file is created with mode 0600.
    CHECK(permissions(file) == 0600);
    // The second write is longer than the first, so its contents, size and mode show the file was
    // replaced rather than patched.
    FileSystem::writeFileAtomically(file, toData("second, longer"), {.mode = 0644});
    CHECK(toString(FileSystem::readFile(file)) == "second, longer");
    CHECK(permissions(file) == 0644);
    // "second, longer" is 6 + 1 + 1 + 6 = 14 bytes.
    CHECK(FileSystem::fileSize(file) == 14);
    // Only the target is listed, so the write left no temporary file beside it.
    CHECK(FileSystem::contentsOfDirectory(dir.path()) == std::vector<std::string>{"value.bin"});
}

TEST_CASE("a reader never sees a partly written file") {
    TemporaryDirectory dir;
    auto file = dir / "big.bin";
    // The two versions differ in both size and content, so a read that caught a half-written file
    // would match neither of them.
    const Data a(256 * 1024, 'a');
    const Data b(128 * 1024, 'b');
    FileSystem::writeFileAtomically(file, a);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        // The writer alternates between the two versions, b when i is even and a when i is odd, 40
        // times in all.
        for (int i = 0; i < 40; ++i) FileSystem::writeFileAtomically(file, i % 2 ? a : b);
        done = true;
    });
    int reads = 0;
    // The reads run at the same time as the writes, and each one must see a whole version.
    while (!done) {
        Data seen = FileSystem::readFile(file);
        CHECK((seen == a || seen == b));
        ++reads;
    }
    writer.join();
    // At least one read has to overlap the writes, or the test would prove nothing.
    CHECK(reads > 0);
}

// The test runs itself twice. Run as root, it mounts a 256 KiB tmpfs over a temporary folder and
// reruns this case in a child with the variable set. The child takes the first branch, fills that
// small file system and tries the write there.
TEST_CASE("an atomic write on a full disk fails as out of space, keeps the old file and leaves nothing beside it") {
    // The child run of this test sees the folder as a small file system of its own, in a mount namespace.
    constexpr const char* kSmallFolder = "BRISKO_TEST_SMALL_FOLDER";
    if (const char* folder = std::getenv(kSmallFolder)) {
        const std::filesystem::path root(folder);
        FileSystem::writeFileAtomically(root / "value.bin", toData("old"));
        // A separate filler file takes up the space still free after the old value.bin is written.
        const int filler = ::open((root / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
        REQUIRE(filler >= 0);
        const Data chunk(4096, 'f');
        // The loop keeps writing 4 KiB chunks until write stops returning a positive count.
        while (::write(filler, chunk.data(), chunk.size()) > 0) {
        }
        // The write must have stopped because the disk was full, not for any other reason.
        CHECK(errno == ENOSPC);
        ::close(filler);
        // A 64 KiB write cannot fit in the full file system, so it must throw with code 640, which
        // this test takes as its out-of-space code.
        CHECK(errorCode([&] { FileSystem::writeFileAtomically(root / "value.bin", Data(64 * 1024, 'n')); }) == 640);
        CHECK(toString(FileSystem::readFile(root / "value.bin")) == "old");
        // The listing holds only the two known files, so the failed write left no temporary file
        // behind.
        CHECK(FileSystem::contentsOfDirectory(root) == std::vector<std::string>{"filler", "value.bin"});
        return;
    }
    // Without root the mount cannot be made, so the case only logs a message and passes.
    if (::geteuid() != 0) {
        MESSAGE("needs root, to mount a small file system");
        return;
    }
    TemporaryDirectory dir;
    ScopedEnvironment folder(kSmallFolder, dir.path().string());
    // The mount command receives the folder as "$0", and the last argument is a pattern matching
    // this test's name, so the child run is expected to exit with 0.
    CHECK(runWithMount("mount -t tmpfs -o size=256k,mode=0700 tmpfs \"$0\"", dir.path(),
                       "an atomic write on a full disk*") == 0);
}

TEST_CASE("only an atomic write's own leftover temporary files are removed, never through a link") {
    TemporaryDirectory dir;
    TemporaryDirectory elsewhere;
    const auto file = dir / "value.bin";
    FileSystem::writeFileAtomically(file, toData("kept"));
    // A leftover's name is a dot, the target's file name, a dot and six letters or digits.
    const std::vector<std::string> leftovers{".value.bin.Ab12Cd", ".value.bin.9zZ0aA"};
    // Names that only resemble a leftover, and things of a leftover's name that are no file of ours.
    const std::vector<std::string> others{".value.bin.Ab12C",  ".value.bin.Ab12Cde", ".value.bin.Ab-2Cd",
                                          "value.bin.Ab12Cd",  "x.value.bin.Ab12Cd", ".other.bin.Ab12Cd",
                                          ".value.bin.damaged"};
    for (const auto& name : leftovers) writeText(dir / name, "secret");
    for (const auto& name : others) writeText(dir / name, "not ours to remove");
    writeText(elsewhere / "target", "linked");
    // A link with a leftover's name must be left alone, and so must the file it points to.
    std::filesystem::create_symlink(elsewhere / "target", dir / ".value.bin.Link00");
    // A directory with a leftover's name is kept together with its contents.
    std::filesystem::create_directory(dir / ".value.bin.Dir000");
    writeText(dir / ".value.bin.Dir000" / "inside", "x");
    std::filesystem::create_directory(dir / "sub");
    // A file with the same name in a subfolder is kept, since only the target's own folder is
    // searched.
    writeText(dir / "sub" / ".value.bin.Ab12Cd", "another folder");
    const bool root = ::geteuid() == 0;
    // As root, a file with a leftover's name that belongs to uid 65534 is created, and it must be
    // kept because it is not ours.
    if (root) {
        writeText(dir / ".value.bin.Other1", "another user's");
        REQUIRE(::chown((dir / ".value.bin.Other1").c_str(), 65534, 65534) == 0);
    }

    // The returned count must match exactly the two real leftovers.
    CHECK(FileSystem::removeLeftoverTemporaryFiles(file) == leftovers.size());
    for (const auto& name : leftovers)
        CHECK_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir / name)));
    for (const auto& name : others) CHECK(std::filesystem::exists(dir / name));
    CHECK(std::filesystem::is_symlink(dir / ".value.bin.Link00"));
    CHECK(toString(FileSystem::readFile(elsewhere / "target")) == "linked");
    CHECK(std::filesystem::exists(dir / ".value.bin.Dir000" / "inside"));
    CHECK(std::filesystem::exists(dir / "sub" / ".value.bin.Ab12Cd"));
    CHECK(root == std::filesystem::exists(dir / ".value.bin.Other1"));
    CHECK(toString(FileSystem::readFile(file)) == "kept");
    // A second run finds nothing left to remove.
    CHECK(FileSystem::removeLeftoverTemporaryFiles(file) == 0);
}

TEST_CASE("failures carry the platform's file codes, the path and the POSIX cause") {
    TemporaryDirectory dir;
    auto missingFolder = dir / "no" / "such" / "file";
    try {
        // The parent folder does not exist, so the write must fail.
        FileSystem::writeFileAtomically(missingFolder, toData("x"));
        FAIL("wrote into a missing folder");
    } catch (const ErrorException& e) {
        // The error carries code 4, the path under NSFilePath, and an underlying POSIX ENOENT
        // error.
        CHECK(e.error().code() == 4);
        CHECK(*e.error().userInfoValue("NSFilePath")->string() == missingFolder.string());
        auto cause = e.error().underlyingError();
        REQUIRE(cause);
        CHECK(cause->domain() == kPOSIXErrorDomain);
        CHECK(cause->code() == ENOENT);
    }
    // A missing file gives 260 when read, listed or sized, but 4 when written or removed.
    CHECK(errorCode([&] { FileSystem::readFile(dir / "missing"); }) == 260);
    // Reading a directory as if it were a file gives 256.
    CHECK(errorCode([&] { FileSystem::readFile(dir.path()); }) == 256);
    CHECK(errorCode([&] { FileSystem::removeItem(dir / "missing"); }) == 4);
    CHECK(errorCode([&] { FileSystem::contentsOfDirectory(dir / "missing"); }) == 260);
    CHECK(errorCode([&] { FileSystem::fileSize(dir / "missing"); }) == 260);
    FileSystem::createDirectory(dir / "made", false);
    // With false for intermediates, creating a folder that already exists is an error, code 516.
    CHECK(errorCode([&] { FileSystem::createDirectory(dir / "made", false); }) == 516);
    if (::geteuid() != 0) {  // root writes anywhere
        // Mode 0500 forbids creating entries inside the folder, so the write fails with 513; root
        // ignores the mode, so this check is skipped for root.
        FileSystem::createDirectory(dir / "locked", false, 0500);
        CHECK(errorCode([&] { FileSystem::writeFileAtomically(dir / "locked" / "f", toData("x")); }) == 513);
    }
}

TEST_CASE("folders are created with their parents, listed sorted and removed with their contents") {
    TemporaryDirectory dir;
    auto nested = dir / "a" / "b" / "c";
    FileSystem::createDirectory(nested);
    CHECK(FileSystem::isDirectory(nested));
    // The intermediate folders are created with mode 0700.
    CHECK(permissions(dir / "a") == 0700);
    // Creating a folder that already exists is fine when intermediates are allowed.
    FileSystem::createDirectory(nested);  // already there: fine with intermediates
    FileSystem::writeFileAtomically(dir / "a" / "z", toData("z"));
    // The createDirectories option is on, but here the parent already exists.
    FileSystem::writeFileAtomically(dir / "a" / "m", toData("m"), {.createDirectories = true});
    // The listing comes back sorted by name.
    CHECK(FileSystem::contentsOfDirectory(dir / "a") == std::vector<std::string>{"b", "m", "z"});
    // removeItem deletes the folder along with everything inside it.
    FileSystem::removeItem(dir / "a");
    CHECK_FALSE(FileSystem::fileExists(dir / "a"));
}

TEST_CASE("the app folders follow the XDG variables and are private") {
    TemporaryDirectory dir;
    ScopedEnvironment data("XDG_DATA_HOME", (dir / "data").string());
    ScopedEnvironment config("XDG_CONFIG_HOME", (dir / "config").string());
    // A relative XDG_CACHE_HOME is ignored, so the cache folder falls back to $HOME/.cache.
    ScopedEnvironment cache("XDG_CACHE_HOME", "relative/is/ignored");
    ScopedEnvironment home("HOME", (dir / "home").string());

    CHECK(FileSystem::applicationSupportDirectory() == dir / "data" / "brisko-desktop");
    // The folder is created by the call itself, with mode 0700.
    CHECK(permissions(dir / "data" / "brisko-desktop") == 0700);
    CHECK(FileSystem::configDirectory() == dir / "config" / "brisko-desktop");
    CHECK(FileSystem::cacheDirectory() == dir / "home" / ".cache" / "brisko-desktop");
    // The cache folder is created even though its path came from the fallback.
    CHECK(FileSystem::isDirectory(dir / "home" / ".cache" / "brisko-desktop"));
}

TEST_CASE("an app folder that already exists open to others is made private again") {
    TemporaryDirectory dir;
    ScopedEnvironment data("XDG_DATA_HOME", (dir / "data").string());
    FileSystem::createDirectory(dir / "data" / "brisko-desktop", true, 0700);
    REQUIRE(::chmod((dir / "data" / "brisko-desktop").c_str(), 0777) == 0);
    // Asking for the folder resets a folder left open to everyone (0777) back to 0700.
    FileSystem::applicationSupportDirectory();
    CHECK(permissions(dir / "data" / "brisko-desktop") == 0700);
}
