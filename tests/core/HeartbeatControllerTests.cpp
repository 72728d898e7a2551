// The heartbeat controller over its per-identifier storage and file: one heartbeat per UTC day, flushes
// that consume once, damaged files, shared storage objects and concurrent writers.
#include <doctest/doctest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "core/HeartbeatController.hpp"
#include "core/internal/FileStorage.hpp"
#include "core/internal/HeartbeatController.hpp"
#include "core/internal/UserDefaultsStorage.hpp"
#include "platform/storage/FileSystem.hpp"
#include "tests/core/CoreTestEnvironment.hpp"

using namespace brisko;
using namespace brisko::core::internal;

namespace {

// 2025-12-01T00:00:00Z plus seconds.
Date at(double secondsFromDecemberFirst) {
    // Adds the offset to a fixed reference interval, so at(0) is 00:00 UTC of the day named above
    // and at(n * kDay) is 00:00 of day n.
    return dateFromReferenceInterval(786240000.0 + secondsFromDecemberFirst);
}
constexpr double kDay = 86400.0;

// A settable date for one controller.
struct TestClock {
    // Held by shared pointer, so the provider's copies see set() calls made after the controller
    // took the provider.
    std::shared_ptr<std::atomic<double>> now = std::make_shared<std::atomic<double>>(0.0);
    HeartbeatController::DateProvider provider() const {
        // Captures the pointer by value, so the lambda stays valid even if the TestClock goes away
        // first.
        return [now = now] { return at(now->load()); };
    }
    void set(double seconds) { now->store(seconds); }
};

// The static counter gives each call a new identifier, so neither files nor shared storage objects
// leak from one test into another.
std::string uniqueID(std::string_view name) {
    static std::atomic<int> counter{0};
    return "1:" + std::to_string(++counter) + ":ios:" + std::string(name);
}

std::filesystem::path fileOf(const std::string& id) {
    return FileStorage::storage(id)->url();
}

void writeFile(const std::string& id, std::string_view text) {
    // Atomic write with mode 0600; createDirectories lets a test plant a file before any
    // controller has made the folder.
    platform::FileSystem::writeFileAtomically(fileOf(id), platform::Data(text.begin(), text.end()),
                                              {.mode = 0600, .createDirectories = true});
}

std::string readFile(const std::string& id) {
    auto bytes = platform::FileSystem::readFile(fileOf(id));
    return std::string(bytes.begin(), bytes.end());
}

// Adds up the dates of every agent, so a payload with two agents each holding one date counts 2.
std::size_t heartbeatCount(const HeartbeatsPayload& payload) {
    std::size_t n = 0;
    for (const auto& p : payload.userAgentPayloads) n += p.dates.size();
    return n;
}

}  // namespace

TEST_CASE("the heartbeat file of an identifier lives in the heartbeat folder of the data folder") {
    const auto url = FileStorage::storage("1:123:ios:abc")->url();
    // The colons of the identifier become underscores in the file name.
    CHECK(url ==
          core::testing::dataHome() / "brisko-desktop" / "ezevar-heartbeat-storage" / "heartbeats-1_123_ios_abc");
    // The path separators in this identifier do not move the file out of the heartbeat folder.
    CHECK(FileStorage::storage("1:2:ios:../../x")->url().parent_path() == url.parent_path());
}

TEST_CASE("the first heartbeat of an identifier creates a bundle of 30 dated today at 00:00 UTC") {
    const auto id = uniqueID("first");
    TestClock clock;
    // 13:00:05 on day 0; the heartbeat below is stored at at(0), the day's 00:00, not at the time
    // of the log.
    clock.set(13 * 3600 + 5);
    HeartbeatController controller(id, clock.provider());
    controller.log("a/1");
    // An identity update queued behind the log; it runs synchronously on the same queue, so the
    // log is on disk once it returns.
    controller.storage()->updateSync([](auto bundle) { return bundle; });  // waits for the queued log
    auto stored = HeartbeatsBundle::fromJSONText(readFile(id));
    REQUIRE(stored);
    CHECK(stored->capacity == 30);
    const auto beats = stored->buffer.elements();
    REQUIRE(beats.size() == 1);
    CHECK(beats[0] == Heartbeat{"a/1", at(0), 0, {TimePeriod::daily}});
    // The daily mark holds the same 00:00 date as the heartbeat.
    CHECK(stored->lastAddedHeartbeatDates.at(TimePeriod::daily) == at(0));
}

