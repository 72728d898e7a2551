// Fuzzes the JSON readers: at each bound the system reads with, the document reader, its throwing form
// and the reader straight into a value take the same texts to the same value, and what is read, written
// back, reads the same.
#include <cstddef>
#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "platform/base/JSON.hpp"
#include "platform/base/Value.hpp"
#include "tests/support/fuzz/FuzzInput.hpp"

using namespace brisko::platform;
using brisko::fuzzing::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto text = brisko::fuzzing::asText(data, size);
    for (const int bound : {kMaxStoredJSONDepth, kMaxReplyJSONDepth}) {
        const auto document = readJSON(text, bound);
        bool threw = false;
        try {
            (void)parseJSON(text, bound);
        } catch (const nlohmann::json::exception&) {
            threw = true;
        }
        std::optional<Value> value;
        try {
            value = Value::parseJSON(text, bound);
        } catch (const nlohmann::json::exception&) {
        }
        require(document.has_value() != threw, "the throwing reader refuses what the other refuses");
        require(document.has_value() == value.has_value(), "the value reader takes what the document reader takes");
        if (!document) continue;
        require(Value::fromJSON(*document) == *value, "both readers give one value");
        const auto written = value->toJSON().dump();
        require(Value::parseJSON(written, bound) == *value, "a value read and written back reads the same");
    }
    return 0;
}
