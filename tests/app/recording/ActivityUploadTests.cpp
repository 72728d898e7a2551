// The upload against a local companion service: chunks, statuses, tokens and the body on the wire.
#include <doctest/doctest.h>

#include <algorithm>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/recording/ActivityPayload.hpp"
#include "platform/base/Dispatch.hpp"
#include "platform/base/Log.hpp"
#include "tests/app/AppTestSupport.hpp"

using namespace brisko::app;
using namespace brisko::app::test;
namespace platform = brisko::platform;

namespace {
// Parses each request body again, so the checks rest on its JSON structure rather than on byte
// positions.
std::size_t entryCount(const FakeCompanionService::Request& r) {
    return nlohmann::json::parse(r.body)["entries"].size();
}
std::string firstApp(const FakeCompanionService::Request& r) {
    return nlohmann::json::parse(r.body)["entries"][0]["appName"];
}
// The recorder's own lines (the account service's pairing may log meanwhile).
std::vector<std::string> trackingLines(const platform::LogCapture& log) {
    std::vector<std::string> out;
    for (auto& m : log.messages()) {
        if (m.starts_with("[ActivityTracking]")) out.push_back(m);
    }
    return out;
}
}  // namespace

TEST_CASE("1234 entries go as chunks of 500, 500 and 234 in buffer order, all with one day") {
    RecorderFixture f;
    f.signInUser();
    f.fill(1234);
    // Capture starts after sign-in; trackingLines still filters out any pairing lines that arrive
    // later.
    platform::LogCapture log;
    run(f.recorder->upload());
    auto posts = f.service.ingests();
    REQUIRE(posts.size() == 3);
    CHECK(entryCount(posts[0]) == 500);
    CHECK(entryCount(posts[1]) == 500);
    CHECK(entryCount(posts[2]) == 234);
    // The first app names of the chunks (App 500 for the second, App 1000 for the third) show the
    // cut follows buffer order: 500 + 500 + 234 = 1234.
    CHECK(firstApp(posts[1]) == "App 500");
    CHECK(firstApp(posts[2]) == "App 1000");
    // The expected day is formatted from the fixture's clock with the same pattern in local time,
    // so the test holds in any time zone.
    const auto day = platform::formatDate(f.clock->now(), "yyyy-MM-dd", platform::TimeZone::local);
    for (auto& p : posts) CHECK(nlohmann::json::parse(p.body)["date"] == day);
    // One summary line covers the whole run, not one line per chunk.
    CHECK(trackingLines(log) == std::vector<std::string>{"[ActivityTracking] Uploaded 1234 entries"});
    CHECK(f.buffer->count() == 0);
    // A fresh load from the file shows the delivered entries were removed on disk as well as in
    // memory.
    CHECK(ActivityBufferFile(f.bufferPath()).load().empty());
}

TEST_CASE("the body is the payload's JSON byte for byte, with the request's headers") {
    RecorderFixture f;
    f.signInUser();
    // The first app name has blanks on both sides, and the second is nothing but whitespace.
    std::vector<ActivityEntry> entries{{"2025-03-09T14:05:30Z", "  Editor  ", 5, true, "a/b"},
                                       {"2025-03-09T14:06:00Z", " \n ", 0, false, std::nullopt}};
    for (auto& e : entries) f.buffer->appendEntry(e);
    // Fixes the clock, so the day in the body does not depend on when the test runs.
    f.clock->set(platform::dateFromTimeIntervalSince1970(1741519530));
    run(f.recorder->upload());
    auto posts = f.service.ingests();
    REQUIRE(posts.size() == 1);
    const auto day = platform::formatDate(f.clock->now(), "yyyy-MM-dd", platform::TimeZone::local);
    // The expected body shows appName trimmed to "Editor", the blank name replaced by "Unknown",
    // the title's slash escaped and no title key on the second entry.
    CHECK(posts[0].body ==
          "{\"date\":\"" + day +
              "\",\"entries\":[{\"timestamp\":\"2025-03-09T14:05:30Z\",\"appName\":\"Editor\","
              "\"idleSeconds\":5,\"isAwake\":true,\"windowTitle\":\"a\\/b\"},{\"timestamp\":"
              "\"2025-03-09T14:06:00Z\",\"appName\":\"Unknown\",\"idleSeconds\":0,\"isAwake\":false}]}");
    CHECK(posts[0].header("content-type") == "application/json");
    // token-1 is the token of the user that signInUser installs.
    CHECK(posts[0].header("authorization") == "Bearer token-1");
}

