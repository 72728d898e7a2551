// The reachability checker over the stand-in and the Linux backend, and the queue-guarded dictionary.
#include <doctest/doctest.h>

#include <thread>

#include "core/MutableDictionary.hpp"
#include "core/ReachabilityChecker.hpp"
#include "tests/core/CoreTestEnvironment.hpp"

using namespace brisko;
using namespace brisko::core;

namespace {

// Tests that drive ReachabilityChecker through the FakeReachability operation table and through
// the real Linux backend, and that run MutableDictionary under concurrent writers.
// RecordingDelegate keeps every status it is handed and whether that call ran on the main thread,
// so each test can check both what was delivered and where. A checker is given its operation table
// before start; start then produces one delivery for the initial flags, later flag changes produce
// a delivery only when the mapped status differs, and stop clears the status without a callback.
// Deliveries are awaited with waitOnMain rather than expected to arrive synchronously.
struct RecordingDelegate : ReachabilityDelegate {
    // Statuses in the order the checker delivered them; each index lines up with the same index in
    // onMainThread.
    std::vector<ReachabilityStatus> statuses;
    std::vector<bool> onMainThread;
    void reachabilityStatusChanged(ReachabilityChecker&, ReachabilityStatus status) override {
        statuses.push_back(status);
        // Sampled inside the callback itself, so the flag records the thread the checker chose for
        // delivery.
        onMainThread.push_back(platform::isMainThread());
    }
};

}  // namespace

TEST_CASE("status changes reach the delegate on the main queue, once per change") {
    auto fake = platform::FakeReachability::make(platform::kReachabilityFlagReachable);
    auto delegate = std::make_shared<RecordingDelegate>();
    auto checker = ReachabilityChecker::initWithReachabilityDelegate(delegate, "example.test");
    REQUIRE(checker);
    // The operation table is set before start: changing it while running is refused, as the last
    // subcase shows.
    checker->setReachabilityApi(fake->api());
    REQUIRE(checker->start());
    CHECK(checker->isActive());
    // The initial flags carry only Reachable, which statusForFlags maps to ViaWifi, so exactly one
    // delivery is expected after start.
    REQUIRE(testing::waitOnMain([&] { return delegate->statuses.size() == 1; }));
    CHECK(delegate->statuses[0] == kReachabilityViaWifi);

    // Changes made on another thread are delivered on the main queue.
    std::thread([&] { fake->setFlags(0); }).join();
    // Flags of 0 map to NotReachable, a change from ViaWifi, so a second delivery follows even
    // though the change came from another thread.
    REQUIRE(testing::waitOnMain([&] { return delegate->statuses.size() == 2; }));
    CHECK(delegate->statuses[1] == kReachabilityNotReachable);
    // Flags that map to the same status tell nobody.
    fake->setFlags(platform::kReachabilityFlagConnectionRequired);
    // Reachable with IsDirect maps back to ViaWifi, a real change, which makes the third delivery.
    fake->setFlags(platform::kReachabilityFlagReachable | platform::kReachabilityFlagIsDirect);
    REQUIRE(testing::waitOnMain([&] { return delegate->statuses.size() == 3; }));
    // Draining the main loop runs anything still queued, so a count of three afterwards shows the
    // repeated NotReachable was dropped, not merely late.
    platform::MainLoop::drain();
    CHECK(delegate->statuses.size() == 3);
    CHECK(std::all_of(delegate->onMainThread.begin(), delegate->onMainThread.end(), [](bool b) { return b; }));
    CHECK(checker->reachabilityStatus() == kReachabilityViaWifi);

    SUBCASE("start twice keeps one handle; stop resets the status without telling the delegate") {
        // A second start on a running checker still reports success and must not open another
        // platform handle.
        CHECK(checker->start());
        CHECK(fake->liveHandles() == 1);
        checker->stop();
        CHECK_FALSE(checker->isActive());
        CHECK(checker->reachabilityStatus() == kReachabilityUnknown);
        CHECK(fake->liveHandles() == 0);
        // After stop the checker has released its handle, so this flag change reaches no delegate
        // and the count stays at three.
        fake->setFlags(0);
        platform::MainLoop::drain();
        CHECK(delegate->statuses.size() == 3);
        checker->stop();  // stopping a stopped checker does nothing
    }
    SUBCASE("the operation table cannot change while running") {
        testing::clearLoggedLines();
        // Attempted while the checker is running, so the call is refused with the logged message
        // below.
        checker->setReachabilityApi(platform::systemReachabilityApi());
        CHECK(testing::logged(
            "[EULReachability][I-REA902000] Cannot change reachability API while reachability is running."));
        checker->stop();
    }
}

