// The activity records' JSON: exact bytes on the wire, decoding rules, and the upload's day text.
#include <doctest/doctest.h>

#include <nlohmann/json.hpp>

#include "app/account/AuthService.hpp"
#include "app/recording/ActivityEntry.hpp"
#include "app/recording/ActivityPayload.hpp"
#include "platform/base/Clock.hpp"
#include "platform/base/Error.hpp"

using brisko::app::ActivityEntry;
using brisko::app::ActivityPayload;

TEST_CASE("an entry encodes its keys in order, leaves out a missing title and escapes as the service expects") {
    ActivityEntry withTitle{"2025-03-09T14:05:30Z", "Firefox", 0, false, "a/b \"q\" \\ \n\t\x01 日本語"};
    CHECK(withTitle.toJSON() ==
          "{\"timestamp\":\"2025-03-09T14:05:30Z\",\"appName\":\"Firefox\",\"idleSeconds\":0,\"isAwake\":false,"
          "\"windowTitle\":\"a\\/b \\\"q\\\" \\\\ \\n\\t\\u0001 日本語\"}");

    // idleSeconds is set to the largest signed 64-bit value, so every digit must survive; a trip
    // through a double would round it.
    ActivityEntry noTitle{"2025-03-09T14:05:30Z", "Terminal", 9223372036854775807, true, std::nullopt};
    const auto json = noTitle.toJSON();
    CHECK(json == "{\"timestamp\":\"2025-03-09T14:05:30Z\",\"appName\":\"Terminal\",\"idleSeconds\":"
                  "9223372036854775807,"
                  "\"isAwake\":true}");
    // Parsing the text back counts four keys: a missing title is left out, not written as null.
    CHECK(nlohmann::json::parse(json).size() == 4);

    // A blank title is sent as read; ill-formed bytes never break the body.
    CHECK(ActivityEntry{"t", "A", 1, true, "   "}.toJSON().find("\"windowTitle\":\"   \"") != std::string::npos);
    // A lone 0xFF byte is not valid UTF-8. The expected text has it replaced by the UTF-8 bytes of
    // U+FFFD, with the following "A" kept, so the body stays well-formed.
    CHECK(ActivityEntry{"t",
                        "\xff"
                        "A",
                        1, true, std::nullopt}
              .toJSON()
              .find("\"appName\":\"\xEF\xBF\xBD"
                    "A\"") != std::string::npos);
}

TEST_CASE("a payload is the day and the chunk, compact, in that order") {
    std::vector<ActivityEntry> entries{{"2025-03-09T14:05:30Z", "A", 1, true, std::nullopt},
                                       {"2025-03-09T14:06:00Z", "B", 2, true, "W"}};
    // The payload pairs one day string with the chunk's entries; each entry is encoded as in the
    // first test, with no whitespace between tokens.
    ActivityPayload payload{"2025-03-09", entries};
    CHECK(payload.toJSON() ==
          "{\"date\":\"2025-03-09\",\"entries\":[{\"timestamp\":\"2025-03-09T14:05:30Z\",\"appName\":\"A\","
          "\"idleSeconds\":1,\"isAwake\":true},{\"timestamp\":\"2025-03-09T14:06:00Z\",\"appName\":\"B\","
          "\"idleSeconds\":2,\"isAwake\":true,\"windowTitle\":\"W\"}]}");
    // An empty chunk still produces an "entries" key holding an empty array.
    CHECK(ActivityPayload{"2025-03-09", {}}.toJSON() == "{\"date\":\"2025-03-09\",\"entries\":[]}");
}

TEST_CASE("decoding requires the four fields, accepts a null or missing title and ignores other keys") {
    // Decoding takes an already parsed nlohmann::json value, so each case's text is parsed first
    // and then checked field by field.
    auto decode = [](const char* text) { return ActivityEntry::fromJSON(nlohmann::json::parse(text)); };
    auto a = decode(R"({"timestamp":"t","appName":"A","idleSeconds":3,"isAwake":true,"windowTitle":null,"x":1})");
    auto b = decode(R"({"timestamp":"t","appName":"A","idleSeconds":3,"isAwake":true})");
    // A null title, an absent title and an unknown extra key all decode to the same entry.
    CHECK(a == b);
    CHECK_FALSE(a.windowTitle.has_value());
    CHECK(decode(R"({"timestamp":"t","appName":"A","idleSeconds":3,"isAwake":false,"windowTitle":"W"})").windowTitle ==
          "W");

    struct Case {
        const char* json;
        std::int64_t code;
    };
    // The first two cases each lack a required key and expect code 4865. The other four each hold
    // a key of the wrong JSON type (a string, a fraction, a non-boolean, a numeric title) and
    // expect 4864.
    for (auto c : {Case{R"({"appName":"A","idleSeconds":3,"isAwake":true})", 4865},
                   Case{R"({"timestamp":"t","appName":"A","isAwake":true})", 4865},
                   Case{R"({"timestamp":"t","appName":"A","idleSeconds":"3","isAwake":true})", 4864},
                   Case{R"({"timestamp":"t","appName":"A","idleSeconds":3.5,"isAwake":true})", 4864},
                   Case{R"({"timestamp":"t","appName":"A","idleSeconds":3,"isAwake":"yes"})", 4864},
                   Case{R"({"timestamp":"t","appName":"A","idleSeconds":3,"isAwake":true,"windowTitle":5})", 4864}}) {
        CAPTURE(c.json);
        try {
            decode(c.json);
            // Reached only when decoding returns without throwing, which makes that case fail.
            FAIL("decoding should fail");
        } catch (const brisko::platform::ErrorException& e) {
            CHECK(e.error().domain() == "NSCocoaErrorDomain");
            CHECK(e.error().code() == c.code);
        }
    }
}

TEST_CASE("entries are equal only when all five fields are") {
    ActivityEntry a{"t", "A", 1, true, std::nullopt};
    ActivityEntry b = a;
    CHECK(a == b);
    // An empty title is a value, so it differs from no title at all.
    b.windowTitle = "";
    CHECK(a != b);
}

TEST_CASE("the pairing body carries the trimmed computer name, or Mac") {
    using brisko::app::AuthService;
    // Blanks on both sides, the trailing newline included, are removed before the name is sent.
    CHECK(AuthService::pairingBody("  Studio  \n") == "{\"deviceName\":\"Studio\"}");
    // A name made only of spaces trims to nothing and falls back to the default name.
    CHECK(AuthService::pairingBody("   ") == "{\"deviceName\":\"Mac\"}");
    // An empty name takes the same fallback.
    CHECK(AuthService::pairingBody("") == "{\"deviceName\":\"Mac\"}");
    CHECK(AuthService::pairingBody("\xE3\x80\x80") == "{\"deviceName\":\"Mac\"}");  // U+3000 only
}
