// The Secret Service keychain against a real GNOME Keyring in a private D-Bus session, and the choice of
// the keychain on a session bus without any Secret Service (run through scripts/with-keyring.sh).
#include <doctest/doctest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/base/Log.hpp"
#include "platform/storage/Crypto.hpp"
#include "platform/storage/FileKeychain.hpp"
#include "platform/storage/KeychainSelection.hpp"
#include "platform/storage/SecretServiceKeychain.hpp"
#include "tests/platform/storage/KeychainContract.hpp"
#include "tests/platform/storage/StorageFixtures.hpp"
#include "tests/platform/storage/keyring/KeyringTools.hpp"

using namespace brisko::platform;
using namespace brisko::platform::testing;

namespace {

std::shared_ptr<SecretServiceKeychain> connectOrFail() {
    std::string whyNot;
    auto keychain = SecretServiceKeychain::connect(whyNot);
    INFO("no Secret Service: " << whyNot << " (run through scripts/with-keyring.sh)");
    REQUIRE(keychain);
    return keychain;
}

// The whole text of a file ("" when it cannot be read).
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Whether the process has a library mapped whose file name holds `name`.
bool mapped(std::string_view name) {
    const std::string all = fileText("/proc/self/maps");
    REQUIRE_FALSE(all.empty());
    return all.find(name) != std::string::npos;
}

// A data folder of its own for the default keychain's file store, and no backend named.
struct DefaultKeychainHome {
    TemporaryDirectory dir;
    ScopedEnvironment data{"XDG_DATA_HOME", dir.path().string()};
    ScopedEnvironment backend{"BRISKO_KEYCHAIN", std::nullopt};
};

// The process's default keychain, chosen afresh on a thread of its own; nullptr when the choice has not
// ended within `limit` (the thread is then left to end on its own).
std::shared_ptr<Keychain> chooseDefaultWithin(std::chrono::seconds limit) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable ended;
        std::shared_ptr<Keychain> chosen;
        bool done = false;
    };
    auto shared = std::make_shared<Shared>();
    Keychain::setDefaultKeychain(nullptr);
    std::thread([shared] {
        auto chosen = Keychain::defaultKeychain();
        std::lock_guard lock(shared->mutex);
        shared->chosen = std::move(chosen);
        shared->done = true;
        shared->ended.notify_all();
    }).detach();
    std::unique_lock lock(shared->mutex);
    if (!shared->ended.wait_for(lock, limit, [&] { return shared->done; })) return nullptr;
    Keychain::setDefaultKeychain(nullptr);
    return shared->chosen;
}

// A stand-in of tests/support, started with `arguments`: it prints "ready" once it serves, and ends when
// its standard input closes.
class StandIn {
public:
    explicit StandIn(std::vector<std::string> arguments) {
        int in[2], out[2];
        REQUIRE(::pipe2(in, O_CLOEXEC) == 0);
        REQUIRE(::pipe2(out, O_CLOEXEC) == 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
        posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
        std::vector<char*> argv;
        for (auto& a : arguments) argv.push_back(a.data());
        argv.push_back(nullptr);
        REQUIRE(::posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), environ) == 0);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        stdin_ = in[1];
        pollfd ready{out[0], POLLIN, 0};
        char line[16] = {};
        if (::poll(&ready, 1, 30000) == 1) (void)::read(out[0], line, sizeof line - 1);
        ::close(out[0]);
        REQUIRE_MESSAGE(std::string_view(line).starts_with("ready"), arguments[0] << " did not get ready");
    }
    ~StandIn() {
        ::close(stdin_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

private:
    pid_t pid_ = -1;
    int stdin_ = -1;
};

// tests/support/stalling-secret-service on the session bus: owns the Secret Service's name and answers
// nothing, or with `answersSession` only what a client needs to connect.
class StallingSecretService {
public:
    explicit StallingSecretService(bool answersSession)
        : standIn_(answersSession ? std::vector<std::string>{BRISKO_STALLING_SECRET_SERVICE, "--answers-session"}
                                  : std::vector<std::string>{BRISKO_STALLING_SECRET_SERVICE}) {}

private:
    StandIn standIn_;
};

// A unix socket that accepts connections and never writes a byte, as a session bus that hangs.
class SilentBus {
public:
    explicit SilentBus(const std::filesystem::path& path) {
        listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        REQUIRE(listener_ >= 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        REQUIRE(path.string().size() < sizeof address.sun_path);
        std::strcpy(address.sun_path, path.c_str());
        REQUIRE(::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0);
        REQUIRE(::listen(listener_, 16) == 0);
        acceptor_ = std::thread([this] {
            // Holds every accepted connection open until the listener is shut.
            while (true) {
                int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) break;
                accepted_.push_back(connection);
            }
        });
    }
    ~SilentBus() {
        ::shutdown(listener_, SHUT_RDWR);
        acceptor_.join();
        ::close(listener_);
        for (int connection : accepted_) ::close(connection);
    }
    SilentBus(const SilentBus&) = delete;
    SilentBus& operator=(const SilentBus&) = delete;

private:
    int listener_ = -1;
    std::thread acceptor_;
    std::vector<int> accepted_;
};

// tests/support/delaying-bus in front of the session bus: holds every method call `delay` seconds before
// the bus gets it (with `members`, only the calls of those names), listening at `socket`.
class DelayingBus {
public:
    DelayingBus(const std::filesystem::path& socket, const std::string& delay,
                const std::vector<std::string>& members = {})
        : standIn_(arguments(socket, delay, members)), address_("unix:path=" + socket.string()) {}

    const std::string& address() const { return address_; }

private:
    static std::vector<std::string> arguments(const std::filesystem::path& socket, const std::string& delay,
                                              const std::vector<std::string>& members) {
        std::vector<std::string> all{BRISKO_DELAYING_BUS, "--listen", socket.string(), "--delay", delay};
        for (const auto& member : members) all.insert(all.end(), {"--member", member});
        return all;
    }

    StandIn standIn_;
    std::string address_;
};

// Runs tests/platform/storage/keyring/KeychainProbe.cpp with `arguments` and the environment changed by
// `set` (name, value) and returns its standard output; "" when it has not ended within `limit`. With
// `logFile`, the probe's standard error (its log) is written there.
std::string runProbe(const std::vector<std::string>& arguments,
                     const std::vector<std::pair<std::string, std::string>>& set, std::chrono::seconds limit,
                     const std::filesystem::path* logFile = nullptr) {
    std::vector<std::string> environment;
    for (char** e = environ; *e; ++e) {
        const std::string_view entry = *e;
        const bool replaced =
            std::any_of(set.begin(), set.end(), [&](const auto& s) { return entry.starts_with(s.first + "="); });
        if (!replaced) environment.emplace_back(entry);
    }
    for (const auto& [name, value] : set) environment.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : environment) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args{BRISKO_KEYCHAIN_PROBE};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    int out[2];
    REQUIRE(::pipe2(out, O_CLOEXEC) == 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    if (logFile)
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, logFile->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    REQUIRE(::posix_spawn(&pid, BRISKO_KEYCHAIN_PROBE, &actions, nullptr, argv.data(), envp.data()) == 0);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string output;
    const auto until = std::chrono::steady_clock::now() + limit;
    bool ended = false;
    while (!ended) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd readable{out[0], POLLIN, 0};
        if (left.count() <= 0 || ::poll(&readable, 1, static_cast<int>(left.count())) != 1) break;
        char buffer[256];
        const ssize_t got = ::read(out[0], buffer, sizeof buffer);
        if (got > 0) output.append(buffer, static_cast<std::size_t>(got));
        ended = got <= 0;
    }
    ::close(out[0]);
    if (!ended) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return ended ? output : std::string();
}
}  // namespace