TEST_CASE("at most one heartbeat is recorded per UTC day, whatever the agent") {
    const auto id = uniqueID("daily");
    TestClock clock;
    HeartbeatController controller(id, clock.provider());
    // Last second of day 0: a/1 is recorded and b/1 is dropped the same day.
    clock.set(kDay - 1);  // 23:59:59
    controller.log("a/1");
    controller.log("b/1");
    // One second into day 1: b/1 logs first and takes the day, so a/1 is dropped.
    clock.set(kDay + 1);  // 00:00:01 the next day
    controller.log("b/1");
    controller.log("a/1");
    const auto payload = controller.flush();
    // The payload groups by agent, a/1 with day 0 and b/1 with day 1.
    REQUIRE(payload.userAgentPayloads.size() == 2);
    CHECK(payload.userAgentPayloads[0].agent == "a/1");
    CHECK(payload.userAgentPayloads[0].dates == std::vector<Date>{at(0)});
    CHECK(payload.userAgentPayloads[1].agent == "b/1");
    CHECK(payload.userAgentPayloads[1].dates == std::vector<Date>{at(kDay)});
}

TEST_CASE("a flush hands the heartbeats over exactly once and keeps the day's mark") {
    const auto id = uniqueID("flush");
    TestClock clock;
    HeartbeatController controller(id, clock.provider());

    // doctest reruns the whole case for each subcase, so each subcase gets a new identifier and
    // controller.
    SUBCASE("with no file: the empty payload, and an empty file is left") {
        CHECK(controller.flush() == HeartbeatsPayload::empty());
        // The flush writes the file even when nothing was stored, leaving it empty.
        CHECK(readFile(id).empty());
    }
    SUBCASE("after a flush the same day records nothing, the next day does") {
        controller.log("a/1");
        CHECK(heartbeatCount(controller.flush()) == 1);
        // The second flush finds nothing: the heartbeats were handed over once.
        CHECK(controller.flush().isEmpty());
        auto stored = HeartbeatsBundle::fromJSONText(readFile(id));
        REQUIRE(stored);
        CHECK(stored->buffer.elements().empty());
        // The flush empties the buffer but keeps the daily mark, which is why the same day's next
        // log adds nothing.
        CHECK(stored->lastAddedHeartbeatDates.at(TimePeriod::daily) == at(0));
        controller.log("a/1");
        CHECK(controller.flush().isEmpty());
        clock.set(kDay);
        controller.log("a/1");
        CHECK(heartbeatCount(controller.flush()) == 1);
    }
    SUBCASE("the asynchronous flush completes once, on the storage queue") {
        controller.log("a/1");
        std::atomic<int> calls{0};
        std::atomic<bool> onQueue{false};
        // The cast is needed because storage() returns a base type that has no queue.
        auto storage = std::dynamic_pointer_cast<HeartbeatStorage>(controller.storage());
        controller.flushAsync([&](HeartbeatsPayload payload) {
            onQueue = storage->queue()->isCurrent();
            CHECK(heartbeatCount(payload) == 1);
            ++calls;
        });
        // This flush is queued behind flushAsync, so when it returns the callback has run and
        // calls is already 1 with no waiting.
        CHECK(controller.flush().isEmpty());  // queued after the async flush
        CHECK(calls == 1);
        CHECK(onQueue);
    }
}

TEST_CASE("taking today's heartbeat leaves other days stored") {
    const auto id = uniqueID("today");
    TestClock clock;
    HeartbeatController controller(id, clock.provider());
    controller.log("a/1");
    clock.set(kDay);
    // On day 1 nothing was logged, so today's flush is empty and day 0's heartbeat stays stored.
    CHECK(controller.flushHeartbeatFromToday().isEmpty());
    clock.set(2 * kDay);
    controller.log("a/1");
    // Takes only day 2's heartbeat; day 0's remains for the full flush below.
    const auto today = controller.flushHeartbeatFromToday();
    REQUIRE(today.userAgentPayloads.size() == 1);
    CHECK(today.userAgentPayloads[0].dates == std::vector<Date>{at(2 * kDay)});
    controller.log("a/1");  // the day's mark is kept: nothing new
    const auto rest = controller.flush();
    REQUIRE(heartbeatCount(rest) == 1);
    CHECK(rest.userAgentPayloads[0].dates == std::vector<Date>{at(0)});
}