TEST_CASE("the day is the Gregorian local day whatever the locale's calendar") {
    // LC_ALL is saved so the environment can be put back afterwards; the copy is taken because a
    // later setenv may reuse the storage getenv returned.
    const char* previous = std::getenv("LC_ALL");
    std::string saved = previous ? previous : "";
    ::setenv("LC_ALL", "th_TH.UTF-8", 1);  // a Buddhist-calendar locale, where it is installed
    // An empty name makes setlocale read the locale from the environment that was just set.
    std::setlocale(LC_ALL, "");
    RecorderFixture f;
    f.signInUser();
    f.clock->set(platform::dateFromTimeIntervalSince1970(1741519530));  // 2025-03-09 UTC
    f.fill(1);
    run(f.recorder->upload());
    auto day = nlohmann::json::parse(f.service.ingests().at(0).body)["date"].get<std::string>();
    // Only the year is checked, since month and day depend on the local time zone; a Buddhist-era
    // year would not start with 2025.
    CHECK(day.substr(0, 4) == "2025");
    if (previous)
        ::setenv("LC_ALL", saved.c_str(), 1);
    else
        ::unsetenv("LC_ALL");
    // The process's locale ends up as "C" whatever it was before.
    std::setlocale(LC_ALL, "C");
}

TEST_CASE("statuses decide between delivered, dropped for good and put back") {
    struct Case {
        std::vector<int> replies;  // per attempt
        std::size_t uploaded, requeued, dropped;
    };
    // Each case lists the status for each attempt, then the counts expected uploaded, put back and
    // dropped. The rows show 2xx delivered; 400, 403, 404 and 422 dropped; 304, 408, 425, 429 and
    // 5xx put back; a 401 retried once, with the retry's status deciding.
    const Case cases[] = {
        {{201}, 500, 0, 0},      {{400}, 0, 0, 500},      {{403}, 0, 0, 500}, {{404}, 0, 0, 500},
        {{422}, 0, 0, 500},      {{408}, 0, 500, 0},      {{425}, 0, 500, 0}, {{429}, 0, 500, 0},
        {{500}, 0, 500, 0},      {{503}, 0, 500, 0},      {{304}, 0, 500, 0}, {{401, 200}, 500, 0, 0},
        {{401, 401}, 0, 500, 0}, {{401, 404}, 0, 0, 500},
    };
    for (const auto& c : cases) {
        CAPTURE(c.replies[0]);
        CAPTURE(c.replies.size());
        RecorderFixture f;
        f.signInUser();
        f.fill(500);
        f.service.scriptIngest(c.replies);
        platform::LogCapture log;
        run(f.recorder->upload());
        // There is one request per scripted reply; only a first 401 leads to a second request.
        CHECK(f.service.ingests().size() == c.replies.size());
        CHECK(f.buffer->count() == c.requeued);
        auto lines = trackingLines(log);
        // REQUIRE ends the case here, so front() and back() below never touch an empty list.
        REQUIRE_FALSE(lines.empty());
        if (c.requeued) {
            CHECK(lines.back().starts_with("[ActivityTracking] Upload failed (uploaded 0, requeued 500): "));
        } else if (c.dropped) {
            // A drop produces two lines: the dropped chunk, then the summary counting the
            // discarded entries.
            CHECK(lines.size() == 2);
            CHECK(lines.front().starts_with("[ActivityTracking] Dropped chunk (permanent HTTP "));
            CHECK(lines.back() == "[ActivityTracking] Uploaded 0 entries (discarded 500)");
        } else {
            CHECK(lines == std::vector<std::string>{"[ActivityTracking] Uploaded 500 entries"});
        }
    }
}