TEST_CASE("the Secret Service keychain keeps the keychain's rules") {
    auto keychain = connectOrFail();
    // Items outlive each run of the test body, so every run takes services of its own.
    checkKeychainContract(*keychain, "keyring." + crypto::uuidString());
}

TEST_CASE("items live in the desktop keyring where other tools see them") {
    auto keychain = connectOrFail();
    CHECK(mapped("libsecret-1.so"));
    std::string service = "visible." + crypto::uuidString();
    REQUIRE(keychain->add(genericPassword(service, "alice", toData("s3cret"))) == errSecSuccess);
    CHECK(secretToolLookup(service, "alice") == "s3cret");

    REQUIRE(keychain->update(queryFor(service, "alice"), {.data = toData("changed")}) == errSecSuccess);
    CHECK(secretToolLookup(service, "alice") == "changed");

    REQUIRE(keychain->deleteItems(queryFor(service, "alice")) == errSecSuccess);
    CHECK(secretToolLookup(service, "alice").empty());
    std::vector<KeychainItem> found;
    CHECK(keychain->copyMatching(queryFor(service, "alice"), found) == errSecItemNotFound);
}

TEST_CASE("a second connection sees what the first stored") {
    auto first = connectOrFail();
    auto second = connectOrFail();
    std::string service = "shared." + crypto::uuidString();
    REQUIRE(first->add(genericPassword(service, "a", Data{1, 2, 3})) == errSecSuccess);
    std::vector<KeychainItem> found;
    REQUIRE(second->copyMatching(queryFor(service, "a"), found) == errSecSuccess);
    CHECK(found.at(0).data == Data{1, 2, 3});
}

TEST_CASE("the default choice takes the running Secret Service and moves file-store items into it") {
    TemporaryDirectory dir;
    auto fileStore = std::make_shared<FileKeychain>(dir / "keychain-items.plist");
    std::string service = "moved." + crypto::uuidString();
    REQUIRE(fileStore->add(genericPassword(service, "from-file", toData("kept"))) == errSecSuccess);

    bool waited = false;
    LogCapture logs;
    auto chosen = KeychainSelection::choose(
        [](std::string& whyNot) -> std::shared_ptr<Keychain> { return SecretServiceKeychain::connect(whyNot); },
        fileStore, [&](std::chrono::milliseconds) { waited = true; }, std::chrono::milliseconds(1));
    REQUIRE(chosen);
    CHECK(chosen->backendName() == "Secret Service");
    CHECK_FALSE(waited);
    CHECK(logs.contains("Moved keychain items from the private file into the Secret Service: 1"));
    CHECK(secretToolLookup(service, "from-file") == "kept");
    std::vector<KeychainItem> found;
    CHECK(fileStore->copyMatching(queryFor(service, "from-file"), found) == errSecItemNotFound);
}

