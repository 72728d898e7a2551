// The desktop's answers about the session's idle time over D-Bus, against stand-ins on a private bus:
// logind's idle hint and a screen saver's GetSessionIdleTime. Each answer comes later, on the main
// thread; nothing waits for the bus.
#include <doctest/doctest.h>

#include <QCoreApplication>
#include <QThread>
#include <thread>

#include "platform/desktop/DBusIdleQuery.hpp"
#include "tests/platform/desktop/DBusIdleStandIns.hpp"
#include "tests/platform/desktop/DesktopTestSupport.hpp"

using namespace brisko::platform;
using namespace brisko::test;
using namespace std::chrono_literals;

namespace {

// One answer as its callback recorded it: answered tells an answer of nothing apart from no answer
// yet, and onMainThread notes the thread the callback ran on.
struct Asked {
    bool answered = false;
    std::optional<double> seconds;
    bool onMainThread = false;
};

// Asks the query (from the calling thread) and runs the main loop until it answers.
Asked ask(SessionIdleQuery& query) {
    // The callback holds this record by value, so the record outlives this call if the answer
    // comes after a failed wait.
    auto asked = std::make_shared<Asked>();
    query.ask([asked](std::optional<double> seconds) {
        asked->answered = true;
        asked->seconds = seconds;
        asked->onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
    });
    // Runs the main thread's events until the callback has run, and stops the test here if it
    // never does.
    REQUIRE(processEventsUntil([&] { return asked->answered; }));
    return *asked;
}

}  // namespace

TEST_CASE("logind's idle hint gives the seconds since the session went idle; an unset or impossible one nothing") {
    PrivateBus bus;
    REQUIRE_FALSE(bus.address.empty());
    FakeLogindSession session(bus.address);
    REQUIRE(session.registered);
    const auto query = DBusIdleQuery::logind(bus.address);

    struct Case {
        const char* name;
        bool idle;
        long long sinceSecondsAgo;  // negative: still to come
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"idle for 40 s", true, 40, 40.0},
        {"not idle", false, 40, std::nullopt},
        {"idle since a time still to come", true, -60, std::nullopt},
    };
    for (const auto& c : cases) {
        CAPTURE(c.name);
        const auto now = monotonicMicroseconds();
        // The hint's time is now minus the case's seconds in microseconds. 40 s ago gives now −
        // 40,000,000, and −60 gives now + 60,000,000, a time still to come.
        session.setHint(c.idle, static_cast<qulonglong>(static_cast<long long>(now) - c.sinceSecondsAgo * 1000000));
        const auto asked = ask(*query);
        CHECK(asked.onMainThread);
        REQUIRE(asked.seconds.has_value() == c.expected.has_value());
        if (c.expected) {
            // The answer may be up to two seconds past the case, for the time spent between
            // setting the hint and answering.
            CHECK(*asked.seconds >= *c.expected);
            CHECK(*asked.seconds < *c.expected + 2.0);
        }
    }
    // Being idle since monotonic time zero must give no answer either.
    session.setHint(true, 0);
    CHECK_FALSE(ask(*query).seconds);
}

TEST_CASE("the screen saver's answer is taken in milliseconds; an error or no screen saver is no answer") {
    PrivateBus bus;
    REQUIRE_FALSE(bus.address.empty());
    const auto query = DBusIdleQuery::screenSaver(bus.address);
    // None runs: nothing is started for the question.
    CHECK_FALSE(ask(*query).seconds);

    FakeScreenSaver saver(bus.address);
    REQUIRE(saver.registered);
    // 40500 ms is expected back as 40.5 s.
    saver.idleMilliseconds = 40500;
    const auto asked = ask(*query);
    CHECK(asked.onMainThread);
    CHECK(asked.seconds == 40.5);
    // As KWin answers on Wayland.
    saver.idleMilliseconds.reset();
    CHECK_FALSE(ask(*query).seconds);
}

TEST_CASE("a query asked from another thread answers on the main thread, and without a bus answers nothing") {
    PrivateBus bus;
    FakeLogindSession session(bus.address);
    session.setIdleFor(30s);
    const auto query = DBusIdleQuery::logind(bus.address);
    auto asked = std::make_shared<Asked>();
    // The thread is joined before any events run, so the callback can only come later, through the
    // main loop.
    std::thread([&] {
        query->ask([asked](std::optional<double> seconds) {
            asked->answered = true;
            asked->seconds = seconds;
            asked->onMainThread = QThread::currentThread() == QCoreApplication::instance()->thread();
        });
    }).join();
    REQUIRE(processEventsUntil([&] { return asked->answered; }));
    CHECK(asked->onMainThread);
    // value_or(0) turns a missing answer into a failed check instead of an exception.
    CHECK(asked->seconds.value_or(0) >= 30.0);

    // A bus address with no bus behind it must still answer, and with nothing.
    const auto nowhere = DBusIdleQuery::logind("unix:path=/nonexistent/brisko-bus");
    CHECK_FALSE(ask(*nowhere).seconds);
}