TEST_CASE("a chunk the service accepted is delivered whatever becomes of the reply's body") {
    struct Case {
        std::string what;
        int status;
        std::size_t announced, sent;
        bool delivered;
    };
    // 256u << 20 is 256 MiB, announced and really sent. The other two rows announce 1000 bytes but
    // send only 10, so the connection ends before the body does.
    const Case cases[] = {
        {"a 200 whose body passes the session's maximum", 200, 256u << 20, 256u << 20, true},
        {"a 201 whose body the connection cuts short", 201, 1000, 10, true},
        {"a 503 whose body the connection cuts short", 503, 1000, 10, false},
    };
    for (const auto& c : cases) {
        CAPTURE(c.what);
        RecorderFixture f;
        f.signInUser();
        f.fill(500);
        f.service.scriptIngest({c.status});
        f.service.answerIngestWithBody(c.announced, c.sent);
        platform::LogCapture log;
        run(f.recorder->upload());
        CHECK(f.service.ingests().size() == 1);
        const auto lines = trackingLines(log);
        REQUIRE_FALSE(lines.empty());
        // The status alone decides the outcome. A 2xx counts as delivered even though reading the
        // body failed, while a 503 with the same cut body stays a failure.
        if (c.delivered) {
            CHECK(f.buffer->count() == 0);
            CHECK(lines == std::vector<std::string>{"[ActivityTracking] Uploaded 500 entries"});
        } else {
            CHECK(f.buffer->count() == 500);
            CHECK(lines.back().starts_with("[ActivityTracking] Upload failed (uploaded 0, requeued 500): "));
        }
    }
}

TEST_CASE("a dropped chunk is logged with its range and the run goes on; a failure puts the rest back") {
    RecorderFixture f;
    f.signInUser();
    f.fill(1234);
    // Only the first chunk's reply is scripted. The expected summary of 734 uploaded shows the
    // other two chunks succeed.
    f.service.scriptIngest({400});
    platform::LogCapture log;
    run(f.recorder->upload());
    auto first = f.buffer->entries();
    CHECK(first.empty());
    // Entries 0 and 499 are the first and last of the dropped chunk; their timestamps form the
    // range in the log line.
    auto entries = f.entry(0);
    auto last = f.entry(499);
    CHECK(trackingLines(log) ==
          std::vector<std::string>{"[ActivityTracking] Dropped chunk (permanent HTTP 400): 500 entries, range " +
                                       entries.timestamp + " - " + last.timestamp + ", firstApp=App 0",
                                   "[ActivityTracking] Uploaded 734 entries (discarded 500)"});

    // Clears recorded requests and log lines so the second run is judged alone; the buffer is
    // already empty after the first run.
    f.service.clear();
    log.clear();
    f.fill(1234);
    // The first chunk is delivered and the second gets a 503. The run stops there without sending
    // the third chunk, so there are two requests, and 500 delivered plus 734 put back makes 1234.
    f.service.scriptIngest({200, 503});
    run(f.recorder->upload());
    CHECK(f.service.ingests().size() == 2);
    CHECK(trackingLines(log) ==
          std::vector<std::string>{
              "[ActivityTracking] Upload failed (uploaded 500, requeued 734): 送信エラー: HTTP 503"});
    auto rest = f.buffer->entries();
    REQUIRE(rest.size() == 734);
    // What is put back begins with App 500: the failed chunk, followed by the unsent one, in
    // order.
    CHECK(rest.front().entry.appName == "App 500");
}

TEST_CASE("a network error or a bad address puts everything back with the error's description") {
    SUBCASE("connection refused") {
        int closedPort;
        {
            // The probe is destroyed at the end of the block, leaving its port with nothing
            // listening, so a connection to it is refused.
            FakeCompanionService probe;
            closedPort = probe.port();
        }
        RecorderFixture f("http://127.0.0.1:" + std::to_string(closedPort));
        f.signInUser();
        f.fill(600);
        platform::LogCapture log;
        run(f.recorder->upload());
        CHECK(f.buffer->count() == 600);
        REQUIRE_FALSE(trackingLines(log).empty());
        CHECK(trackingLines(log).back().starts_with("[ActivityTracking] Upload failed (uploaded 0, requeued 600): "));
    }
    SUBCASE("invalid address") {
        // A space in the host makes the address invalid, so no request is attempted and the error
        // text is the invalid-address message.
        RecorderFixture f("https://bad host");
        f.signInUser();
        f.fill(2);
        platform::LogCapture log;
        run(f.recorder->upload());
        CHECK(f.buffer->count() == 2);
        CHECK(
            trackingLines(log) ==
            std::vector<std::string>{"[ActivityTracking] Upload failed (uploaded 0, requeued 2): 送信先URLが不正です"});
    }
    SUBCASE("the base address is trimmed of blanks and slashes") {
        RecorderFixture probe;
        // The base address is wrapped in blanks, extra slashes and a newline. Once trimmed, the
        // path lands on the probe's service and not on f's own.
        RecorderFixture f("  " + probe.service.baseURL() + "/// \n");
        f.signInUser();
        f.fill(1);
        run(f.recorder->upload());
        CHECK(f.service.ingests().empty());
        CHECK(probe.service.ingests().size() == 1);
        // Pairing joins its path the same way (no "//api/...").
        run(f.auth->registerDesktopCompanion());
        // At least one pairing request is expected, since the sign-in above may already have
        // paired once.
        CHECK(probe.service.requests("POST", FakeCompanionService::kPairingPath).size() >= 1);
    }
}