TEST_CASE("the file store's newer sign-in replaces the older one the keyring holds under the same key") {
    // Run 1 signed in with the keyring; run 2, without any Secret Service, signed in again into the file;
    // run 3 finds the keyring again.
    auto keyring = connectOrFail();
    const std::string service = "newer." + crypto::uuidString();
    KeychainItem older = genericPassword(service, "user", toData("account A"));
    KeychainItem withGroup = older;
    withGroup.accessGroup = "group";
    withGroup.data = toData("other group");
    REQUIRE(keyring->add(older) == errSecSuccess);
    REQUIRE(keyring->add(withGroup) == errSecSuccess);
    TemporaryDirectory dir;
    auto fileStore = std::make_shared<FileKeychain>(dir / "keychain-items.plist");
    KeychainItem newer = older;
    newer.data = toData("account B");
    newer.label = "signed in without a keyring";
    REQUIRE(fileStore->add(newer) == errSecSuccess);
    KeychainItem newerInGroup = withGroup;
    newerInGroup.data = toData("other group, newer");
    REQUIRE(fileStore->add(newerInGroup) == errSecSuccess);

    LogCapture logs;
    auto chosen = KeychainSelection::choose(
        [](std::string& whyNot) -> std::shared_ptr<Keychain> { return SecretServiceKeychain::connect(whyNot); },
        fileStore, [](std::chrono::milliseconds) {}, std::chrono::milliseconds(1));
    REQUIRE(chosen);
    CHECK(chosen->backendName() == "Secret Service");
    CHECK(logs.contains("Moved keychain items from the private file into the Secret Service: 2"));
    std::vector<KeychainItem> found;
    KeychainQuery exact = queryFor(service, "user");
    exact.matchLimit = KeychainQuery::kMatchLimitAll;
    REQUIRE(chosen->copyMatching(exact, found) == errSecSuccess);
    REQUIRE(found.size() == 2);
    for (const auto& item : found) {
        INFO(item.accessGroup.value_or("no group"));
        CHECK(item.data == toData(item.accessGroup ? "other group, newer" : "account B"));
    }
    const std::string listed = secretToolSearch(service);
    CHECK_MESSAGE(listed.find("label = signed in without a keyring") != std::string::npos, listed);
    CHECK(fileStore->copyMatching(exact, found) == errSecItemNotFound);
}

// Runs in a keyring session of its own (platform_keyring_vanishing_tests): the keyring is stopped.
TEST_CASE("a keyring that goes away in the middle of the move loses nothing: the file keeps every item and "
          "serves" *
          doctest::test_suite("vanishing")) {
    auto keyring = connectOrFail();
    const std::string service = "vanishing." + crypto::uuidString();
    REQUIRE(keyring->add(genericPassword(service, "user", toData("account A"))) == errSecSuccess);
    TemporaryDirectory dir;
    auto fileStore = std::make_shared<FileKeychain>(dir / "keychain-items.plist");
    for (const char* account : {"first", "user", "last"}) {
        REQUIRE(fileStore->add(genericPassword(service, account, toData(std::string("newer ") + account))) ==
                errSecSuccess);
    }
    std::vector<KeychainItem> before;
    KeychainQuery all = queryFor(service);
    all.matchLimit = KeychainQuery::kMatchLimitAll;
    REQUIRE(fileStore->copyMatching(all, before) == errSecSuccess);

    // The keyring, whose daemon is stopped once the first item went in.
    struct StoppedAfterFirst : Keychain {
        std::shared_ptr<Keychain> keyring;
        bool stopped = false;
        explicit StoppedAfterFirst(std::shared_ptr<Keychain> k) : keyring(std::move(k)) {}
        OSStatus stopAfter(OSStatus status) {
            if (!stopped) stopped = killKeyringDaemon();
            return status;
        }
        OSStatus addOrReplace(const KeychainItem& item) override { return stopAfter(keyring->addOrReplace(item)); }
        OSStatus add(const KeychainItem& item) override { return stopAfter(keyring->add(item)); }
        OSStatus copyMatching(const KeychainQuery& q, std::vector<KeychainItem>& out) override {
            return keyring->copyMatching(q, out);
        }
        OSStatus update(const KeychainQuery& q, const KeychainItemChanges& c) override { return keyring->update(q, c); }
        OSStatus deleteItems(const KeychainQuery& q) override { return keyring->deleteItems(q); }
        std::string_view backendName() const override { return keyring->backendName(); }
    };
    auto vanishing = std::make_shared<StoppedAfterFirst>(keyring);
    LogCapture logs;
    auto chosen = KeychainSelection::choose([&](std::string&) -> std::shared_ptr<Keychain> { return vanishing; },
                                            fileStore, [](std::chrono::milliseconds) {}, std::chrono::milliseconds(1));
    REQUIRE(vanishing->stopped);
    CHECK(chosen == fileStore);
    CHECK(logs.contains(KeychainSelection::kMoveFailedMessage));
    std::vector<KeychainItem> after;
    REQUIRE(fileStore->copyMatching(all, after) == errSecSuccess);
    // The move wrote its journal into the file: the dates come back from the stored form (seconds in a
    // double) rounded by a microsecond or so; everything else is as it was.
    REQUIRE(after.size() == before.size());
    for (std::size_t i = 0; i < after.size(); ++i) {
        auto near = [](const std::optional<Date>& a, const std::optional<Date>& b) {
            return a.has_value() == b.has_value() && (!a || std::chrono::abs(*a - *b) <= std::chrono::milliseconds(1));
        };
        CHECK(near(after[i].creationDate, before[i].creationDate));
        CHECK(near(after[i].modificationDate, before[i].modificationDate));
        for (auto* item : {&after[i], &before[i]}) item->creationDate = item->modificationDate = std::nullopt;
        CHECK(after[i] == before[i]);
    }
}

