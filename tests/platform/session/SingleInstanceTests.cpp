// One instance per user: a later launch hands its URLs to the running one over the local socket.
#include <doctest/doctest.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QProcess>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "platform/base/Log.hpp"
#include "platform/session/SingleInstance.hpp"
#include "platform/storage/FileLock.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"

using namespace brisko::platform;
using namespace brisko::test;

namespace {

// Connects a raw socket to the server and sends bytes (a client that is not ours).
void sendRaw(const std::string& path, const std::string& bytes) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
        [[maybe_unused]] auto n = ::write(fd, bytes.data(), bytes.size());
    }
    ::close(fd);
}

// Runs a later launch (the client) with these arguments and Qt events until it has exited and `done`
// (when given) holds; its exit code, or -1 when that did not happen in time.
int runLaterLaunch(const QStringList& arguments, const std::function<bool()>& done = {},
                   std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    QProcess later;
    later.start(BRISKO_SINGLE_INSTANCE_CLIENT, arguments);
    const auto finished = [&] { return later.state() == QProcess::NotRunning && (!done || done()); };
    if (!processEventsUntil(finished, timeout)) return -1;
    return later.exitCode();
}

// A launch of the client that runs while the test goes on, inside `wrapper` (a program and its first
// arguments, to which the client's command line is added) when one is given.
class Launch {
public:
    explicit Launch(const QStringList& arguments, const QStringList& wrapper = {}) {
        const QStringList client = QStringList{QStringLiteral(BRISKO_SINGLE_INSTANCE_CLIENT)} + arguments;
        const QStringList command = wrapper + client;
        process_.start(command.front(), command.mid(1));
    }
    ~Launch() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }
    Launch(const Launch&) = delete;
    Launch& operator=(const Launch&) = delete;

    bool finished() const { return process_.state() == QProcess::NotRunning; }
    // Its exit code once it has ended; -1 when it did not in time.
    int exitCode(std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
        if (!processEventsUntil([this] { return finished(); }, timeout)) return -1;
        return process_.exitStatus() == QProcess::NormalExit ? process_.exitCode() : -1;
    }
    // Kills it as a crash would (SIGKILL) and waits until it is gone.
    void crash() {
        process_.kill();
        process_.waitForFinished(60'000);
    }
    // It has written this (on either stream) so far.
    bool said(std::string_view text) { return output().find(text) != std::string::npos; }
    // What it has written so far, both streams.
    std::string output() {
        output_ += process_.readAllStandardOutput().toStdString();
        output_ += process_.readAllStandardError().toStdString();
        return output_;
    }

private:
    QProcess process_;
    std::string output_;
};

// A client socket connected to the server and left open (a launch that is slow to speak), closed with
// the object.
class RawClient {
public:
    explicit RawClient(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        ::fcntl(fd_, F_SETFL, O_NONBLOCK);
    }
    ~RawClient() { ::close(fd_); }
    RawClient(const RawClient&) = delete;
    RawClient& operator=(const RawClient&) = delete;
    bool connected() const { return connected_; }
    void send(const std::string& bytes) { [[maybe_unused]] auto n = ::write(fd_, bytes.data(), bytes.size()); }
    // What the server has sent so far.
    std::string received() {
        char buffer[64];
        const auto n = ::read(fd_, buffer, sizeof buffer);
        if (n > 0) received_.append(buffer, static_cast<std::size_t>(n));
        return received_;
    }

private:
    int fd_;
    bool connected_ = false;
    std::string received_;
};

// A running instance on a socket in a folder of its own, keeping the requests handed to it.
struct RunningInstance {
    TemporaryFolder folder;
    std::string name = (folder.path() / "instance.sock").string();
    SingleInstance instance{name};
    std::vector<SingleInstance::Request> received;

    RunningInstance() {
        ensureQtApp();
        REQUIRE(instance.start({}, [this](const SingleInstance::Request& r) { received.push_back(r); }) ==
                SingleInstance::Role::primary);
    }
};