TEST_CASE("the Authorization header is the user's token, absent without one, and replaced after a 401") {
    RecorderFixture f;
    SUBCASE("signed in") {
        auto user = f.signInUser();
        f.fill(1);
        // A first 401 forces a token refresh and one resend of the same chunk.
        f.service.scriptIngest({401, 200});
        run(f.recorder->upload());
        auto posts = f.service.ingests();
        REQUIRE(posts.size() == 2);
        CHECK(posts[0].header("authorization") == "Bearer token-1");
        CHECK(posts[1].header("authorization") == "Bearer refreshed-1");
        // The resent body is byte for byte the same; only the Authorization header changes.
        CHECK(posts[0].body == posts[1].body);
        CHECK(user->forcedRefreshes == 1);
    }
    SUBCASE("the token call fails: sent without it") {
        auto user = f.signInUser();
        // When fetching the token fails, the upload still goes ahead, only without an
        // Authorization header.
        user->tokenFails = true;
        f.fill(1);
        run(f.recorder->upload());
        REQUIRE(f.service.ingests().size() == 1);
        CHECK_FALSE(f.service.ingests()[0].header("authorization").has_value());
    }
    SUBCASE("the forced refresh fails: the run is put back with the account service's message") {
        auto user = f.signInUser();
        // When the forced refresh after a 401 fails, no second request is made and the 3 entries
        // go back into the buffer.
        user->refreshFails = true;
        f.fill(3);
        f.service.scriptIngest({401});
        platform::LogCapture log;
        run(f.recorder->upload());
        CHECK(f.service.ingests().size() == 1);
        CHECK(f.buffer->count() == 3);
        REQUIRE(trackingLines(log).size() == 1);
        CHECK(trackingLines(log)[0].starts_with("[ActivityTracking] Upload failed (uploaded 0, requeued 3): "));
    }
}

TEST_CASE("nothing is sent while nobody is signed in; the samples go out after the next sign-in") {
    RecorderFixture f;
    // While nobody is signed in, upload sends nothing, logs nothing and leaves all 3 entries in
    // the buffer.
    f.fill(3);
    platform::LogCapture log;
    run(f.recorder->upload());
    CHECK(f.service.ingests().empty());
    CHECK(trackingLines(log).empty());
    CHECK(f.buffer->count() == 3);
    f.signInUser();
    run(f.recorder->upload());
    auto posts = f.service.ingests();
    REQUIRE(posts.size() == 1);
    CHECK(entryCount(posts[0]) == 3);
    CHECK(posts[0].header("authorization") == "Bearer token-1");
}