// A keyring slow at login (a busy disk, a desktop still starting) answers each call late: the app's first
// keychain use, a fresh process, still chooses it and finds the stored sign-in, however many calls
// libsecret's start takes. Runs in a keyring session of its own (platform_keyring_slow_tests), beside the other suites.
TEST_CASE("a Secret Service that answers every call slowly is chosen, and the stored item is found" *
          doctest::test_suite("slow-service")) {
    const std::string service = "slow." + crypto::uuidString();
    REQUIRE(connectOrFail()->add(genericPassword(service, "user", toData("signed in"))) == errSecSuccess);
    for (const char* delay : {"0.6", "2"}) {
        INFO("each call held " << delay << " s");
        TemporaryDirectory dir;
        DelayingBus bus(dir / "bus", delay);
        const std::string output = runProbe({"lookup", service, "user"},
                                            {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                             {"XDG_DATA_HOME", (dir / "data").string()},
                                             {"BRISKO_KEYCHAIN", ""}},
                                            std::chrono::seconds(300));
        CHECK(output == "Secret Service\nsigned in\n");
    }
}

// The keyring answers the move's set-secret only after the app's bound: the move fails, the file store
// serves, and the call completes in the keyring after all. Runs in a keyring session of its own.
TEST_CASE("an account signed out after a move call that was cut short but landed does not come back" *
          doctest::test_suite("slow-service")) {
    const std::string service = "landed-late." + crypto::uuidString();
    REQUIRE(connectOrFail()->add(genericPassword(service, "user", toData("older token"))) == errSecSuccess);
    TemporaryDirectory dir;
    const std::string data = (dir / "data").string();
    // The newer token, stored in a run without a Secret Service.
    REQUIRE(FileKeychain(dir / "data" / "brisko-desktop" / "keychain-items.plist")
                .add(genericPassword(service, "user", toData("newer token"))) == errSecSuccess);
    {
        DelayingBus bus(dir / "bus", "7", {"SetSecret"});
        const std::string output =
            runProbe({"lookup", service, "user"},
                     {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"XDG_DATA_HOME", data}, {"BRISKO_KEYCHAIN", ""}},
                     std::chrono::seconds(120));
        CHECK(output == "file\nnewer token\n");
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (secretToolLookup(service, "user") != "newer token" && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        REQUIRE(secretToolLookup(service, "user") == "newer token");
    }
    // The user signs out in the run the file store serves.
    CHECK(runProbe({"delete", service, "user"}, {{"XDG_DATA_HOME", data}, {"BRISKO_KEYCHAIN", "file"}},
                   std::chrono::seconds(60)) == "file\ndeleted\n");
    // The next run finds the keyring answering at once: the sign-in stays signed out.
    CHECK(runProbe({"lookup", service, "user"}, {{"XDG_DATA_HOME", data}, {"BRISKO_KEYCHAIN", ""}},
                   std::chrono::seconds(120)) == "Secret Service\nstatus -25300\n");
    CHECK(secretToolLookup(service, "user").empty());
}

// The keyring holds A. At one login it does not answer, and the file store serves: the user signs in to
// A there and signs out again. At the next login the keyring answers: A stays signed out. A copy the
// keyring took after that sign-out (another session's sign-in) stays.
TEST_CASE("a sign-out made while the keyring was silent stays signed out once it answers again") {
    const std::string service = "silent-sign-out." + crypto::uuidString();
    REQUIRE(connectOrFail()->add(genericPassword(service, "user", toData("older token"))) == errSecSuccess);
    TemporaryDirectory dir;
    const std::string data = (dir / "data").string();
    {
        SilentBus silent(dir / "bus");
        const std::vector<std::pair<std::string, std::string>> silentLogin{
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "bus").string()},
            {"XDG_DATA_HOME", data},
            {"BRISKO_KEYCHAIN", ""}};
        CHECK(runProbe({"store", service, "user", "file token"}, silentLogin, std::chrono::seconds(120)) ==
              "file\nstored\n");
        CHECK(runProbe({"delete", service, "user"}, silentLogin, std::chrono::seconds(120)) == "file\ndeleted\n");
    }
    // Another account signed in and out in a run the file store served, which another session then signs
    // in to through the keyring.
    REQUIRE(FileKeychain(dir / "data" / "brisko-desktop" / "keychain-items.plist")
                .add(genericPassword(service, "other", toData("file token"))) == errSecSuccess);
    REQUIRE(FileKeychain(dir / "data" / "brisko-desktop" / "keychain-items.plist")
                .deleteItems(queryFor(service, "other")) == errSecSuccess);
    // The keyring dates its items in whole seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    REQUIRE(connectOrFail()->add(genericPassword(service, "other", toData("later token"))) == errSecSuccess);

    CHECK(runProbe({"lookup", service, "user"}, {{"XDG_DATA_HOME", data}, {"BRISKO_KEYCHAIN", ""}},
                   std::chrono::seconds(120)) == "Secret Service\nstatus -25300\n");
    CHECK(secretToolLookup(service, "user").empty());
    CHECK(secretToolLookup(service, "other") == "later token");
    std::vector<KeychainItem> found;
    CHECK(
        FileKeychain(dir / "data" / "brisko-desktop" / "keychain-items.plist").copyMatching(queryFor(service), found) ==
        errSecItemNotFound);
}

