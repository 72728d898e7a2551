// Keychain: the memory and file backends, failure injection, status errors and the backend choice.
#include <doctest/doctest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <thread>

#include "platform/base/Clock.hpp"
#include "platform/base/Log.hpp"
#include "platform/storage/Crypto.hpp"
#include "platform/storage/FileKeychain.hpp"
#include "platform/storage/InMemoryKeychain.hpp"
#include "platform/storage/KeychainSelection.hpp"
#include "platform/storage/PropertyList.hpp"
#include "tests/platform/storage/KeychainContract.hpp"
#include "tests/platform/storage/StorageFixtures.hpp"

using namespace brisko::platform;
using namespace brisko::platform::testing;

// Runs every shared subcase against the memory backend.
TEST_CASE("the memory keychain keeps the keychain's rules") {
    InMemoryKeychain keychain;
    checkKeychainContract(keychain, "memory");
}

TEST_CASE("the file keychain keeps the keychain's rules") {
    TemporaryDirectory dir;
    // The store folder does not exist yet; the keychain has to create it on its first write, and
    // the next test requires mode 0700 for it.
    FileKeychain keychain(dir / "store" / "keychain-items.plist");
    checkKeychainContract(keychain, "file");
}

TEST_CASE("the file keychain writes a private file that a new instance reads back") {
    TemporaryDirectory dir;
    auto path = dir / "store" / "keychain-items.plist";
    {
        FileKeychain keychain(path);
        REQUIRE(keychain.add(genericPassword("svc", "first", Data{1})) == errSecSuccess);
        REQUIRE(keychain.add(genericPassword("svc", "second", Data{2})) == errSecSuccess);
    }
    // Owner-only modes: 0600 for the items file and 0700 for its folder.
    CHECK(permissions(path) == 0600);
    CHECK(permissions(dir / "store") == 0700);
    // Only the store and its lock file: no temporary file is left behind.
    CHECK(FileSystem::contentsOfDirectory(dir / "store") ==
          std::vector<std::string>{"keychain-items.plist", "keychain-items.plist.lock"});

    FileKeychain again(path);
    std::vector<KeychainItem> found;
    KeychainQuery all = queryFor("svc");
    all.matchLimit = KeychainQuery::kMatchLimitAll;
    REQUIRE(again.copyMatching(all, found) == errSecSuccess);
    REQUIRE(found.size() == 2);
    // The all-items listing returns items in the order they were added, so "first" comes before
    // "second".
    CHECK(found[0].account == "first");  // oldest first
    CHECK(found[1].data == Data{2});
}

TEST_CASE("the file keychain never follows a link planted at its lock file") {
    TemporaryDirectory dir;
    std::filesystem::create_directories(dir / "store");
    // The lock path is a symlink to a target that does not exist, so an open that followed the
    // link would create that target.
    std::filesystem::create_symlink(dir / "elsewhere", dir / "store" / "keychain-items.plist.lock");
    FileKeychain keychain(dir / "store" / "keychain-items.plist");
    // The add must still succeed, and afterwards a real lock file stands where the link was.
    CHECK(keychain.add(genericPassword("svc", "first", Data{1})) == errSecSuccess);
    CHECK_FALSE(std::filesystem::exists(dir / "elsewhere"));
    CHECK_FALSE(std::filesystem::is_symlink(dir / "store" / "keychain-items.plist.lock"));
}

TEST_CASE("a file keychain that cannot be read fails, unlike one that lacks the item") {
    TemporaryDirectory dir;
    auto path = dir / "keychain-items.plist";
    FileKeychain keychain(path);
    std::vector<KeychainItem> found;
    // With no file at the path the store is only empty, which is reported as not found and not as
    // an error.
    CHECK(keychain.copyMatching(queryFor("svc", "a"), found) == errSecItemNotFound);

    // A folder where the file should be: the store cannot be read, which is no "not found".
    FileSystem::createDirectory(path);
    LogCapture logs;
    // Once a folder sits at the path, reading and writing both fail with errSecIO, and the log
    // names the cause.
    CHECK(keychain.copyMatching(queryFor("svc", "a"), found) == errSecIO);
    CHECK(keychain.add(genericPassword("svc", "a", Data{1})) == errSecIO);
    CHECK(logs.contains("Keychain file unreadable"));
}