// Threads that keep cores busy while the object lives, so that launches are cut off at any point.
class BusyCores {
public:
    explicit BusyCores(unsigned count) {
        for (unsigned i = 0; i < count; ++i)
            threads_.emplace_back([this] {
                while (!stop_.load(std::memory_order_relaxed)) {
                }
            });
    }
    ~BusyCores() {
        stop_ = true;
        for (auto& thread : threads_) thread.join();
    }
    BusyCores(const BusyCores&) = delete;
    BusyCores& operator=(const BusyCores&) = delete;

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

}  // namespace

TEST_CASE("a later launch hands its URLs and a show request to the running instance and exits") {
    RunningInstance running;
    CHECK(running.instance.isListening());

    CHECK(runLaterLaunch({QString::fromStdString(running.name), "com.brisko.desktop:/oauth2callback?code=1&state=ü",
                          "brisko://second"},
                         [&] { return !running.received.empty(); }) == 0);
    REQUIRE(running.received.size() == 1);
    CHECK(running.received[0].urls ==
          std::vector<std::string>{"com.brisko.desktop:/oauth2callback?code=1&state=ü", "brisko://second"});
    CHECK(running.received[0].reopen);
}

TEST_CASE("garbage on the socket is dropped and the running instance keeps serving") {
    RunningInstance running;
    sendRaw(running.name, "not json\n");
    sendRaw(running.name, "{\"urls\": [1, 2]}\n");
    sendRaw(running.name, std::string(100 * 1024, 'x'));
    sendRaw(running.name, "{\"urls\": [\"brisko://" + std::string(70 * 1024, 'a') + "\"]}\n");  // whole, too long
    sendRaw(running.name, "{\"urls\": [\"brisko://deep\"], \"x\": " + std::string(30'000, '[') +
                              std::string(30'000, ']') + "}\n");  // whole, nested too deep
    processEventsFor(std::chrono::milliseconds(200));
    CHECK(running.received.empty());

    CHECK(runLaterLaunch({QString::fromStdString(running.name), "brisko://after-garbage"},
                         [&] { return running.received.size() == 1; }) == 0);
}

TEST_CASE("a request arriving in pieces is taken once its line ends, while a silent client waits aside") {
    RunningInstance running;
    const auto& received = running.received;
    RawClient silent(running.name);  // connects and says nothing
    RawClient slow(running.name);
    REQUIRE(silent.connected());
    REQUIRE(slow.connected());
    const std::string line = SingleInstance::encode({{"brisko://in-pieces"}, false});
    slow.send(line.substr(0, 5));
    processEventsFor(std::chrono::milliseconds(100));
    slow.send(line.substr(5, 9));
    processEventsFor(std::chrono::milliseconds(100));
    CHECK(received.empty());
    CHECK(slow.received().empty());  // no acknowledgement before the request is whole
    slow.send(line.substr(14));
    REQUIRE(processEventsUntil([&] { return slow.received() == "ok\n"; }));
    REQUIRE(received.size() == 1);
    CHECK(received[0] == SingleInstance::Request{{"brisko://in-pieces"}, false});

    // The silent client holds nothing up.
    CHECK(runLaterLaunch({QString::fromStdString(running.name), "brisko://after-silence"},
                         [&] { return received.size() == 2; }) == 0);
}

TEST_CASE("the socket file is the user's alone and goes with the instance that made it") {
    ensureQtApp();
    TemporaryFolder folder;
    std::string name = (folder.path() / "instance.sock").string();
    struct stat st {};
    {
        SingleInstance running(name);
        REQUIRE(running.start({}, nullptr) == SingleInstance::Role::primary);
        REQUIRE(::lstat(name.c_str(), &st) == 0);
        CHECK(S_ISSOCK(st.st_mode));
        CHECK((st.st_mode & 0777) == 0600);
    }
    CHECK_FALSE(std::filesystem::exists(name));

    // An instance whose socket was replaced (taken for stale by another launch) leaves the new one.
    std::string replaced = (folder.path() / "replaced.sock").string();
    {
        auto first = std::make_unique<SingleInstance>(replaced);
        REQUIRE(first->start({}, nullptr) == SingleInstance::Role::primary);
        std::filesystem::remove(replaced);
        SingleInstance second(replaced);
        REQUIRE(second.start({}, nullptr, std::chrono::milliseconds(200)) == SingleInstance::Role::primary);
        first.reset();
        CHECK(std::filesystem::exists(replaced));
        CHECK(second.isListening());
    }
    CHECK_FALSE(std::filesystem::exists(replaced));
}

TEST_CASE("a socket left behind by a crashed instance is taken over") {
    ensureQtApp();
    TemporaryFolder folder;
    std::string name = (folder.path() / "instance.sock").string();
    {
        // Bound, then closed without unlinking: what a killed instance leaves.
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", name.c_str());
        REQUIRE(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0);
        ::close(fd);
    }
    SingleInstance instance(name);
    CHECK(instance.start({}, nullptr) == SingleInstance::Role::primary);
    CHECK(instance.isListening());
}

TEST_CASE("the hand-over message round-trips and malformed ones are rejected") {
    SingleInstance::Request request{{"brisko://a?x=日本", "https://example.com/\"q\""}, false};
    CHECK(SingleInstance::decode(SingleInstance::encode(request)) == request);
    CHECK(SingleInstance::decode("{}\n") == SingleInstance::Request{{}, true});
    for (const char* bad : {"", "[]", "{\"urls\":\"x\"}", "{\"urls\":[null]}", "{\"reopen\":1}", "{"}) {
        CAPTURE(bad);
        CHECK_FALSE(SingleInstance::decode(bad));
    }
    CHECK(SingleInstance::defaultServerName().find(std::to_string(::getuid())) != std::string::npos);
}

TEST_CASE("the lock's owner takes a later launch's URLs whatever socket that launch would use") {
    ensureQtApp();
    TemporaryFolder folder;
    const auto lock = folder.path() / "owner.lock";
    const std::string name = (folder.path() / "owner.sock").string();
    SingleInstance running(name);
    std::vector<SingleInstance::Request> received;
    REQUIRE(running.startOwning(lock, {}, [&](const SingleInstance::Request& r) { received.push_back(r); }) ==
            SingleInstance::Role::primary);
    CHECK(running.ownsLock());

    // Another runtime folder gives the later launch another socket: the lock still finds the owner.
    const std::string elsewhere = (folder.path() / "other-runtime.sock").string();
    CHECK(runLaterLaunch(
              {QString::fromStdString(elsewhere), "--lock", QString::fromStdString(lock.string()), "brisko://later"},
              [&] { return !received.empty(); }) == 0);
    REQUIRE(received.size() == 1);
    CHECK(received[0].urls == std::vector<std::string>{"brisko://later"});
    CHECK_FALSE(std::filesystem::exists(elsewhere));  // it never listened
}

TEST_CASE("a later launch the lock's owner does not answer exits without ever owning or listening") {
    ensureQtApp();
    TemporaryFolder folder;
    const auto lock = folder.path() / "owner.lock";
    // The owner holds the lock but is busy (or its socket refuses the request): nothing answers.
    auto held = FileLock::tryLock(lock);
    REQUIRE(held);
    REQUIRE(held->writeNote((folder.path() / "busy.sock").string()));
    const std::string mine = (folder.path() / "mine.sock").string();
    const QString lockArgument = QString::fromStdString(lock.string());
    CHECK(runLaterLaunch({QString::fromStdString(mine), "--lock", lockArgument, "brisko://x"}, {},
                         std::chrono::seconds(60)) == 5);
    CHECK_FALSE(std::filesystem::exists(mine));

    // Once the owner is gone, the next launch owns the lock.
    held.reset();
    CHECK(runLaterLaunch({QString::fromStdString(mine), "--lock", lockArgument}, {}, std::chrono::seconds(60)) == 3);
}

TEST_CASE("another user's lock file is left alone: the socket decides, and the file and the reason are said once") {
    ensureQtApp();
    TemporaryFolder folder;
    const auto lock = folder.path() / "owner.lock";
    // Left by a run as root with this user's folders, naming that run's socket.
    { std::ofstream(lock.string()) << (folder.path() / "theirs.sock").string(); }
    if (::geteuid() != 0 || ::chown(lock.c_str(), 65534, 65534) != 0) {
        MESSAGE("giving a file to another user needs root");
        return;
    }
    const std::string name = (folder.path() / "mine.sock").string();
    LogCapture log;
    SingleInstance running(name);
    std::vector<SingleInstance::Request> received;
    REQUIRE(running.startOwning(lock, {}, [&](const SingleInstance::Request& r) { received.push_back(r); }) ==
            SingleInstance::Role::primary);
    CHECK_FALSE(running.ownsLock());
    CHECK(running.isListening());
    std::size_t said = 0;
    for (const auto& line : log.messages()) said += occurrences(line, lock.string());
    CHECK(said == 1);
    CHECK(log.contains("cannot use the lock file " + lock.string() + ": owned by another user (uid 65534)"));
    CHECK_FALSE(log.contains("handing the request"));

    // A later launch with the same folders hands over through the socket.
    CHECK(runLaterLaunch(
              {QString::fromStdString(name), "--lock", QString::fromStdString(lock.string()), "brisko://later"},
              [&] { return !received.empty(); }) == 0);
    REQUIRE(received.size() == 1);
    CHECK(received[0].urls == std::vector<std::string>{"brisko://later"});
    struct stat st {};
    REQUIRE(::stat(lock.c_str(), &st) == 0);
    CHECK(st.st_uid == 65534);
}

TEST_CASE("in a read-only data folder a launch runs on its socket alone, says why once, and takes a later launch's "
          "request") {
    ensureQtApp();
    TemporaryFolder folder;
    const auto data = folder.path() / "data";
    std::filesystem::create_directory(data);
    const auto lock = data / "owner.lock";
    const QString name = QString::fromStdString((folder.path() / "instance.sock").string());
    // Root writes anywhere but on a read-only mount (made in a mount namespace of the launch's own);
    // another user is kept out by the folder's mode.
    const bool root = ::geteuid() == 0;
    QStringList wrapper;
    if (root) {
        wrapper = {QStringLiteral("unshare"),
                   QStringLiteral("-m"),
                   QStringLiteral("sh"),
                   QStringLiteral("-c"),
                   QStringLiteral("mount --bind -o ro \"$0\" \"$0\" && exec \"$@\""),
                   QString::fromStdString(data.string())};
    } else {
        std::filesystem::permissions(data, std::filesystem::perms(0555));
    }
    const std::string said =
        "cannot use the lock file " + lock.string() + ": " + (root ? "Read-only file system" : "Permission denied");
    const QString lockArgument = QString::fromStdString(lock.string());

    Launch running({name, "--lock", lockArgument, "--serve"}, wrapper);
    REQUIRE(processEventsUntil([&] { return std::filesystem::exists(name.toStdString()) || running.finished(); },
                               std::chrono::seconds(60)));
    Launch later({name, "--lock", lockArgument, "brisko://later"}, wrapper);
    CHECK(later.exitCode() == 0);
    CHECK(running.exitCode() == 3);
    for (Launch* launch : {&running, &later}) {
        const auto output = launch->output();
        CAPTURE(output);
        CHECK(occurrences(output, lock.string()) == 1);
        CHECK(output.find(said) != std::string::npos);
        CHECK(output.find("handing the request") == std::string::npos);
        CHECK(output.find("holds the lock") == std::string::npos);
    }
    CHECK_FALSE(std::filesystem::exists(lock));
    if (!root) std::filesystem::permissions(data, std::filesystem::perms(0700));
}

TEST_CASE("two launches at once: the one that takes the lock serves and the other hands its request to it") {
    ensureQtApp();
    for (int round = 0; round < 5; ++round) {
        CAPTURE(round);
        TemporaryFolder folder;
        const QString lock = QString::fromStdString((folder.path() / "owner.lock").string());
        // Each with a socket of its own (another runtime folder): only the lock brings them together.
        Launch first({QString::fromStdString((folder.path() / "first.sock").string()), "--lock", lock, "--serve",
                      "brisko://first"});
        Launch second({QString::fromStdString((folder.path() / "second.sock").string()), "--lock", lock, "--serve",
                       "brisko://second"});
        const int codes[] = {first.exitCode(), second.exitCode()};
        CHECK(std::min(codes[0], codes[1]) == 0);
        CHECK(std::max(codes[0], codes[1]) == 3);
        Launch& owner = codes[0] == 3 ? first : second;
        CHECK(owner.output().find("holds the lock") != std::string::npos);
    }
}

TEST_CASE("launches at once with an unusable lock file give one running instance, also on a killed instance's "
          "socket") {
    ensureQtApp();
    TemporaryFolder folder;
    // A folder in the lock file's place: nobody, root included, can use it as the lock file.
    const auto lock = folder.path() / "owner.lock";
    std::filesystem::create_directory(lock);
    // Launches wait on this file while the test holds it locked, and all start when it lets go.
    const auto gate = folder.path() / "gate";
    BusyCores load(std::max(2u, std::thread::hardware_concurrency() / 2));
    // The launches of one group, on a socket of their own.
    struct Group {
        std::vector<std::unique_ptr<Launch>> launches;
        // Done when every launch has ended; at fault also when two serve, or when those still running serve
        // and one that ended did not hand over (no request comes to them).
        bool done() const {
            int ended = 0, serving = 0, refused = 0;
            for (const auto& launch : launches) {
                ended += launch->finished();
                serving += !launch->finished() && launch->said("serving");
                refused += launch->finished() && launch->exitCode() != 0 && launch->exitCode() != 3;
            }
            return ended + serving == static_cast<int>(launches.size()) && (serving == 0 || serving > 1 || refused);
        }
    };
    // Pairs and, in every fourth group, threes; every other group finds the socket of an instance killed with
    // SIGKILL.
    constexpr int kRounds = 15;
    constexpr int kGroups = 16;
    for (int round = 0; round < kRounds; ++round) {
        CAPTURE(round);
        std::vector<Group> groups(kGroups);
        std::vector<QString> names;
        std::vector<std::unique_ptr<Launch>> killed;
        for (int g = 0; g < kGroups; ++g) {
            names.push_back(QString::fromStdString(
                (folder.path() / ("r" + std::to_string(round) + "g" + std::to_string(g) + ".sock")).string()));
            if (g % 2) killed.push_back(std::make_unique<Launch>(QStringList{names.back(), "--serve"}));
        }
        REQUIRE(processEventsUntil(
            [&] { return std::all_of(killed.begin(), killed.end(), [](auto& l) { return l->said("serving"); }); },
            std::chrono::seconds(60)));
        for (auto& instance : killed) instance->crash();

        auto held = FileLock::tryLock(gate);
        REQUIRE(held);
        std::vector<Launch*> all;
        for (int g = 0; g < kGroups; ++g) {
            const int size = g % 4 == 3 ? 3 : 2;
            for (int i = 0; i < size; ++i) {
                groups[g].launches.push_back(std::make_unique<Launch>(
                    QStringList{names[g], "--lock", QString::fromStdString(lock.string()), "--serve", "--requests",
                                QString::number(size - 1), "--after-lock", QString::fromStdString(gate.string()),
                                "brisko://" + QString::number(i)}));
                all.push_back(groups[g].launches.back().get());
            }
        }
        REQUIRE(processEventsUntil(
            [&] { return std::all_of(all.begin(), all.end(), [](Launch* l) { return l->said("ready"); }); },
            std::chrono::seconds(60)));
        processEventsFor(std::chrono::milliseconds(20));  // from "ready" to waiting on the gate
        held.reset();
        processEventsUntil(
            [&] { return std::all_of(groups.begin(), groups.end(), [](const Group& g) { return g.done(); }); },
            std::chrono::seconds(60));
        for (int g = 0; g < kGroups; ++g) {
            CAPTURE(names[g].toStdString());
            // Exit codes: 3 served (and took the others' requests), 0 handed over; -1 still running.
            std::string codes;
            for (auto& l : groups[g].launches) codes += std::to_string(l->finished() ? l->exitCode() : -1) + " ";
            CAPTURE(codes);
            CHECK(occurrences(codes, "3 ") == 1);
            CHECK(occurrences(codes, "0 ") == groups[g].launches.size() - 1);
        }
    }
    // Every instance took its socket with it, and no private name of one stayed behind.
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path()))
        if (entry.path() != lock && entry.path() != gate) left.push_back(entry.path().filename().string());
    CHECK(left.empty());
}