// The keyring answers everything but CreateItem, which it holds far past every bound of the app: the
// move of a file item is cut after the per-call bound (CreateItem never waits for the user; only a prompt
// does, and none is shown), the file store serves and keeps the item, and the next run moves it. Runs in
// a keyring session of its own.
TEST_CASE("a Secret Service that never answers CreateItem is given up after the per-call bound, and the "
          "item moves at the next run" *
          doctest::test_suite("slow-service")) {
    const std::string service = "create-held." + crypto::uuidString();
    TemporaryDirectory dir;
    const std::string data = (dir / "data").string();
    const auto file = dir / "data" / "brisko-desktop" / "keychain-items.plist";
    // Stored in a run without a Secret Service.
    REQUIRE(FileKeychain(file).add(genericPassword(service, "user", toData("token"))) == errSecSuccess);
    {
        DelayingBus bus(dir / "bus", "600", {"CreateItem"});
        const auto log = dir / "probe.log";
        // Well past the per-call bound (5 s), and short of libsecret's own time-out (25 s).
        const std::string output =
            runProbe({"lookup", service, "user"},
                     {{"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"XDG_DATA_HOME", data}, {"BRISKO_KEYCHAIN", ""}},
                     std::chrono::seconds(20), &log);
        CHECK(output == "file\ntoken\n");
        const std::string lines = fileText(log);
        CHECK_MESSAGE(
            lines.find("Secret Service store: org.freedesktop.secrets did not answer CreateItem within 5 s") !=
                std::string::npos,
            lines);
        CHECK_MESSAGE(lines.find(KeychainSelection::kMoveFailedMessage) != std::string::npos, lines);
    }
    // The held call never reached the keyring; the file still holds the item.
    CHECK(secretToolLookup(service, "user").empty());
    std::vector<KeychainItem> found;
    REQUIRE(FileKeychain(file).copyMatching(queryFor(service, "user"), found) == errSecSuccess);
    CHECK(found.at(0).data == toData("token"));

    // The next run finds the keyring answering at once: the item moves into it.
    CHECK(runProbe({"lookup", service, "user"}, {{"XDG_DATA_HOME", data}, {"BRISKO_KEYCHAIN", ""}},
                   std::chrono::seconds(120)) == "Secret Service\ntoken\n");
    CHECK(secretToolLookup(service, "user") == "token");
    CHECK(FileKeychain(file).copyMatching(queryFor(service, "user"), found) == errSecItemNotFound);
}

TEST_CASE("a libsecret that cannot be loaded fails the connection with the loader's reason, and the file "
          "store serves") {
    struct Case {
        const char* what;
        std::string file;
        std::string reason;
    };
    const Case cases[] = {
        {"no such library", "libsecret-absent.so.0", "libsecret-absent.so.0: cannot open shared object file"},
        {"a library without libsecret's functions", "libz.so.1", "undefined symbol: secret_service_get_type"},
    };
    for (const auto& c : cases) {
        INFO(c.what);
        std::string whyNot;
        CHECK_FALSE(SecretServiceKeychain::connectThrough(c.file, whyNot));
        CHECK_MESSAGE(whyNot.find("cannot load libsecret: ") == 0, whyNot);
        CHECK_MESSAGE(whyNot.find(c.reason) != std::string::npos, whyNot);

        TemporaryDirectory dir;
        auto fileStore = std::make_shared<FileKeychain>(dir / "keychain-items.plist");
        LogCapture logs;
        auto chosen = KeychainSelection::choose(
            [&](std::string& why) -> std::shared_ptr<Keychain> {
                return SecretServiceKeychain::connectThrough(c.file, why);
            },
            fileStore, [](std::chrono::milliseconds) {}, std::chrono::milliseconds(1));
        CHECK(chosen == fileStore);
        CHECK(logs.contains("No Secret Service answered (cannot load libsecret: "));
        CHECK(logs.contains(c.reason));
    }
}

// Runs on a session bus where no Secret Service runs or can be started (platform_keyring_absent_tests).
TEST_CASE("without a Secret Service the default keychain is the file store, with neither libsecret nor GIO "
          "loaded" *
          doctest::test_suite("no-secret-service")) {
    DefaultKeychainHome home;
    const auto& dir = home.dir;
    Keychain::setDefaultKeychain(nullptr);
    LogCapture logs;
    // Chosen on a thread of its own, in a process without any Qt application, as the headless tools do.
    std::shared_ptr<Keychain> chosen;
    std::thread([&] { chosen = Keychain::defaultKeychain(); }).join();
    Keychain::setDefaultKeychain(nullptr);

    auto file = std::dynamic_pointer_cast<FileKeychain>(chosen);
    REQUIRE(file);
    CHECK(file->path() == dir / "brisko-desktop" / "keychain-items.plist");
    CHECK(logs.contains("No Secret Service answered (The name org.freedesktop.secrets was not provided by any "
                        ".service files); keeping keychain items in a private file instead"));
    CHECK(file->add(genericPassword("svc", "alice", toData("kept"))) == errSecSuccess);
    CHECK_FALSE(mapped("libsecret-1.so"));
    CHECK_FALSE(mapped("libgio-2.0.so"));
    CHECK_FALSE(mapped("libgobject-2.0.so"));
}

// Run on a session bus where no Secret Service runs (platform_keyring_absent_tests). The choice waited
// libsecret's time-outs (about 100 s) for a daemon that answers nothing, and without end for a bus that
// never answers; it ends within a few seconds (asked twice), well inside the generous limit here.
TEST_CASE("a Secret Service or session bus that never answers gives the file store within seconds" *
          doctest::test_suite("no-secret-service")) {
    DefaultKeychainHome home;
    const auto& dir = home.dir;
    struct Case {
        const char* what;
        std::string reason;
    };
    const Case cases[] = {
        {"a daemon that owns org.freedesktop.secrets", "org.freedesktop.secrets did not answer Get within 3 s"},
        {"a bus that accepts the connection", "the session bus did not answer within 3 s"},
    };
    for (const auto& c : cases) {
        INFO(c.what);
        std::optional<StallingSecretService> silentService;
        std::optional<SilentBus> silentBus;
        std::optional<ScopedEnvironment> address;
        if (c.reason.starts_with("org.")) {
            silentService.emplace(false);
        } else {
            silentBus.emplace(dir / "bus");
            address.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "bus").string());
        }
        LogCapture logs;
        auto chosen = chooseDefaultWithin(std::chrono::seconds(60));
        REQUIRE_MESSAGE(chosen, "the choice of the keychain did not end");
        auto file = std::dynamic_pointer_cast<FileKeychain>(chosen);
        REQUIRE(file);
        CHECK(file->path() == dir / "brisko-desktop" / "keychain-items.plist");
        CHECK(logs.contains("No Secret Service answered (" + c.reason +
                            "); keeping keychain items in a private file instead"));
        CHECK(file->add(genericPassword("svc." + crypto::uuidString(), "alice", toData("kept"))) == errSecSuccess);
    }
}