TEST_CASE("a keychain file on a read-only file system is read, and its changes fail with one log line") {
    // The child run of this test sees the folder mounted read-only, in a mount namespace of its own.
    constexpr const char* kReadOnlyFolder = "BRISKO_TEST_READ_ONLY_FOLDER";
    // Two processes run this test: the parent, as root, writes a store and starts a child whose
    // folder is mounted read-only; the child finds the folder in the environment and takes this
    // branch.
    if (const char* folder = std::getenv(kReadOnlyFolder)) {
        const std::filesystem::path root(folder);
        LogCapture logs;
        FileKeychain keychain(root / "store" / "keychain-items.plist");
        FileKeychain neverWritten(root / "absent" / "keychain-items.plist");
        std::vector<KeychainItem> found;
        // Two rounds of the same calls: the changes must fail each time, but the read-only message
        // is logged once per file, so the counts below are one for each file and two in all.
        for (int call = 0; call < 2; ++call) {
            REQUIRE(keychain.copyMatching(queryFor("svc", "user"), found) == errSecSuccess);
            CHECK(found.at(0).data == toData("signed in"));
            // The "absent" folder was never created, so reading reports not found rather than an
            // I/O error, while adding to that store still fails with errSecIO.
            CHECK(neverWritten.copyMatching(queryFor("svc", "user"), found) == errSecItemNotFound);
            CHECK(keychain.add(genericPassword("svc", "other", Data{1})) == errSecIO);
            CHECK(keychain.deleteItems(queryFor("svc", "user")) == errSecIO);
        }
        CHECK(neverWritten.add(genericPassword("svc", "other", Data{1})) == errSecIO);
        const auto messages = logs.messages();
        const auto said = [&](const std::filesystem::path& file) {
            return std::count(messages.begin(), messages.end(),
                              "Keychain file " + file.string() +
                                  " cannot be changed: it is on a read-only file system");
        };
        CHECK(said(keychain.path()) == 1);
        CHECK(said(neverWritten.path()) == 1);
        CHECK(messages.size() == 2);

        // Beside a Secret Service: a store with nothing to move leaves it serving; one whose items cannot
        // be recorded as moving serves the run itself, and moves nothing.
        auto secretService = std::make_shared<InMemoryKeychain>();
        // Runs the choice with a Secret Service that answers at once and a wait that does nothing;
        // the result is turned into a name so the checks can compare strings.
        const auto choose = [&](const std::filesystem::path& file) {
            auto fileStore = std::make_shared<FileKeychain>(file);
            auto chosen =
                KeychainSelection::choose([&](std::string&) -> std::shared_ptr<Keychain> { return secretService; },
                                          fileStore, [](std::chrono::milliseconds) {}, std::chrono::milliseconds(1));
            return chosen == secretService ? "Secret Service" : chosen == fileStore ? "file" : "other";
        };
        // A store with no file has nothing to move, so the service is chosen.
        CHECK(std::string(choose(neverWritten.path())) == "Secret Service");
        // The store with an item cannot record a move on a read-only folder, so the file serves
        // the run and the service receives no items.
        CHECK(std::string(choose(keychain.path())) == "file");
        CHECK(secretService->allItems().empty());
        // The child run ends here and never reaches the mounting branch below.
        return;
    }
    // Bind-mounting needs root; without it the test prints why and returns, checking nothing.
    if (::geteuid() != 0) {
        MESSAGE("needs root, to mount a folder read-only");
        return;
    }
    TemporaryDirectory dir;
    // The store is written before the mount, while the folder can still be changed.
    REQUIRE(
        FileKeychain(dir / "store" / "keychain-items.plist").add(genericPassword("svc", "user", toData("signed in"))) ==
        errSecSuccess);
    ScopedEnvironment folder(kReadOnlyFolder, dir.path().string());
    // The mount command binds the folder, given as $0, read-only onto itself; the pattern matches
    // this test case's name, and zero is required as the result.
    CHECK(runWithMount("mount --bind -o ro \"$0\" \"$0\"", dir.path(), "a keychain file on a read-only file system*") ==
          0);
    // Nothing was written: the folder holds what it held.
    CHECK(FileSystem::contentsOfDirectory(dir.path()) == std::vector<std::string>{"store"});
}

// Text that is not a property list makes the store set the file aside as
// keychain-items.plist.damaged and log it; the store then reads as empty, and a new add succeeds.
TEST_CASE("a damaged keychain file is kept aside and the store starts empty") {
    TemporaryDirectory dir;
    auto path = dir / "keychain-items.plist";
    writeText(path, "not a property list");
    LogCapture logs;
    FileKeychain keychain(path);
    std::vector<KeychainItem> found;
    CHECK(keychain.copyMatching(queryFor("svc", "a"), found) == errSecItemNotFound);
    CHECK(logs.contains("damaged"));
    CHECK(FileSystem::fileExists(dir / "keychain-items.plist.damaged"));
    CHECK(keychain.add(genericPassword("svc", "a", Data{1})) == errSecSuccess);
}

// The next use removes only the regular file named after the store with a dot in front and a
// six-character suffix; the name with a seven-character suffix and the symbolic link stay, and the
// link's target keeps its text.
TEST_CASE("a copy of the items left beside the keychain file goes when the store is next used, nothing else") {
    TemporaryDirectory dir;
    TemporaryDirectory elsewhere;
    const auto path = dir / "keychain-items.plist";
    REQUIRE(FileKeychain(path).add(genericPassword("svc", "user", toData("token"))) == errSecSuccess);
    writeText(dir / ".keychain-items.plist.Ab12Cd", "a killed write's copy");
    writeText(elsewhere / "target", "linked");
    std::filesystem::create_symlink(elsewhere / "target", dir / ".keychain-items.plist.Link00");
    writeText(dir / ".keychain-items.plist.Ab12Cd7", "someone else's");

    std::vector<KeychainItem> found;
    REQUIRE(FileKeychain(path).copyMatching(queryFor("svc", "user"), found) == errSecSuccess);
    CHECK(FileSystem::contentsOfDirectory(dir.path()) ==
          std::vector<std::string>{".keychain-items.plist.Ab12Cd7", ".keychain-items.plist.Link00",
                                   "keychain-items.plist", "keychain-items.plist.lock"});
    CHECK(toString(FileSystem::readFile(elsewhere / "target")) == "linked");
}

