// Serial queues, the main loop, groups and timers.
#include <doctest/doctest.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <tuple>
#include <vector>

#include "platform/base/Async.hpp"
#include "platform/base/Dispatch.hpp"

using namespace brisko::platform;
using namespace std::chrono_literals;

TEST_CASE("a serial queue runs its work one at a time, in order") {
    auto q = DispatchQueue::make("com.brisko.test.serial");
    std::vector<int> seen;
    std::atomic<int> running{0};
    bool overlapped = false;
    // Each task raises running when it starts, so a task that starts while another is still inside
    // sees a nonzero previous value.
    for (int i = 0; i < 200; ++i) {
        // seen and overlapped are plain variables; they are written only by queue work and read
        // after the sync barrier below.
        q->async([&, i] {
            if (running.fetch_add(1) != 0) overlapped = true;
            seen.push_back(i);
            running.fetch_sub(1);
        });
    }
    // An empty sync returns only after all earlier async work has run, since the queue is serial
    // and runs in order.
    q->sync([] {});
    CHECK_FALSE(overlapped);
    REQUIRE(seen.size() == 200);
    for (int i = 0; i < 200; ++i) CHECK(seen[i] == i);
}

TEST_CASE("sync returns the result and passes exceptions; the queue knows it is current") {
    auto q = DispatchQueue::make("com.brisko.test.sync");
    CHECK(q->syncResult([&] { return q->isCurrent(); }));
    CHECK_FALSE(q->isCurrent());
    CHECK(q->syncResult([] { return DispatchQueue::current()->label(); }) == "com.brisko.test.sync");
    // An exception thrown by the work comes out of sync on the calling thread.
    CHECK_THROWS_AS(q->sync([] { throw std::runtime_error("x"); }), std::runtime_error);
}

TEST_CASE("queues sharing one thread: sync between them runs in place, strands of the pool stay apart") {
    // A one-thread context: the work guard keeps run() from returning while the queues are idle,
    // and the runner thread drives it.
    asio::io_context io(1);
    auto guard = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    auto a = DispatchQueue::on("com.brisko.test.a", io.get_executor());
    auto b = DispatchQueue::on("com.brisko.test.b", io.get_executor());
    // From a's work, b's work cannot run on the one thread until a's returns: it runs in place, as b.
    std::string seen = a->syncResult([&] {
        // The result is b's label with no " a" appended, so a is not current during b's nested
        // work.
        return b->syncResult([&] { return DispatchQueue::current()->label() + (a->isCurrent() ? " a" : ""); });
    });
    CHECK(seen == "com.brisko.test.b");
    // Two queues of the pool stay apart: the inner work runs as its own queue, the outer one not current.
    auto p = DispatchQueue::make("com.brisko.test.p"), r = DispatchQueue::make("com.brisko.test.r");
    auto [innerLabel, outerCurrentInside] = p->syncResult([&] {
        return r->syncResult([&] { return std::make_pair(DispatchQueue::current()->label(), p->isCurrent()); });
    });
    CHECK(innerLabel == "com.brisko.test.r");
    CHECK_FALSE(outerCurrentInside);
    // Dropping the guard lets run() return once no work is left, so the join ends.
    guard.reset();
    runner.join();
}

namespace {
// Keeps every thread of the shared pool busy until released (as many as the pool has: one per core, at
// least four), so that a test sees what still runs without it.
class BusyPool {
public:
    // At least four tasks, even where hardware_concurrency reports fewer cores or returns zero.
    BusyPool() : count_(std::max(4u, std::thread::hardware_concurrency())) {
        for (unsigned i = 0; i < count_; ++i) {
            auto q = DispatchQueue::make("com.brisko.test.busy");
            // Each task signals that it has started, then blocks its pool thread until released.
            q->async([this] {
                std::unique_lock lock(mutex_);
                ++started_;
                changed_.notify_all();
                // The wait drops the mutex while blocked, so the other tasks can start and
                // release() can set the flag.
                changed_.wait(lock, [this] { return released_; });
            });
            queues_.push_back(q);
        }
        std::unique_lock lock(mutex_);
        // The constructor returns only once every task is running, so the pool is fully occupied;
        // the 10 s bound fails the test instead of hanging it.
        REQUIRE(changed_.wait_for(lock, 10s, [this] { return started_ == count_; }));
    }
    // Releasing on destruction leaves no pool thread blocked if a check ends the test early; a
    // second call finds the flag set and no queues left.
    ~BusyPool() { release(); }
    void release() {
        {
            std::lock_guard lock(mutex_);
            // The flag is set under the lock, so a waiter cannot miss the notify between its check
            // and its wait.
            released_ = true;
        }
        changed_.notify_all();
        // Syncing each queue returns only after its blocked task has finished.
        for (auto& q : queues_) q->sync([] {});
        queues_.clear();
    }

private:
    const unsigned count_;
    std::mutex mutex_;
    std::condition_variable changed_;
    unsigned started_ = 0;
    bool released_ = false;
    std::vector<std::shared_ptr<DispatchQueue>> queues_;
};
}  // namespace