// Run on a session bus where no Secret Service runs (platform_keyring_absent_tests).
TEST_CASE("a Secret Service that stops answering after the connection keeps every item in the file, and its "
          "calls fail instead of waiting" *
          doctest::test_suite("no-secret-service")) {
    DefaultKeychainHome home;
    StallingSecretService stalling(true);
    const std::string service = "stalled." + crypto::uuidString();
    // Signed in during a run without a Secret Service.
    REQUIRE(FileKeychain(FileKeychain::defaultPath()).add(genericPassword(service, "user", toData("account B"))) ==
            errSecSuccess);

    LogCapture logs;
    auto chosen = chooseDefaultWithin(std::chrono::seconds(60));
    REQUIRE_MESSAGE(chosen, "the choice of the keychain did not end");
    auto file = std::dynamic_pointer_cast<FileKeychain>(chosen);
    REQUIRE(file);
    CHECK(logs.contains("Secret Service search: org.freedesktop.secrets did not answer SearchItems within 5 s"));
    CHECK(logs.contains(KeychainSelection::kMoveFailedMessage));
    std::vector<KeychainItem> found;
    REQUIRE(file->copyMatching(queryFor(service, "user"), found) == errSecSuccess);
    CHECK(found.at(0).data == toData("account B"));

    // Once connected, a call ends as "no keychain available" rather than waiting on the service.
    auto keychain = connectOrFail();
    CHECK(keychain->copyMatching(queryFor(service, "user"), found) == errSecNotAvailable);
    CHECK(keychain->update(queryFor(service, "user"), {.data = toData("lost")}) == errSecNotAvailable);
}

TEST_CASE("an item another tool wrote without some of our attributes is read, replaced and deleted like ours") {
    auto keychain = connectOrFail();
    const std::string schema = "xdg:schema " + std::string(SecretServiceKeychain::kSchemaName);
    struct Shape {
        const char* what;
        std::string attributes;  // beyond schema, service and account
        bool dataProtection;
    };
    const Shape shapes[] = {
        {"no synchronizable, no accessible", "keychain data-protection", true},
        {"synchronizable but no accessible", "synchronizable 0 keychain data-protection", true},
        {"an accessibility code we do not know", "accessible bogus keychain data-protection", true},
        {"no keychain: the older file-based one", "", false},
    };
    for (const auto& shape : shapes) {
        INFO(std::string(shape.what));
        const std::string service = "foreign." + crypto::uuidString();
        secretToolStore("auth", schema + " service " + service + " account OAuth " + shape.attributes, "foreign");
        REQUIRE(secretToolLookup(service, "OAuth") == "foreign");

        KeychainQuery query{.service = service, .account = "OAuth", .useDataProtectionKeychain = shape.dataProtection};
        std::vector<KeychainItem> found;
        REQUIRE(keychain->copyMatching(query, found) == errSecSuccess);
        REQUIRE(found.size() == 1);
        CHECK(found[0].data == toData("foreign"));
        CHECK_FALSE(found[0].synchronizable);
        CHECK_FALSE(found[0].accessible);
        CHECK(found[0].label == "auth");
        // It is the item an add of ours would make, so adding is a duplicate, and it is not in the other
        // keychain.
        KeychainItem same = genericPassword(service, "OAuth", toData("ours"));
        same.dataProtectionKeychain = shape.dataProtection;
        CHECK(keychain->add(same) == errSecDuplicateItem);
        KeychainQuery otherKeychain = query;
        otherKeychain.useDataProtectionKeychain = !shape.dataProtection;
        CHECK(keychain->copyMatching(otherKeychain, found) == errSecItemNotFound);
        KeychainQuery synchronizable = query;
        synchronizable.synchronizable = KeychainSynchronizable::yes;
        CHECK(keychain->copyMatching(synchronizable, found) == errSecItemNotFound);

        // A change of its data gives it our whole set of attributes.
        REQUIRE(keychain->update(query, {.data = toData("replaced"), .label = std::string("Brisko Desktop sign-in")}) ==
                errSecSuccess);
        CHECK(secretToolLookup(service, "OAuth") == "replaced");
        const std::string listed = secretToolSearch(service);
        CHECK_MESSAGE(listed.find("attribute.synchronizable = 0") != std::string::npos, listed);
        CHECK_MESSAGE(listed.find("label = Brisko Desktop sign-in") != std::string::npos, listed);
        REQUIRE(keychain->copyMatching(query, found) == errSecSuccess);
        CHECK(found.at(0).data == toData("replaced"));

        REQUIRE(keychain->deleteItems(query) == errSecSuccess);
        CHECK(secretToolLookup(service, "OAuth").empty());
    }
}