TEST_CASE("a kill during a write leaves at most its own copy, which the store removes when next used") {
    TemporaryDirectory dir;
    const auto path = dir / "keychain-items.plist";
    const auto names = [&] {
        std::string all;
        for (const auto& name : FileSystem::contentsOfDirectory(dir.path())) all += name + " ";
        return all;
    };
    const std::string store = "keychain-items.plist keychain-items.plist.lock ";
    // A 100-byte item of zeros exists before any child starts, so every update of a child has an
    // item to match.
    REQUIRE(FileKeychain(path).add(genericPassword("svc", "user", Data(100, 0))) == errSecSuccess);
    // Random pauses of up to 3 ms change where in a write each kill lands.
    std::mt19937 random(std::random_device{}());
    LogCapture logs;
    for (int kill = 0; kill < 100; ++kill) {
        int ready[2];
        // The pipe lets the child report that its first update finished, so the parent kills only
        // a child that is already rewriting the file.
        REQUIRE(::pipe2(ready, O_CLOEXEC) == 0);
        const pid_t child = ::fork();
        REQUIRE(child >= 0);
        if (child == 0) {
            // Rewrites the file until killed, with sizes that a torn file could not pass for.
            ::close(ready[0]);
            FileKeychain keychain(path);
            for (std::uint8_t round = 1;; ++round) {
                // Round r writes 100 + (r % 7) * 4000 bytes, all equal to r: round 3 writes 12100
                // bytes of 3 and round 7 writes 100 bytes of 7, so a whole item always has 100
                // plus a multiple of 4000 bytes of a single value.
                if (keychain.update(queryFor("svc", "user"), {.data = Data(100 + round % 7 * 4000, round)}) !=
                    errSecSuccess)
                    ::_exit(1);
                // Signals once, after the first update that succeeded; a failed write to the pipe
                // also ends the child.
                if (round == 1 && ::write(ready[1], "w", 1) != 1) ::_exit(1);
            }
        }
        ::close(ready[1]);
        pollfd wait{ready[0], POLLIN, 0};
        char written = 0;
        // Waits up to 60 seconds for the signal; on a time-out the child is still killed and
        // reaped before REQUIRE fails, so no child outlives the test.
        const bool writing = ::poll(&wait, 1, 60'000) == 1 && ::read(ready[0], &written, 1) == 1;
        ::close(ready[0]);
        if (writing) std::this_thread::sleep_for(std::chrono::microseconds(random() % 3000));
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        REQUIRE(writing);

        // At most this kill's copy: every earlier one went when the store was used after its kill.
        const std::string left = names();
        // Each name is followed by a space, so at most three spaces means the store, its lock file
        // and no more than one leftover copy.
        CHECK(std::count(left.begin(), left.end(), ' ') <= 3);
        std::vector<KeychainItem> found;
        // A new instance must read a whole item; opening and using it also removes the copy of the
        // killed child.
        REQUIRE(FileKeychain(path).copyMatching(queryFor("svc", "user"), found) == errSecSuccess);
        const Data& data = found.at(0).data;
        // Size and contents must both fit a single round: 12100 bytes that are all 3 pass, while
        // bytes from two rounds mixed together fail the count below.
        CHECK((data.size() - 100) % 4000 == 0);
        CHECK(std::count(data.begin(), data.end(), data.at(0)) == static_cast<std::ptrdiff_t>(data.size()));
        // After one use only the store and its lock remain, so every later kill starts from the
        // same folder.
        REQUIRE(names() == store);
    }
    // No message at all: no kill left a file that the store judged damaged.
    CHECK(logs.messages().empty());
}

TEST_CASE("the memory keychain fails on request and counts its calls") {
    InMemoryKeychain keychain;
    // Without a count only the next call fails; the failed add stores nothing, and the repeat
    // succeeds.
    keychain.failNext(InMemoryKeychain::Operation::add, errSecInteractionNotAllowed);
    CHECK(keychain.add(genericPassword("svc", "a", Data{1})) == errSecInteractionNotAllowed);
    CHECK(keychain.allItems().empty());
    CHECK(keychain.add(genericPassword("svc", "a", Data{1})) == errSecSuccess);

    // With a count of 2 the next two lookups fail and the third succeeds.
    keychain.failNext(InMemoryKeychain::Operation::copyMatching, errSecIO, 2);
    std::vector<KeychainItem> found;
    CHECK(keychain.copyMatching(queryFor("svc", "a"), found) == errSecIO);
    CHECK(keychain.copyMatching(queryFor("svc", "a"), found) == errSecIO);
    CHECK(keychain.copyMatching(queryFor("svc", "a"), found) == errSecSuccess);
    // Failed calls are counted too: three lookups, two of them failed, and two adds, one of them
    // failed; delete was never called.
    CHECK(keychain.callCount(InMemoryKeychain::Operation::copyMatching) == 3);
    CHECK(keychain.callCount(InMemoryKeychain::Operation::add) == 2);
    CHECK(keychain.callCount(InMemoryKeychain::Operation::deleteItems) == 0);
}

TEST_CASE("status errors carry the platform's domain, code and text") {
    // The description joins the given function name, the code in parentheses and the status text.
    Error e = Keychain::statusError(errSecDuplicateItem, "SecItemAdd");
    CHECK(e.domain() == "NSOSStatusErrorDomain");
    CHECK(e.code() == -25299);
    CHECK(e.localizedDescription() == "SecItemAdd (-25299) The specified item already exists in the keychain.");
    CHECK(Keychain::statusMessage(errSecItemNotFound) == "The specified item could not be found in the keychain.");
    // An unknown status has no text, and its description falls back to "OSStatus" followed by the
    // number.
    CHECK(Keychain::statusMessage(12345).empty());
    CHECK(Keychain::statusError(12345).localizedDescription() == "OSStatus 12345");
}

TEST_CASE("the Secret Service is asked again after a moment and chosen when it answers") {
    auto secretService = std::make_shared<InMemoryKeychain>();
    auto fileStore = std::make_shared<InMemoryKeychain>();
    KeychainItem leftOver = genericPassword("svc", "from-file", Data{7});
    // The second item has the same service and account but differs in keychain and synchronizable,
    // so both must move as separate items.
    KeychainItem legacy = leftOver;
    legacy.dataProtectionKeychain = false;
    legacy.synchronizable = true;
    REQUIRE(fileStore->add(leftOver) == errSecSuccess);
    REQUIRE(fileStore->add(legacy) == errSecSuccess);

    int attempts = 0;
    std::vector<std::chrono::milliseconds> waits;
    LogCapture logs;
    auto chosen = KeychainSelection::choose(
        [&](std::string& whyNot) -> std::shared_ptr<Keychain> {
            // The first attempt fails and fills whyNot; the second returns the service.
            if (++attempts == 1) {
                whyNot = "not yet started";
                return nullptr;
            }
            return secretService;
        },
        fileStore, [&](std::chrono::milliseconds d) { waits.push_back(d); }, std::chrono::milliseconds(1500));

    CHECK(chosen == secretService);
    CHECK(attempts == 2);
    // Exactly one wait, of the given delay, comes between the two attempts.
    CHECK(waits == std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(1500)});
    // What an earlier run kept in the file moved into the Secret Service, in both keychains.
    CHECK(secretService->allItems().size() == 2);
    CHECK(fileStore->allItems().empty());
    CHECK(logs.contains("Moved keychain items from the private file into the Secret Service: 2"));
}