TEST_CASE("sync onto an idle queue runs on the calling thread as that queue, and what it queues runs after it") {
    auto q = DispatchQueue::make("com.brisko.test.inline");
    std::vector<std::string> order;
    const auto caller = std::this_thread::get_id();
    auto [thread, current, mainCurrent, mainThread] = q->syncResult([&] {
        // This async work runs only after the inline work returns, which puts "inline" before
        // "queued inside".
        q->async([&] { order.push_back("queued inside"); });
        order.push_back("inline");
        return std::make_tuple(std::this_thread::get_id(), q->isCurrent(), DispatchQueue::main()->isCurrent(),
                               isMainThread());
    });
    CHECK(thread == caller);
    CHECK(current);
    // On the main thread, the work is the queue's, not the main queue's (as on a pool thread).
    CHECK_FALSE(mainCurrent);
    CHECK_FALSE(mainThread);
    // The test itself runs on the main thread; the work above did not count as main.
    CHECK(isMainThread());
    // Drains the work queued inside before the order is checked.
    q->sync([] {});
    CHECK(order == std::vector<std::string>{"inline", "queued inside"});

    // A queue at work is waited for: the sync runs after what was queued before it.
    std::atomic<bool> go{false};
    // The task spins until go is set, keeping the queue busy so the sync below has to wait behind
    // it instead of running inline.
    q->async([&] {
        while (!go) std::this_thread::yield();
        order.push_back("queued before");
    });
    std::thread releaser([&] {
        // The delay makes the sync start while the earlier task is still spinning.
        std::this_thread::sleep_for(20ms);
        go = true;
    });
    q->sync([&] { order.push_back("sync"); });
    releaser.join();
    CHECK(order == std::vector<std::string>{"inline", "queued inside", "queued before", "sync"});
}

TEST_CASE("timers and delayed work of the main queue wait on the main loop, not on the pool") {
    // With every pool thread blocked, the timer and the delayed work can fire only if the main
    // loop drives them.
    BusyPool busy;
    std::atomic<int> fires{0};
    bool delayedRan = false, onMain = true;
    auto timer = Timer::scheduled(DispatchQueue::main(), 10ms, true, [&] {
        onMain = onMain && isMainThread();
        ++fires;
    });
    DispatchQueue::main()->after(15ms, [&] { delayedRan = isMainThread(); });
    CHECK(MainLoop::runUntil([&] { return fires >= 3 && delayedRan; }, 5s));
    CHECK(onMain);
    // Invalidated from another thread, it fires no more.
    std::thread([&] { timer->invalidate(); }).join();
    // The first run lets any firing already under way before invalidation finish; the count read
    // afterwards must hold for the next 50 ms.
    MainLoop::runFor(30ms);
    const int after = fires;
    MainLoop::runFor(50ms);
    CHECK(fires == after);
}

TEST_CASE("main-queue work waits for the main loop and runs on the main thread") {
    bool ran = false, onMain = false;
    std::thread([&] {
        DispatchQueue::main()->async([&] {
            ran = true;
            onMain = isMainThread() && DispatchQueue::main()->isCurrent();
        });
    }).join();
    // Work posted from another thread cannot run until the main loop is driven, so ran is still
    // false here.
    CHECK_FALSE(ran);
    CHECK(MainLoop::runUntil([&] { return ran; }, 5s));
    CHECK(onMain);
}

TEST_CASE("after delays work and groups notify when empty") {
    auto q = DispatchQueue::make("com.brisko.test.after");
    auto start = std::chrono::steady_clock::now();
    std::atomic<bool> done{false};
    std::chrono::steady_clock::duration waited{};
    q->after(30ms, [&] {
        waited = std::chrono::steady_clock::now() - start;
        done = true;
    });
    CHECK(MainLoop::runUntil([&] { return done.load(); }, 5s));
    CHECK(waited >= 30ms);

    DispatchGroup g;
    std::atomic<int> count{0};
    bool notified = false;
    for (int i = 0; i < 5; ++i) {
        // Entering before each async means the group cannot reach zero until all five tasks have
        // left.
        g.enter();
        q->async([&] {
            ++count;
            g.leave();
        });
    }
    // The notification goes to the main queue, so notified is set only once the main loop runs
    // below.
    g.notify(DispatchQueue::main(), [&] { notified = (count == 5); });
    CHECK(g.wait(5s));
    CHECK(MainLoop::runUntil([&] { return notified; }, 5s));
}

TEST_CASE("a repeating timer fires each interval on its queue until invalidated") {
    auto q = DispatchQueue::make("com.brisko.test.timer");
    std::atomic<int> fires{0};
    std::atomic<bool> onQueue{true};
    auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration first{};
    auto t = Timer::scheduled(q, 20ms, true, [&] {
        // The first firing must come at least one interval after scheduling, never at once.
        if (fires == 0) first = std::chrono::steady_clock::now() - start;
        if (!q->isCurrent()) onQueue = false;
        ++fires;
    });
    CHECK(MainLoop::runUntil([&] { return fires >= 3; }, 5s));
    t->invalidate();
    CHECK_FALSE(t->isValid());
    // The sync drains any firing queued before invalidation, so after stays stable.
    q->sync([] {});
    int after = fires;
    MainLoop::runFor(60ms);
    q->sync([] {});
    CHECK(fires == after);
    CHECK(first >= 20ms);
    CHECK(onQueue);
}

TEST_CASE("a one-shot timer fires once and fire() runs the action at once") {
    auto q = DispatchQueue::make("com.brisko.test.once");
    std::atomic<int> fires{0};
    auto t = Timer::scheduled(q, 10ms, false, [&] { ++fires; });
    CHECK(MainLoop::runUntil([&] { return fires == 1; }, 5s));
    MainLoop::runFor(40ms);
    CHECK(fires == 1);
    // A one-shot timer becomes invalid once it has fired.
    CHECK_FALSE(t->isValid());

    // A one-hour interval makes fire() the only cause of the second count, and fire() leaves a
    // repeating timer valid.
    auto manual = Timer::scheduled(q, std::chrono::hours(1), true, [&] { ++fires; });
    manual->fire();
    CHECK(fires == 2);
    CHECK(manual->isValid());
    manual->invalidate();
}