TEST_CASE("a synchronizable item of another tool stays out of reach of a plain query") {
    auto keychain = connectOrFail();
    const std::string service = "foreign-sync." + crypto::uuidString();
    secretToolStore("sync",
                    "xdg:schema " + std::string(SecretServiceKeychain::kSchemaName) + " service " + service +
                        " account OAuth synchronizable 1 keychain data-protection",
                    "shared");
    std::vector<KeychainItem> found;
    CHECK(keychain->copyMatching(queryFor(service, "OAuth"), found) == errSecItemNotFound);
    CHECK(keychain->deleteItems(queryFor(service, "OAuth")) == errSecItemNotFound);
    CHECK(secretToolLookup(service, "OAuth") == "shared");
}

TEST_CASE("an item without an access group is added beside another group's item of the same service and "
          "account, and each keeps its own data") {
    auto keychain = connectOrFail();
    struct Case {
        const char* what;
        bool groupedFirst;
        bool replacing;  // added with addOrReplace rather than add
    };
    const Case cases[] = {
        {"the grouped item first, then add", true, false},
        {"the grouped item first, then add or replace", true, true},
        {"the item without a group first, then add", false, false},
        {"the item without a group first, then add or replace", false, true},
    };
    for (const auto& c : cases) {
        INFO(std::string(c.what));
        const std::string service = "groups." + crypto::uuidString();
        const KeychainItem plain = genericPassword(service, "user", toData("no group"));
        KeychainItem grouped = genericPassword(service, "user", toData("other group"));
        grouped.accessGroup = "group";
        const auto put = [&](const KeychainItem& item) {
            return c.replacing ? keychain->addOrReplace(item) : keychain->add(item);
        };
        REQUIRE(put(c.groupedFirst ? grouped : plain) == errSecSuccess);
        REQUIRE(put(c.groupedFirst ? plain : grouped) == errSecSuccess);

        KeychainQuery both = queryFor(service, "user");
        both.matchLimit = KeychainQuery::kMatchLimitAll;
        std::vector<KeychainItem> found;
        REQUIRE(keychain->copyMatching(both, found) == errSecSuccess);
        REQUIRE(found.size() == 2);
        for (const auto& item : found) {
            INFO(item.accessGroup.value_or("no group"));
            CHECK(item.data == toData(item.accessGroup ? "other group" : "no group"));
        }
        std::string listed = secretToolSearch(service);
        CHECK_MESSAGE(listed.find("secret = no group\n") != std::string::npos, listed);
        CHECK_MESSAGE(listed.find("secret = other group\n") != std::string::npos, listed);

        // Each is its own item from then on: adding either again is a duplicate, and replacing one leaves
        // the other.
        CHECK(keychain->add(plain) == errSecDuplicateItem);
        CHECK(keychain->add(grouped) == errSecDuplicateItem);
        KeychainItem newer = plain;
        newer.data = toData("no group, newer");
        REQUIRE(keychain->addOrReplace(newer) == errSecSuccess);
        REQUIRE(keychain->copyMatching(both, found) == errSecSuccess);
        REQUIRE(found.size() == 2);
        for (const auto& item : found) {
            INFO(item.accessGroup.value_or("no group"));
            CHECK(item.data == toData(item.accessGroup ? "other group" : "no group, newer"));
        }
        listed = secretToolSearch(service);
        CHECK_MESSAGE(listed.find("secret = no group, newer\n") != std::string::npos, listed);
        CHECK_MESSAGE(listed.find("secret = other group\n") != std::string::npos, listed);
        REQUIRE(keychain->deleteItems(queryFor(service)) == errSecSuccess);
    }
}

// Runs in a keyring session of its own (platform_keyring_locked_tests): the collection stays locked.
TEST_CASE("a locked keyring answers at once that it cannot be used, and keeps its items" *
          doctest::test_suite("locked")) {
    auto keychain = connectOrFail();
    const std::string service = "locked." + crypto::uuidString();
    REQUIRE(keychain->add(genericPassword(service, "alice", toData("kept"))) == errSecSuccess);
    REQUIRE(lockDefaultCollection());

    // No display, so no unlock prompt can be shown: each call fails promptly instead of waiting for one.
    const auto started = std::chrono::steady_clock::now();
    std::vector<KeychainItem> found;
    CHECK(keychain->copyMatching(queryFor(service, "alice"), found) == errSecInteractionNotAllowed);
    CHECK(found.empty());
    CHECK(keychain->update(queryFor(service, "alice"), {.data = toData("lost")}) == errSecInteractionNotAllowed);
    CHECK(keychain->add(genericPassword(service + ".new", "bob", toData("new"))) == errSecInteractionNotAllowed);
    CHECK(keychain->deleteItems(queryFor(service, "alice")) == errSecInteractionNotAllowed);
    CHECK(std::chrono::steady_clock::now() - started < std::chrono::seconds(20));
}