TEST_CASE("without a Secret Service the file store is used and the log says why") {
    auto fileStore = std::make_shared<InMemoryKeychain>();
    int attempts = 0;
    LogCapture logs;
    auto chosen = KeychainSelection::choose(
        [&](std::string& whyNot) -> std::shared_ptr<Keychain> {
            // Every attempt fails: choose tries twice, then falls back to the file store and logs
            // the reason it was given.
            ++attempts;
            whyNot = "org.freedesktop.secrets was not provided";
            return nullptr;
        },
        fileStore, [](std::chrono::milliseconds) {}, std::chrono::milliseconds(1));
    CHECK(chosen == fileStore);
    CHECK(attempts == 2);
    CHECK(logs.contains("No Secret Service answered (org.freedesktop.secrets was not provided); keeping "
                        "keychain items in a private file instead"));
}

TEST_CASE("items stay in the file store when the Secret Service refuses them") {
    auto secretService = std::make_shared<InMemoryKeychain>();
    auto fileStore = std::make_shared<InMemoryKeychain>();
    REQUIRE(fileStore->add(genericPassword("svc", "a", Data{1})) == errSecSuccess);
    // The service fails its next add, so moveItems returns nullopt and the file store keeps its
    // item.
    secretService->failNext(InMemoryKeychain::Operation::add, errSecInteractionNotAllowed);
    CHECK(KeychainSelection::moveItems(*fileStore, *secretService) == std::nullopt);
    CHECK(fileStore->allItems().size() == 1);
    // The next launch tries again.
    CHECK(KeychainSelection::moveItems(*fileStore, *secretService) == 1);
    CHECK(fileStore->allItems().empty());
}

TEST_CASE("a move that fails half-way loses nothing: the file keeps every item and serves the run") {
    // The file store is written only in runs without a Secret Service: its items are the newer ones.
    struct Case {
        const char* what;
        InMemoryKeychain::Operation failing;
        int after;  // calls of that operation that succeed first
    };
    const Case cases[] = {
        {"the service refuses the second new item", InMemoryKeychain::Operation::add, 1},
        {"the service cannot look up the item it already holds", InMemoryKeychain::Operation::copyMatching, 0},
        {"the service fails to replace the item it already holds", InMemoryKeychain::Operation::update, 0},
    };
    for (const auto& c : cases) {
        INFO(c.what);
        auto secretService = std::make_shared<InMemoryKeychain>();
        auto fileStore = std::make_shared<InMemoryKeychain>();
        // The service already holds "user" with "account A"; the file holds first, second and a
        // newer "user" with "account B", so the move has two items to add and one to replace.
        REQUIRE(secretService->add(genericPassword("svc", "user", toData("account A"))) == errSecSuccess);
        REQUIRE(fileStore->add(genericPassword("svc", "first", Data{1})) == errSecSuccess);
        REQUIRE(fileStore->add(genericPassword("svc", "second", Data{2})) == errSecSuccess);
        REQUIRE(fileStore->add(genericPassword("svc", "user", toData("account B"))) == errSecSuccess);
        // A snapshot of the file's items, compared after the failed move to show that nothing was
        // lost or changed.
        const auto fileItems = fileStore->allItems();

        // Fails once, at the first call past `after` that the move makes.
        struct FailingLater : Keychain {
            InMemoryKeychain& inner;
            InMemoryKeychain::Operation failing;
            int left;
            FailingLater(InMemoryKeychain& i, InMemoryKeychain::Operation f, int a) : inner(i), failing(f), left(a) {}
            void count(InMemoryKeychain::Operation op) {
                // left counts down the calls that pass; the call that finds it at 0 arms one
                // failure in the inner keychain. With after 1 on add, the first add passes (1 to
                // 0), the second arms the failure (0 to -1), and later adds pass because left
                // stays negative.
                if (op == failing && left-- == 0) inner.failNext(op, errSecNotAvailable);
            }
            OSStatus copyMatching(const KeychainQuery& q, std::vector<KeychainItem>& out) override {
                count(InMemoryKeychain::Operation::copyMatching);
                return inner.copyMatching(q, out);
            }
            OSStatus add(const KeychainItem& item) override {
                count(InMemoryKeychain::Operation::add);
                return inner.add(item);
            }
            OSStatus update(const KeychainQuery& q, const KeychainItemChanges& changes) override {
                count(InMemoryKeychain::Operation::update);
                return inner.update(q, changes);
            }
            // Deletes are forwarded without counting, so no case makes them fail.
            OSStatus deleteItems(const KeychainQuery& q) override { return inner.deleteItems(q); }
            std::string_view backendName() const override { return "memory"; }
        };
        auto failing = std::make_shared<FailingLater>(*secretService, c.failing, c.after);
        LogCapture logs;
        auto chosen =
            KeychainSelection::choose([&](std::string&) -> std::shared_ptr<Keychain> { return failing; }, fileStore,
                                      [](std::chrono::milliseconds) {}, std::chrono::milliseconds(1));
        // Each of the three failures leaves the file store serving this run, with its items
        // unchanged.
        CHECK(chosen == fileStore);
        CHECK(fileStore->allItems() == fileItems);
        CHECK(logs.contains("The Secret Service did not take the keychain items of the private file; keeping them "
                            "in the file for now"));

        // The next launch moves them all, and the newer sign-in wins.
        CHECK(KeychainSelection::moveItems(*fileStore, *secretService) == 3);
        CHECK(fileStore->allItems().empty());
        std::vector<KeychainItem> found;
        REQUIRE(secretService->copyMatching(queryFor("svc", "user"), found) == errSecSuccess);
        CHECK(found.at(0).data == toData("account B"));
    }
}