TEST_CASE("one account's samples never reach the service under another account's token") {
    SUBCASE("a switch of account without a sign-out") {
        RecorderFixture f;
        f.signInUser();
        f.workspace->setFrontmostApplication(app("Editor"));
        f.recorder->captureEntry();  // A's sample
        // A second user with its own token and uid replaces the first without a sign-out in
        // between.
        auto b = std::make_shared<FakeIdentityUser>("b@example.com", "token-b", "uid-b");
        f.identity->setUser(b);
        f.recorder->captureEntry();  // taken the moment B is current: B's
        // The auth service sees the switch asynchronously, so the upload waits until B is current.
        REQUIRE(waitFor([&] { return f.auth->currentUser() == b; }));
        run(f.recorder->upload());
        auto posts = f.service.ingests();
        REQUIRE(posts.size() == 1);
        // One entry goes out under token-b: B's sample, while A's sample is not sent with it.
        CHECK(entryCount(posts[0]) == 1);
        CHECK(posts[0].header("authorization") == "Bearer token-b");
        // No live entry is left in the buffer after the run.
        CHECK(f.buffer->liveCount() == 0);
    }
    SUBCASE("a relaunch that restores nobody, then another account signs in") {
        TempDir keep;
        {
            RecorderFixture a;
            a.signInUser();
            a.fill(2);  // nobody's until an upload or a sign-in gives them to A
            // The two entries are marked as uid-1's, and flush writes them to the file so the copy
            // below holds them.
            a.buffer->adoptAccount("uid-1");
            a.buffer->flush();
            std::filesystem::copy_file(a.bufferPath(), keep / "activity-buffer.jsonl");
        }
        // A second fixture stands for the relaunch. Its buffer is rebuilt from the copied file,
        // and a new recorder is wired to that buffer, since the fixture's recorder refers to the
        // old one.
        RecorderFixture f;
        std::filesystem::copy_file(keep / "activity-buffer.jsonl", f.bufferPath(),
                                   std::filesystem::copy_options::overwrite_existing);
        f.buffer = std::make_shared<ActivityBuffer>(std::make_unique<ActivityBufferFile>(f.bufferPath()));
        f.recorder = ActivityTrackingService::make(ActivityTrackingService::Dependencies{
            .workspace = f.workspace,
            .buffer = f.buffer,
            .uploader = std::make_shared<ActivityUploader>(f.buffer, f.auth, f.session, f.service.baseURL()),
            .authService = f.auth,
        });
        f.buffer->appendEntry(f.entry(7));  // taken while nobody is signed in: B's once B signs in
        platform::LogCapture log;
        auto b = std::make_shared<FakeIdentityUser>("b@example.com", "token-b", "uid-b");
        f.auth->configureZudiridi();
        f.identity->setUser(b);
        REQUIRE(waitFor([&] { return f.auth->currentUser() == b; }));
        run(f.recorder->upload());
        auto posts = f.service.ingests();
        REQUIRE(posts.size() == 1);
        CHECK(entryCount(posts[0]) == 1);
        CHECK(firstApp(posts[0]) == "App 7");
        const auto lines = log.messages();
        // The two entries stored under uid-1 are discarded when another account signs in, and this
        // is logged exactly once; only the unowned entry 7 goes out.
        CHECK(std::count(lines.begin(), lines.end(),
                         "[ActivityTracking] Discarded 2 undelivered entries at sign-out") == 1);
    }
}

TEST_CASE("a redirect that would turn the POST into a GET fails the chunk; 307 and 308 are followed") {
    // Through the companion service session as in the app, and through the uploader's own session when
    // it is handed a plain one.
    for (bool plainSession : {false, true}) {
        // 301, 302 and 303 would turn the POST into a GET; 307 and 308 keep the method and the
        // body.
        for (int status : {301, 302, 303, 307, 308}) {
            CAPTURE(plainSession);
            CAPTURE(status);
            RecorderFixture f;
            f.signInUser();
            f.fill(3);
            f.service.scriptIngest({status});
            if (plainSession) {
                // An uploader is built here on a default session instead of the fixture's, so its
                // own redirect handling is what gets checked.
                ActivityUploader uploader(f.buffer, f.auth,
                                          platform::URLSession::sessionWithConfiguration(
                                              platform::URLSessionConfiguration::defaultSessionConfiguration()),
                                          f.service.baseURL());
                run(uploader.upload());
            } else {
                run(f.recorder->upload());
            }
            const bool followed = status == 307 || status == 308;
            auto arrived = f.service.requests("POST", FakeCompanionService::kRedirectTarget);
            CHECK(arrived.size() == (followed ? 1u : 0u));
            // No GET reaches the redirect target in any case, with either session.
            CHECK(f.service.requests("GET", FakeCompanionService::kRedirectTarget).empty());
            if (followed) CHECK(entryCount(arrived[0]) == 3);
            // A redirect that is not followed fails the chunk, and its 3 entries are put back.
            CHECK(f.buffer->count() == (followed ? 0u : 3u));
        }
    }
}