// Runs in a keyring session of its own (platform_keyring_locked_tests): the collection stays locked. The
// unlock prompt's own call is held past the per-call bound: a prompt waits for the user, so it keeps the
// prompt's long bound, and the store ends as the refused prompt leaves it rather than cut.
TEST_CASE("an unlock prompt is waited for past the per-call bound" * doctest::test_suite("locked")) {
    const std::string service = "prompt-held." + crypto::uuidString();
    // Locked already when the test before it ran.
    lockDefaultCollection();
    TemporaryDirectory dir;
    DelayingBus bus(dir / "bus", "8", {"Prompt"});
    const auto log = dir / "probe.log";
    const std::string output = runProbe({"store", service, "user", "new"},
                                        {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                                         {"XDG_DATA_HOME", (dir / "data").string()},
                                         {"BRISKO_KEYCHAIN", ""}},
                                        std::chrono::seconds(100), &log);
    const std::string lines = fileText(log);
    CHECK_MESSAGE(output == "Secret Service\nstatus " + std::to_string(errSecInteractionNotAllowed) + "\n", lines);
    CHECK_MESSAGE(lines.find("did not answer") == std::string::npos, lines);
}

TEST_CASE("an account signed out after a move that stopped part-way does not come back from the keyring") {
    auto keyring = connectOrFail();
    const std::string service = "part-way." + crypto::uuidString();
    // The keyring's older A, and another group's item under the same service and account, which the
    // carried deletion must not reach.
    REQUIRE(keyring->add(genericPassword(service, "A", toData("older token A"))) == errSecSuccess);
    KeychainItem grouped = genericPassword(service, "A", toData("other group"));
    grouped.accessGroup = "group";
    REQUIRE(keyring->add(grouped) == errSecSuccess);
    TemporaryDirectory dir;
    const auto path = dir / "keychain-items.plist";
    {
        FileKeychain firstRun(path);
        REQUIRE(firstRun.add(genericPassword(service, "A", toData("token A"))) == errSecSuccess);
        REQUIRE(firstRun.add(genericPassword(service, "B", toData("token B"))) == errSecSuccess);
    }

    // The keyring takes A and refuses B.
    struct RefusesB : Keychain {
        std::shared_ptr<Keychain> keyring;
        explicit RefusesB(std::shared_ptr<Keychain> k) : keyring(std::move(k)) {}
        OSStatus addOrReplace(const KeychainItem& item) override {
            return item.account == "B" ? errSecNotAvailable : keyring->addOrReplace(item);
        }
        OSStatus deleteExactly(const KeychainItem& key) override { return keyring->deleteExactly(key); }
        OSStatus copyMatching(const KeychainQuery& q, std::vector<KeychainItem>& out) override {
            return keyring->copyMatching(q, out);
        }
        OSStatus add(const KeychainItem& item) override { return keyring->add(item); }
        OSStatus update(const KeychainQuery& q, const KeychainItemChanges& c) override { return keyring->update(q, c); }
        OSStatus deleteItems(const KeychainQuery& q) override { return keyring->deleteItems(q); }
        std::string_view backendName() const override { return keyring->backendName(); }
    };
    auto refusing = std::make_shared<RefusesB>(keyring);
    auto fileStore = std::make_shared<FileKeychain>(path);
    auto chosen = KeychainSelection::choose([&](std::string&) -> std::shared_ptr<Keychain> { return refusing; },
                                            fileStore, [](std::chrono::milliseconds) {}, std::chrono::milliseconds(1));
    REQUIRE(chosen == fileStore);
    KeychainQuery anyA = queryFor(service, "A");
    anyA.matchLimit = KeychainQuery::kMatchLimitAll;
    std::vector<KeychainItem> found;
    REQUIRE(keyring->copyMatching(anyA, found) == errSecSuccess);
    CHECK(std::any_of(found.begin(), found.end(), [](const KeychainItem& i) { return i.data == toData("token A"); }));
    // The user signs out of A in the run the file store serves.
    REQUIRE(chosen->deleteItems(queryFor(service, "A")) == errSecSuccess);

    // The next run: the keyring takes everything.
    auto nextRun = KeychainSelection::choose(
        [](std::string& whyNot) -> std::shared_ptr<Keychain> { return SecretServiceKeychain::connect(whyNot); },
        std::make_shared<FileKeychain>(path), [](std::chrono::milliseconds) {}, std::chrono::milliseconds(1));
    REQUIRE(nextRun);
    CHECK(nextRun->backendName() == "Secret Service");
    // Of A only the other group's item is left.
    REQUIRE(nextRun->copyMatching(anyA, found) == errSecSuccess);
    REQUIRE(found.size() == 1);
    CHECK(found[0].accessGroup == "group");
    CHECK(found[0].data == toData("other group"));
    REQUIRE(nextRun->copyMatching(queryFor(service, "B"), found) == errSecSuccess);
    CHECK(found.at(0).data == toData("token B"));
    CHECK(FileKeychain(path).copyMatching(queryFor(service), found) == errSecItemNotFound);
}