namespace {

// Forwards every call to another keychain, failing the move's calls on request: the move's call number
// `failAt` into this keychain (a delete or an add, counted from 0), made all the same when `lands` (as a
// call that our time-out cut short and that the service completes later), and the end of a move out of
// this keychain when `endFails`.
struct MoveFailures : Keychain {
    Keychain& inner;
    // -1 never equals the call counter, which starts at 0 and only grows, so by default no call
    // fails.
    int failAt = -1;
    bool lands = false;
    bool endFails = false;
    int calls = 0;
    explicit MoveFailures(Keychain& k) : inner(k) {}
    // Each addOrReplace or deleteExactly gets the next number; the numbered call is skipped, or
    // made anyway when lands is set, and reports errSecNotAvailable either way. With failAt 1 the
    // first call passes and the second fails.
    template <class Call> OSStatus moveCall(Call&& call) {
        if (calls++ != failAt) return call();
        if (lands) call();
        return errSecNotAvailable;
    }
    OSStatus addOrReplace(const KeychainItem& item) override {
        return moveCall([&] { return inner.addOrReplace(item); });
    }
    OSStatus deleteExactly(const KeychainItem& key) override {
        return moveCall([&] { return inner.deleteExactly(key); });
    }
    // Beginning a move out is passed through unchanged; only the end of a move can be made to
    // fail.
    OSStatus beginMoveOut(KeychainMove& move) override { return inner.beginMoveOut(move); }
    // With endFails the end of the move reports errSecIO without reaching the inner keychain.
    OSStatus endMoveOut(const KeychainMove& move) override { return endFails ? errSecIO : inner.endMoveOut(move); }
    OSStatus copyMatching(const KeychainQuery& q, std::vector<KeychainItem>& out) override {
        return inner.copyMatching(q, out);
    }
    OSStatus add(const KeychainItem& item) override { return inner.add(item); }
    OSStatus update(const KeychainQuery& q, const KeychainItemChanges& c) override { return inner.update(q, c); }
    OSStatus deleteItems(const KeychainQuery& q) override { return inner.deleteItems(q); }
    std::string_view backendName() const override { return inner.backendName(); }
};

// The data of every item of the service, by account.
std::map<std::string, Data> accounts(Keychain& keychain, const std::string& service) {
    // The status of the lookup is ignored: a service with no items gives an empty map, since a
    // lookup that finds nothing leaves found empty. Items without an account go under the empty
    // string, and a later item with the same account replaces an earlier one.
    std::vector<KeychainItem> found;
    KeychainQuery all = queryFor(service);
    all.matchLimit = KeychainQuery::kMatchLimitAll;
    keychain.copyMatching(all, found);
    std::map<std::string, Data> out;
    for (const auto& item : found) out[item.account.value_or("")] = item.data;
    return out;
}

// The stores of one case: a service holding its own older copy of A and another item, and a file store that
// each run (process) opens afresh, or with `inFile` false a memory store that lives on.
struct RunsOfOneCase {
    bool inFile;
    std::filesystem::path path;
    // The memory store outlives every openStore call, acting as a store that lasts from one run to
    // the next.
    std::shared_ptr<InMemoryKeychain> memory = std::make_shared<InMemoryKeychain>();
    InMemoryKeychain secretService;

    // Every case reuses one folder, so the constructor first removes any file an earlier case
    // left, then gives the service its two items.
    RunsOfOneCase(bool file, const TemporaryDirectory& dir) : inFile(file), path(dir / "keychain-items.plist") {
        std::filesystem::remove(path);
        REQUIRE(secretService.add(genericPassword("svc", "A", toData("A, older"))) == errSecSuccess);
        REQUIRE(secretService.add(genericPassword("other", "kept", toData("kept"))) == errSecSuccess);
    }
    std::shared_ptr<Keychain> openStore() const {
        // Each call opens a new FileKeychain on the same path, as a new process would.
        if (inFile) return std::make_shared<FileKeychain>(path);
        return memory;
    }
    // A run whose move finishes: the service holds `left` of "svc" and its other item, and the store holds
    // nothing, its journal included.
    void moveAtNextRun(const std::map<std::string, Data>& left) {
        auto nextRun = openStore();
        // moveItems returns a value only when the move finished.
        CHECK(KeychainSelection::moveItems(*nextRun, secretService).has_value());
        CHECK(accounts(secretService, "svc") == left);
        CHECK(accounts(secretService, "other") == std::map<std::string, Data>{{"kept", toData("kept")}});
        CHECK(accounts(*nextRun, "svc").empty());
        // The memory store must hold no moving keys; the file store's whole list, items and moving
        // keys alike, must read back empty.
        if (!inFile) CHECK(memory->movingKeys().empty());
        if (inFile) CHECK(KeychainItemList::fromValue(PropertyList::readFile(path)) == KeychainItemList{});
    }
};

}  // namespace