TEST_CASE("a damaged or emptied heartbeat file never stops heartbeats") {
    // Each text is planted before its controller is built; whatever it holds, one log on day 3
    // must still give exactly one heartbeat dated day 3.
    const std::vector<std::pair<std::string, std::string>> files = {
        {"text that is not JSON", "not json at all"},
        {"an empty JSON object", "{}"},
        {"a truncated file", R"({"capacity":30,"lastAddedHeartbeatDates":[1,786240000],"buf)"},
        {"a huge capacity and a tail beyond the ring",
         R"({"capacity":4611686018427387904,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[],"tailIndex":99}})"},
        {"an empty last-added map",
         R"({"capacity":30,"lastAddedHeartbeatDates":[],"buffer":{"circularQueue":[null],"tailIndex":0}})"},
        {"bytes that are not text", std::string("\xff\xfe\x00\x01garbage", 11)},
    };
    for (const auto& [name, text] : files) {
        CAPTURE(name);
        const auto id = uniqueID("damaged");
        writeFile(id, text);
        TestClock clock;
        clock.set(3 * kDay);
        HeartbeatController controller(id, clock.provider());
        controller.log("a/1");
        const auto payload = controller.flush();
        REQUIRE(heartbeatCount(payload) == 1);
        CHECK(payload.userAgentPayloads[0].dates == std::vector<Date>{at(3 * kDay)});
    }
}

TEST_CASE("a last-added date later than today counts as due") {
    // A clock that was once ten years ahead left its mark in the file.
    const auto id = uniqueID("future");
    TestClock clock;
    HeartbeatController controller(id, clock.provider());
    // A mark roughly ten years ahead, left by the first log and flush.
    clock.set(3650 * kDay);
    controller.log("a/1");
    CHECK(heartbeatCount(controller.flush()) == 1);
    // With the clock back on day 3 the stored mark lies in the future, yet the log still counts as
    // due.
    clock.set(3 * kDay);
    controller.log("a/1");
    const auto payload = controller.flush();
    REQUIRE(heartbeatCount(payload) == 1);
    CHECK(payload.userAgentPayloads[0].dates == std::vector<Date>{at(3 * kDay)});
    controller.log("a/1");  // the mark is today's again: one heartbeat a day
    CHECK(controller.flush().isEmpty());
}

TEST_CASE("a heartbeat file far larger than a real one is read as damaged") {
    const auto id = uniqueID("huge");
    TestClock clock;
    HeartbeatController controller(id, clock.provider());
    controller.log("a/1");
    // Same synchronous no-op update, so the day-0 heartbeat is on disk before the file is read
    // back.
    controller.storage()->updateSync([](auto bundle) { return bundle; });
    // Still a valid bundle once the padding is skipped, but far beyond any real file.
    writeFile(id, readFile(id) + std::string(kMaxHeartbeatFileBytes, ' '));
    clock.set(kDay);
    controller.log("a/1");
    const auto payload = controller.flush();
    REQUIRE(heartbeatCount(payload) == 1);
    CHECK(payload.userAgentPayloads[0].dates == std::vector<Date>{at(kDay)});
}

TEST_CASE("controllers of one identifier share one storage object and its queue") {
    const auto id = uniqueID("shared");
    TestClock clock;
    HeartbeatController one(id, clock.provider());
    HeartbeatController two(id, clock.provider());
    // Pointer equality: both controllers hold the same storage object.
    CHECK(one.storage() == two.storage());
    one.log("a/1");
    // Logged through one controller, flushed through the other.
    CHECK(heartbeatCount(two.flush()) == 1);

    // The runtime-class face shares it too.
    auto objcOne = core::HeartbeatController::initWithId(id);
    auto objcTwo = core::HeartbeatController::initWithId(id);
    CHECK(objcOne->heartbeatController()->storage() == objcTwo->heartbeatController()->storage());
    // Empty because two.flush() above already took the heartbeat; the header of an empty payload
    // equals that of HeartbeatsPayload::empty().
    auto empty = objcTwo->flush();
    CHECK(empty->isEmpty());
    CHECK(empty->headerValue() == HeartbeatsPayload::empty().headerValue());
}

TEST_CASE("a storage object that dies late does not remove a newer one from the cache") {
    const auto id = uniqueID("teardown");
    // Built directly rather than through shared(), so it is not the cached object for this
    // identifier.
    auto stray = std::make_shared<HeartbeatStorage>(id, FileStorage::storage(id));
    auto current = HeartbeatStorage::shared(id);
    // Destroying the stray storage must leave the cached entry for the identifier in place.
    stray.reset();
    CHECK(HeartbeatStorage::shared(id) == current);
}

// Bytes kept in memory, so the concurrency test measures the queue rather than the disk.
class MemoryStorage final : public Storage {
public:
    // Every access takes the mutex, since the storage queue and the test thread may read or write
    // at once.
    platform::Data read() override {
        std::lock_guard lock(mutex_);
        return bytes_;
    }
    void write(const std::optional<platform::Data>& data) override {
        std::lock_guard lock(mutex_);
        // Writing nullopt leaves empty bytes behind.
        bytes_ = data.value_or(platform::Data());
        ++writes_;
    }
    int writes() {
        std::lock_guard lock(mutex_);
        return writes_;
    }

private:
    std::mutex mutex_;
    platform::Data bytes_;
    int writes_ = 0;
};

