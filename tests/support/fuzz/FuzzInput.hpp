// What the fuzz harnesses share: the input as text, its bytes cut the way a socket delivers them, a
// folder for readers of files, and a check that stops the run when a property the reader promises
// does not hold.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/storage/Crypto.hpp"

namespace brisko::fuzzing {

inline std::string_view asText(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Stops the run (libFuzzer keeps the input) when a property does not hold.
inline void require(bool holds, const char* property) {
    if (holds) return;
    std::fprintf(stderr, "fuzz: does not hold: %s\n", property);
    std::abort();
}

// `bytes` cut into pieces whose lengths (1 to 256) are taken from `lengths` in turn, as reads of a
// socket might hand them over; one piece when there are no lengths.
inline std::vector<std::span<const std::uint8_t>> pieces(std::span<const std::uint8_t> bytes,
                                                         std::span<const std::uint8_t> lengths) {
    std::vector<std::span<const std::uint8_t>> out;
    std::size_t next = 0;
    while (!bytes.empty()) {
        std::size_t n = lengths.empty() ? bytes.size() : std::size_t{lengths[next++ % lengths.size()]} + 1;
        n = std::min(n, bytes.size());
        out.push_back(bytes.first(n));
        bytes = bytes.subspan(n);
    }
    return out;
}

// A JSON Web Token made of the input's lines: the header's JSON, the claims' JSON and the signature's
// bytes, each base64url-encoded, so that the fuzzer works on the JSON rather than on its encoding.
inline std::string tokenFromSections(std::string_view text) {
    std::string token;
    for (int section = 0; section < 3; ++section) {
        const auto end = text.find('\n');
        if (section) token += '.';
        token += platform::crypto::base64URLEncode(text.substr(0, end));
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    }
    return token;
}

// A folder of this process's own under the temporary folder, removed when the process ends. The path is
// never destroyed: the handler, registered while the path is being made, would run after its destructor.
inline const std::filesystem::path& scratchFolder() {
    static const std::filesystem::path* const folder = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "brisko-fuzz-XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr, "a scratch folder can be made");
        std::atexit([] {
            std::error_code ignored;
            std::filesystem::remove_all(scratchFolder(), ignored);
        });
        return new std::filesystem::path(pattern);
    }();
    return *folder;
}

}  // namespace brisko::fuzzing