TEST_CASE("after a move that did not finish, the next move leaves the service as the file store's run left it") {
    // The file store served the run after the failed move: what the run deleted must not come back from
    // what the failed move had already put into the service, nor from a call that landed late. A crash
    // of the process at any point of the move leaves the same states.
    struct Failure {
        std::string what;
        int failAt;
        bool lands;
        bool endFails;
    };
    const Failure failures[] = {
        {"the move stops before its first call", 0, false, false},
        {"the service takes A and refuses B", 1, false, false},
        {"A's add is cut short by the time-out and lands later", 0, true, false},
        {"B's add is cut short by the time-out and lands later", 1, true, false},
        {"the service takes both but the file store cannot end the move", -1, false, true},
    };
    struct Change {
        std::string what;
        std::function<void(Keychain&)> apply;
    };
    const Change changes[] = {
        {"signs out of A", [](Keychain& k) { REQUIRE(k.deleteItems(queryFor("svc", "A")) == errSecSuccess); }},
        {"signs out of B", [](Keychain& k) { REQUIRE(k.deleteItems(queryFor("svc", "B")) == errSecSuccess); }},
        {"signs in to A again",
         [](Keychain& k) { REQUIRE(k.update(queryFor("svc", "A"), {.data = toData("A, newer")}) == errSecSuccess); }},
        {"signs out of both, then into C",
         [](Keychain& k) {
             REQUIRE(k.deleteItems(queryFor("svc")) == errSecSuccess);
             REQUIRE(k.add(genericPassword("svc", "C", toData("C"))) == errSecSuccess);
         }},
        {"signs out of A, then in to A again, then out of B",
         [](Keychain& k) {
             REQUIRE(k.deleteItems(queryFor("svc", "A")) == errSecSuccess);
             REQUIRE(k.add(genericPassword("svc", "A", toData("A, again"))) == errSecSuccess);
             REQUIRE(k.deleteItems(queryFor("svc", "B")) == errSecSuccess);
         }},
    };
    TemporaryDirectory dir;
    // Two stores, five failures and five changes make 50 combinations, each starting from new
    // stores.
    for (const bool inFile : {false, true}) {
        for (const auto& failure : failures) {
            for (const auto& change : changes) {
                INFO((inFile ? "file store: " : "memory store: ") << failure.what << "; the run " << change.what);
                RunsOfOneCase runs(inFile, dir);
                {
                    auto firstRun = runs.openStore();
                    // The first run leaves A and B in the store, and its scope closes the store
                    // before the move.
                    REQUIRE(firstRun->add(genericPassword("svc", "A", toData("A"))) == errSecSuccess);
                    REQUIRE(firstRun->add(genericPassword("svc", "B", toData("B"))) == errSecSuccess);
                }

                const auto servingStore = runs.openStore();
                // Both sides are wrapped: the store's wrapper can fail the end of the move, and
                // the service's wrapper can fail one move call or let it land late.
                auto fileStore = std::make_shared<MoveFailures>(*servingStore);
                fileStore->endFails = failure.endFails;
                auto failing = std::make_shared<MoveFailures>(runs.secretService);
                failing->failAt = failure.failAt;
                failing->lands = failure.lands;
                LogCapture logs;
                auto chosen = KeychainSelection::choose(
                    [&](std::string&) -> std::shared_ptr<Keychain> { return failing; }, fileStore,
                    [](std::chrono::milliseconds) {}, std::chrono::milliseconds(1));
                // Every failure leaves the file store serving the run.
                REQUIRE(chosen == fileStore);
                CHECK(logs.contains(KeychainSelection::kMoveFailedMessage));
                // The change goes through the chosen wrapper, which passes add, update and
                // deleteItems on unchanged.
                change.apply(*chosen);
                // For example, after "the service takes A and refuses B" and "signs out of A" this
                // is {B: "B"}, so the next move must remove A from the service even though the
                // failed move had already put it there.
                const auto runLeft = accounts(*chosen, "svc");

                // The next run's move finishes.
                runs.moveAtNextRun(runLeft);
            }
        }
    }
}

TEST_CASE("a sign-out made while the file store served reaches the service at the next move, unless the "
          "service has a newer copy") {
    // The service held A before a run in which it did not answer: the file store served that run, and
    // what the user did there must stand at the next run, whose move finds the service answering.
    struct Case {
        std::string what;
        std::function<void(Keychain& fileStore)> run;
        bool serviceTakesLaterCopy;  // another session stores A into the service after the run
        std::map<std::string, Data> left;
    };
    const Case cases[] = {
        {"signs in to A and out again",
         [](Keychain& k) {
             REQUIRE(k.add(genericPassword("svc", "A", toData("A, file"))) == errSecSuccess);
             REQUIRE(k.deleteItems(queryFor("svc", "A")) == errSecSuccess);
         },
         false,
         {}},
        {"signs in to A and out again, and another session signs in to A afterwards",
         [](Keychain& k) {
             REQUIRE(k.add(genericPassword("svc", "A", toData("A, file"))) == errSecSuccess);
             REQUIRE(k.deleteItems(queryFor("svc", "A")) == errSecSuccess);
         },
         true,
         {{"A", toData("A, later")}}},
        {"signs in to A, out, and in again",
         [](Keychain& k) {
             REQUIRE(k.add(genericPassword("svc", "A", toData("A, file"))) == errSecSuccess);
             REQUIRE(k.deleteItems(queryFor("svc", "A")) == errSecSuccess);
             REQUIRE(k.add(genericPassword("svc", "A", toData("A, again"))) == errSecSuccess);
         },
         false,
         {{"A", toData("A, again")}}},
        {"signs out twice, the service taking A between",
         [](Keychain& k) {
             REQUIRE(k.add(genericPassword("svc", "A", toData("A, file"))) == errSecSuccess);
             REQUIRE(k.deleteItems(queryFor("svc", "A")) == errSecSuccess);
             REQUIRE(k.add(genericPassword("svc", "B", toData("B"))) == errSecSuccess);
             REQUIRE(k.deleteItems(queryFor("svc")) == errSecSuccess);
         },
         false,
         {}},
    };
    TemporaryDirectory dir;
    for (const bool inFile : {false, true}) {
        for (const auto& c : cases) {
            INFO("the run " << c.what << (inFile ? " (file store)" : " (memory store)"));
            // A manual clock is installed for the case, so the test sets every time the code
            // reads.
            auto clock = std::make_shared<ManualClock>();
            ScopedClock scoped(clock);
            RunsOfOneCase runs(inFile, dir);
            // An hour passes between the service's copy of A and the run on the file store.
            clock->advance(std::chrono::hours(1));
            // The run works on the store directly, as the store that served a run in which the
            // service did not answer.
            c.run(*runs.openStore());
            if (c.serviceTakesLaterCopy) {
                // One second after the run, so the service's later copy is newer than the run's
                // sign-out and stays: {A: "A, later"}.
                clock->advance(std::chrono::seconds(1));
                REQUIRE(runs.secretService.update(queryFor("svc", "A"), {.data = toData("A, later")}) == errSecSuccess);
            }

            // Another hour passes before the next run's move.
            clock->advance(std::chrono::hours(1));
            runs.moveAtNextRun(c.left);
        }
    }
}