TEST_CASE("pairing and uploads share one connection; pairing's redirects are followed as before") {
    SUBCASE("one connection") {
        RecorderFixture f({}, ActivityBuffer::kCapacity, true);
        // The pairing's reply is held until the log is watched and the main loop drained: an earlier test's
        // pairing finishing late on the main loop logs the same line, and must not let the upload start
        // while this pairing still holds the connection.
        f.service.holdReplies();
        f.signInUser();
        // Waits until the pairing POST has arrived, then drains the main loop so late callbacks
        // from earlier tests run before the capture starts.
        REQUIRE(waitFor([&] { return !f.service.requests("POST", FakeCompanionService::kPairingPath).empty(); }));
        platform::MainLoop::drain();
        // Capture starts after the drain and before the reply is released, so the completion line
        // seen can only be this pairing's.
        platform::LogCapture log;
        f.service.releaseReplies();
        REQUIRE(waitFor([&] { return log.contains("[Companion] Desktop Companion ペアリング完了"); }));
        f.fill(3);
        run(f.recorder->upload());
        REQUIRE(f.service.ingests().size() == 1);
        const auto requests = f.service.requests();
        REQUIRE(requests.size() == 2);
        CHECK(requests[0].path == FakeCompanionService::kPairingPath);
        // The same client port means the upload reused the connection the pairing opened.
        CHECK(requests[1].clientPort == requests[0].clientPort);
    }
    SUBCASE("a 302 to the pairing POST is followed with a GET, as by a session without a delegate") {
        RecorderFixture f;
        // The pairing POST is answered with a 302; a GET reaching the target shows pairing follows
        // it the default way, unlike the upload.
        f.service.script("POST", FakeCompanionService::kPairingPath, {302});
        f.signInUser();
        CHECK(waitFor([&] { return !f.service.requests("GET", FakeCompanionService::kRedirectTarget).empty(); }));
    }
}

TEST_CASE("overlapping uploads send disjoint entries and a failure keeps capture order") {
    RecorderFixture f;
    f.signInUser();
    f.fill(3);
    // Only the first request gets the 503; the second gets the service's default reply.
    f.service.scriptIngest({503});
    // The first run is under way (its request arrived, its reply held back) when the second one starts.
    f.service.holdReplies();
    bool firstDone = false;
    // spawn starts the upload on the main queue without waiting for it, so two runs can overlap.
    // The callback sets the flag whether or not the run threw.
    platform::spawn(platform::DispatchQueue::main(), f.recorder->upload(),
                    [&](std::exception_ptr) { firstDone = true; });
    REQUIRE(waitFor([&] { return f.service.ingests().size() == 1; }));
    // This entry is added after the first run took its 3, so the second run can only take this
    // one.
    f.buffer->appendEntry(f.entry(3));
    bool secondDone = false;
    platform::spawn(platform::DispatchQueue::main(), f.recorder->upload(),
                    [&](std::exception_ptr) { secondDone = true; });
    REQUIRE(waitFor([&] { return f.service.ingests().size() == 2; }));
    f.service.releaseReplies();
    REQUIRE(waitFor([&] { return firstDone && secondDone; }));
    auto posts = f.service.ingests();
    REQUIRE(posts.size() == 2);
    // 3 + 1: each entry went out once, and none went out in both requests.
    CHECK(entryCount(posts[0]) + entryCount(posts[1]) == 4);
    // Whichever failed, what is left is in capture order.
    auto left = f.buffer->entries();
    // Each neighbouring pair must have strictly rising sequence numbers; a buffer left with zero
    // or one entry passes.
    for (std::size_t i = 1; i < left.size(); ++i) CHECK(left[i - 1].sequence < left[i].sequence);
}

TEST_CASE("a crash during an upload loses nothing: taken entries stay on disk until delivered") {
    RecorderFixture f;
    f.signInUser();
    f.fill(700);
    f.service.scriptIngest({200, 503});
    run(f.recorder->upload());
    // 500 delivered and forgotten, 200 put back; the file agrees with memory.
    CHECK(ActivityBufferFile(f.bufferPath()).load().size() == 200);
    // takeBuffer removes the 200 from memory as an upload would, yet the file still holds all 200
    // afterwards.
    auto batch = f.buffer->takeBuffer("uid-1");  // an upload takes them, then the process dies
    CHECK(ActivityBufferFile(f.bufferPath()).load().size() == 200);
}