TEST_CASE("a checker needs a host, and a failing platform leaves it stopped") {
    testing::clearLoggedLines();
    // Both an empty host string and no host at all are rejected with a null checker and one log
    // line.
    CHECK_FALSE(ReachabilityChecker::initWithReachabilityDelegate(nullptr, std::string()));
    CHECK_FALSE(ReachabilityChecker::initWithReachabilityDelegate(nullptr, std::nullopt));
    CHECK(testing::logged("[I-REA902001] Invalid host specified"));

    auto fake = platform::FakeReachability::make();
    // A null delegate is accepted when a host is given; only the host is required.
    auto checker = ReachabilityChecker::initWithReachabilityDelegate(nullptr, "example.test");
    checker->setReachabilityApi(fake->api());
    // Making the schedule step fail must leave start returning false, the checker inactive and no
    // handle still open.
    fake->failOperation("schedule");
    CHECK_FALSE(checker->start());
    CHECK_FALSE(checker->isActive());
    CHECK(fake->liveHandles() == 0);
    CHECK(testing::logged("[I-REA902002] Failed to start reachability handle"));
}

TEST_CASE("flags map to statuses as the platform's reachability does") {
    using namespace platform;
    CHECK(ReachabilityChecker::statusForFlags(0) == kReachabilityNotReachable);
    CHECK(ReachabilityChecker::statusForFlags(kReachabilityFlagReachable) == kReachabilityViaWifi);
    // ConnectionRequired together with ConnectionOnDemand still counts as reachable.
    CHECK(ReachabilityChecker::statusForFlags(kReachabilityFlagReachable | kReachabilityFlagConnectionRequired |
                                              kReachabilityFlagConnectionOnDemand) == kReachabilityViaWifi);
    // Adding InterventionRequired to the same flags turns the result into NotReachable.
    CHECK(ReachabilityChecker::statusForFlags(kReachabilityFlagReachable | kReachabilityFlagConnectionRequired |
                                              kReachabilityFlagConnectionOnDemand |
                                              kReachabilityFlagInterventionRequired) == kReachabilityNotReachable);
    // ConnectionRequired without on-demand is treated as not reachable.
    CHECK(ReachabilityChecker::statusForFlags(kReachabilityFlagReachable | kReachabilityFlagConnectionRequired) ==
          kReachabilityNotReachable);
    CHECK(ReachabilityStatusString(2) == "Reachable via Wifi");
    // A value outside the known statuses is rendered with its number rather than rejected.
    CHECK(ReachabilityStatusString(7) == "Invalid reachability status 7");
}

TEST_CASE("the Linux backend finds the loopback through the kernel's routes and reports it on the main queue") {
    CHECK((platform::currentReachabilityFlags("127.0.0.1") & platform::kReachabilityFlagReachable) != 0);
    // The name localhost is resolved and marked as a local address.
    CHECK((platform::currentReachabilityFlags("localhost") & platform::kReachabilityFlagIsLocalAddress) != 0);

    auto delegate = std::make_shared<RecordingDelegate>();
    // No operation table is set here, so the checker uses the system backend.
    auto checker = ReachabilityChecker::initWithReachabilityDelegate(delegate, "127.0.0.1");
    REQUIRE(checker->start());
    REQUIRE(testing::waitOnMain([&] { return !delegate->statuses.empty(); }));
    CHECK(delegate->statuses[0] == kReachabilityViaWifi);
    CHECK(delegate->onMainThread[0]);
    checker->stop();
}

TEST_CASE("the guarded dictionary: a write then a read on one thread sees the write; many writers lose nothing") {
    MutableDictionary<std::string, int> dictionary;
    dictionary.setObject(1, "one");
    CHECK(dictionary.objectForKey("one") == 1);
    // operator[] returns an optional, empty for a key that was never set.
    CHECK(dictionary["missing"] == std::nullopt);

    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t) {
        writers.emplace_back([&, t] {
            // Keys combine the thread number and the index, so the four threads write 400 distinct
            // keys that never collide with each other or with "one".
            for (int i = 0; i < 100; ++i) dictionary.setObject(i, std::to_string(t) + "/" + std::to_string(i));
        });
    }
    for (auto& w : writers) w.join();
    // The 400 keys from the writers plus "one" give 401; a smaller count would mean a write was
    // lost.
    CHECK(dictionary.count() == 401);
    dictionary.removeObjectForKey("one");
    // dictionary() returns the full contents, which now holds only the writers' 400 keys.
    CHECK(dictionary.dictionary().size() == 400);
    dictionary.removeAllObjects();
    CHECK(dictionary.count() == 0);
}