TEST_CASE("what another process changes in the file store during a move wins at the next move") {
    // Two processes of one user share the file (two sessions): while one moves the file's items into the
    // service, the other changes them. The service holds the move's copies now; the next move must put
    // the other process's change there, a sign-out above all.
    struct Case {
        std::string what;
        std::function<void(Keychain& other)> change;
        std::map<std::string, Data> left;
    };
    const Case cases[] = {
        {"signs out of A",
         [](Keychain& k) { REQUIRE(k.deleteItems(queryFor("svc", "A")) == errSecSuccess); },
         {{"B", toData("B")}}},
        {"signs in to A again",
         [](Keychain& k) { REQUIRE(k.update(queryFor("svc", "A"), {.data = toData("A, newer")}) == errSecSuccess); },
         {{"A", toData("A, newer")}, {"B", toData("B")}}},
        {"signs out of A and in again",
         [](Keychain& k) {
             REQUIRE(k.deleteItems(queryFor("svc", "A")) == errSecSuccess);
             REQUIRE(k.add(genericPassword("svc", "A", toData("A, again"))) == errSecSuccess);
         },
         {{"A", toData("A, again")}, {"B", toData("B")}}},
        {"signs out of both", [](Keychain& k) { REQUIRE(k.deleteItems(queryFor("svc")) == errSecSuccess); }, {}},
    };
    TemporaryDirectory dir;
    for (const auto& c : cases) {
        INFO("the other process " << c.what << " while A moves");
        const auto path = dir / "keychain-items.plist";
        // The folder is shared by every case; removing the file starts each case with no items.
        std::filesystem::remove(path);
        {
            FileKeychain earlierRun(path);
            REQUIRE(earlierRun.add(genericPassword("svc", "A", toData("A"))) == errSecSuccess);
            REQUIRE(earlierRun.add(genericPassword("svc", "B", toData("B"))) == errSecSuccess);
        }
        InMemoryKeychain secretService;
        // `other` opens the same file as the moving instance and acts as the second process.
        FileKeychain other(path);
        // The other process changes the file right after the service took A.
        struct ChangesDuringMove : MoveFailures {
            std::function<void()> afterA;
            using MoveFailures::MoveFailures;
            OSStatus addOrReplace(const KeychainItem& item) override {
                // Calls the service directly, without the call counting of MoveFailures, and runs
                // the other process's change only after the service has taken A.
                OSStatus s = inner.addOrReplace(item);
                if (item.account == "A") afterA();
                return s;
            }
        };
        ChangesDuringMove service(secretService);
        // For example with "signs out of A": the service already has A when the file loses it, so
        // the next move must delete A from the service and leave {B: "B"}.
        service.afterA = [&] { c.change(other); };
        FileKeychain moving(path);
        // The move must still finish even though the file changes underneath it.
        REQUIRE(KeychainSelection::moveItems(moving, service).has_value());

        // The next run's move.
        FileKeychain nextRun(path);
        // The next move goes to the service without a wrapper.
        CHECK(KeychainSelection::moveItems(nextRun, secretService).has_value());
        CHECK(accounts(secretService, "svc") == c.left);
        CHECK(KeychainItemList::fromValue(PropertyList::readFile(path)) == KeychainItemList{});
    }
}

TEST_CASE("the moving keys are kept beside the items in the file, which builds without them still read") {
    KeychainItemList list;
    KeychainItem item = genericPassword("svc", "A", toData("A"));
    item.label = "label";
    // Whole-second dates, set on both creation and modification.
    item.creationDate = item.modificationDate = Date(std::chrono::seconds(1000));
    list.items = {item};
    KeychainItem grouped = genericPassword("svc", "B", {});
    // Dropping the accessibility checks that an absent value also survives the round trip.
    grouped.accessible.reset();
    grouped.accessGroup = "group";
    grouped.synchronizable = true;
    // A default item with only an account, so nearly every field is absent.
    KeychainItem fileBased;
    fileBased.account = "C";
    list.moving = {grouped, fileBased};
    // The round trip goes through the binary property list format.
    const Value stored = PropertyList::read(PropertyList::write(list.toValue(), PropertyListFormat::binary));
    CHECK(KeychainItemList::fromValue(stored) == list);
    // Version 1 as before: an older build reads the items and leaves the rest.
    CHECK(stored.find("version")->integer() == 1);
    CHECK(stored.find("items")->array()->size() == 1);
    REQUIRE(stored.find("moving"));
    // The first moving entry is stored without a data key.
    CHECK(stored.find("moving")->array()->at(0).find("data") == nullptr);
    // A file written by such a build, without moving keys.
    KeychainItemList older;
    older.items = {item};
    // A list with no moving keys writes no "moving" entry and reads back equal.
    CHECK(older.toValue().find("moving") == nullptr);
    CHECK(KeychainItemList::fromValue(older.toValue()) == older);
}