TEST_CASE("the record is written only when it changes") {
    auto memory = std::make_shared<MemoryStorage>();
    auto storage = std::make_shared<HeartbeatStorage>(uniqueID("unchanged"), memory);
    TestClock clock;
    HeartbeatController controller(storage, clock.provider());
    // Flushing an empty record, again and again (as each request does), writes nothing.
    CHECK(heartbeatCount(controller.flush()) == 0);
    CHECK(heartbeatCount(controller.flush()) == 0);
    // No write at all while the record stays empty.
    CHECK(memory->writes() == 0);
    // A heartbeat due today is written once; logging the same day again changes nothing.
    controller.log("a/1");
    controller.log("a/1");
    CHECK(heartbeatCount(controller.flush()) == 1);
    const int afterFlush = memory->writes();
    // The first log writes; the second log on the same day changes nothing; the flush writes the
    // emptied record: 2 writes.
    CHECK(afterFlush == 2);  // the heartbeat, then the flushed record
    CHECK(heartbeatCount(controller.flush()) == 0);
    CHECK(memory->writes() == afterFlush);
    // The next day's heartbeat is a change again.
    clock.set(kDay);
    controller.log("a/1");
    CHECK(heartbeatCount(controller.flush()) == 1);
    // Day 1: the log and the flush each write once more, 2 writes on top.
    CHECK(memory->writes() == afterFlush + 2);
}

TEST_CASE("concurrent writers on one identifier's queue lose no update") {
    auto storage = std::make_shared<HeartbeatStorage>(uniqueID("concurrent"), std::make_shared<MemoryStorage>());
    // Seeds a bundle of capacity 128, room for the 8 × 12 = 96 writer heartbeats plus the single
    // same-day one, so none is pushed out of the ring.
    storage->updateSync([](auto) { return HeartbeatsBundle(128); });
    constexpr int kThreads = 8;
    constexpr int kUpdates = 12;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kUpdates; ++i) {
                // Each update dates its heartbeat at day t * 12 + i, from 0 to 95, so every writer
                // heartbeat is distinct.
                storage->updateAsync([t, i](std::optional<HeartbeatsBundle> bundle) -> std::optional<HeartbeatsBundle> {
                    // With no bundle present, the update passes it through unchanged.
                    if (!bundle) return bundle;
                    HeartbeatsBundle b = std::move(*bundle);
                    b.append(Heartbeat{"w/" + std::to_string(t), at(kDay * (t * kUpdates + i)), 0, {}});
                    return b;
                });
            }
        });
    }
    // Meanwhile many controllers log the same day: still one heartbeat of that day.
    TestClock clock;
    // Day -1, which no writer uses, so the loggers' heartbeat cannot be confused with a writer's.
    clock.set(-kDay);
    std::vector<std::thread> loggers;
    for (int t = 0; t < kThreads; ++t) {
        loggers.emplace_back([&] {
            HeartbeatController controller(storage, clock.provider());
            // 8 controllers log 20 times each on the same day; only one of those 160 logs may be
            // stored.
            for (int i = 0; i < 20; ++i) controller.log("same-day/1");
        });
    }
    for (auto& t : threads) t.join();
    for (auto& t : loggers) t.join();
    // replaceSync returns the bundle that was there and leaves none behind.
    const auto previous = storage->replaceSync([](auto) { return std::nullopt; });
    REQUIRE(previous);
    const auto beats = previous->buffer.elements();
    // All 96 writer updates must be present, none lost to a race.
    CHECK(std::count_if(beats.begin(), beats.end(), [](const Heartbeat& h) { return h.agent.starts_with("w/"); }) ==
          kThreads * kUpdates);
    CHECK(std::count_if(beats.begin(), beats.end(), [](const Heartbeat& h) { return h.agent == "same-day/1"; }) == 1);
}

TEST_CASE("heartbeats can live in a user-defaults suite as well") {
    auto store = std::make_shared<core::internal::UserDefaultsStorage>("heartbeat.tests", "bundle");
    // Before anything is stored in the suite, read throws.
    CHECK_THROWS_AS(store->read(), StorageError);
    auto storage = std::make_shared<HeartbeatStorage>("ud-id", store);
    TestClock clock;
    HeartbeatController controller(storage, clock.provider());
    controller.log("a/1");
    CHECK(heartbeatCount(controller.flush()) == 1);
    CHECK_FALSE(store->read().empty());
    // Writing nullopt removes the stored value, so read throws again.
    store->write(std::nullopt);
    CHECK_THROWS_AS(store->read(), StorageError);
}