TEST_CASE("a move that cannot be recorded in the file store does not start, and the file store serves") {
    auto secretService = std::make_shared<InMemoryKeychain>();
    auto fileStore = std::make_shared<InMemoryKeychain>();
    REQUIRE(fileStore->add(genericPassword("svc", "a", Data{1})) == errSecSuccess);
    // beginMoveOut fails, so nothing reaches the service and the file store keeps its one item.
    fileStore->failNext(InMemoryKeychain::Operation::beginMoveOut, errSecIO);
    auto chosen = KeychainSelection::choose([&](std::string&) -> std::shared_ptr<Keychain> { return secretService; },
                                            fileStore, [](std::chrono::milliseconds) {}, std::chrono::milliseconds(1));
    CHECK(chosen == fileStore);
    CHECK(secretService->allItems().empty());
    CHECK(fileStore->allItems().size() == 1);
}

TEST_CASE("a file store that cannot be read leaves the Secret Service serving") {
    auto secretService = std::make_shared<InMemoryKeychain>();
    auto fileStore = std::make_shared<InMemoryKeychain>();
    // The file store's lookup fails; choose still returns the service, and this file store holds
    // nothing.
    fileStore->failNext(InMemoryKeychain::Operation::copyMatching, errSecIO);
    auto chosen = KeychainSelection::choose([&](std::string&) -> std::shared_ptr<Keychain> { return secretService; },
                                            fileStore, [](std::chrono::milliseconds) {}, std::chrono::milliseconds(1));
    CHECK(chosen == secretService);
}

TEST_CASE("replacing through the keychain's queries never changes an item of another access group") {
    // A query cannot ask for an absent access group: it would reach the item of the group too.
    InMemoryKeychain secretService;
    KeychainItem noGroup = genericPassword("svc", "user", toData("old"));
    KeychainItem inGroup = noGroup;
    inGroup.accessGroup = "group";
    inGroup.data = toData("group's");
    REQUIRE(secretService.add(noGroup) == errSecSuccess);
    REQUIRE(secretService.add(inGroup) == errSecSuccess);
    KeychainItem newer = noGroup;
    newer.data = toData("new");
    // The query for the item without a group would also reach the grouped item, so addOrReplace
    // refuses with errSecDuplicateItem and changes neither item.
    CHECK(secretService.addOrReplace(newer) == errSecDuplicateItem);
    KeychainItem newerInGroup = inGroup;
    newerInGroup.data = toData("group's new");
    // A query naming the group reaches only the grouped item, so that item is replaced.
    CHECK(secretService.addOrReplace(newerInGroup) == errSecSuccess);
    const auto items = secretService.allItems();
    REQUIRE(items.size() == 2);
    // allItems keeps the order of adding: the untouched item without a group comes first.
    CHECK(items[0].data == toData("old"));
    CHECK(items[1].data == toData("group's new"));
}

TEST_CASE("deleting exactly one key through the keychain's queries never deletes an item of another key") {
    InMemoryKeychain keychain;
    KeychainItem noGroup = genericPassword("svc", "user", toData("no group"));
    KeychainItem inGroup = noGroup;
    inGroup.accessGroup = "group";
    KeychainItem other = genericPassword("svc", "other", toData("other"));
    for (const auto& item : {noGroup, inGroup, other}) REQUIRE(keychain.add(item) == errSecSuccess);
    // The key without a group: its query reaches the group's item too.
    CHECK(keychain.deleteExactly(noGroup) == errSecDuplicateItem);
    // The refused call deleted nothing.
    CHECK(keychain.allItems().size() == 3);
    CHECK(keychain.deleteExactly(inGroup) == errSecSuccess);
    // A second delete of the same key finds nothing.
    CHECK(keychain.deleteExactly(inGroup) == errSecItemNotFound);
    // With the grouped item gone, the key without a group matches one item and is deleted.
    CHECK(keychain.deleteExactly(noGroup) == errSecSuccess);
    const auto left = keychain.allItems();
    REQUIRE(left.size() == 1);
    CHECK(left[0].account == "other");
}

TEST_CASE("the default keychain is the installed one, else the backend the environment names") {
    auto memory = std::make_shared<InMemoryKeychain>();
    // An installed keychain is returned as it is.
    Keychain::setDefaultKeychain(memory);
    CHECK(Keychain::defaultKeychain() == memory);

    TemporaryDirectory dir;
    // XDG_DATA_HOME points into the temporary folder, so the file backend's path falls inside it.
    ScopedEnvironment data("XDG_DATA_HOME", dir.path().string());
    {
        ScopedEnvironment chosen("BRISKO_KEYCHAIN", "memory");
        // nullptr drops the installed keychain, so the next defaultKeychain call builds the
        // backend that BRISKO_KEYCHAIN names.
        Keychain::setDefaultKeychain(nullptr);
        CHECK(Keychain::defaultKeychain()->backendName() == "memory");
    }
    {
        ScopedEnvironment chosen("BRISKO_KEYCHAIN", "file");
        Keychain::setDefaultKeychain(nullptr);
        auto file = std::dynamic_pointer_cast<FileKeychain>(Keychain::defaultKeychain());
        REQUIRE(file);
        // The file backend keeps its items in brisko-desktop/keychain-items.plist under
        // XDG_DATA_HOME.
        CHECK(file->path() == dir / "brisko-desktop" / "keychain-items.plist");
    }
    // Drops the last default while this case's environment still holds, so later tests do not get
    // this case's store.
    Keychain::setDefaultKeychain(nullptr);
}
