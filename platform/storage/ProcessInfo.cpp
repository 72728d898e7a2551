// Process and machine facts from /proc, /etc/os-release, /etc/machine-info, DMI and uname.
#include "platform/storage/ProcessInfo.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdlib>

#include "platform/base/Text.hpp"
#include "platform/storage/FileSystem.hpp"

// The process's environment array, defined by the C library; environment() walks it.
extern char** environ;

namespace brisko::platform {
namespace {

// Any read failure gives empty text, so callers treat a missing file like an empty one and fall
// back.
std::string readText(const char* path) {
    try {
        return toString(FileSystem::readFile(path));
    } catch (const ErrorException&) {
        return {};
    }
}

utsname systemName() {
    // The result of uname is not checked; if it fails, the zeroed struct makes every field read as
    // an empty string.
    utsname u{};
    ::uname(&u);
    return u;
}

// Strips one matching pair of quotes. Single-quoted text is kept verbatim. Inside double quotes a
// backslash makes the next character literal, so "a\"b" gives a"b, and a final lone backslash is
// kept.
std::string unquote(std::string_view v) {
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        char quote = v.front();
        v = v.substr(1, v.size() - 2);
        if (quote == '\'') return std::string(v);
        std::string out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (v[i] == '\\' && i + 1 < v.size()) ++i;
            out += v[i];
        }
        return out;
    }
    return std::string(v);
}

}  // namespace

ProcessInfo& ProcessInfo::processInfo() {
    // A function-local static: one instance, whose construction the language makes thread-safe on
    // first use.
    static ProcessInfo info;
    return info;
}

std::vector<std::string> ProcessInfo::arguments() const {
    {
        std::lock_guard lock(mutex_);
        // Arguments set through setArguments win. The lock guards only arguments_, and the /proc
        // fallback is reread on every call.
        if (arguments_) return *arguments_;
    }
    std::vector<std::string> args;
    std::string cmdline = readText("/proc/self/cmdline");
    std::size_t start = 0;
    // The arguments are separated by NULs and end with a NUL: "app\0-v\0" gives {"app", "-v"}. The
    // last NUL ends the loop without adding an empty argument.
    while (start < cmdline.size()) {
        std::size_t end = cmdline.find('\0', start);
        if (end == std::string::npos) end = cmdline.size();
        args.emplace_back(cmdline.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

void ProcessInfo::setArguments(std::vector<std::string> arguments) {
    std::lock_guard lock(mutex_);
    arguments_ = std::move(arguments);
}

std::optional<std::string> ProcessInfo::environmentValue(std::string_view name) const {
    if (const char* v = std::getenv(std::string(name).c_str())) return std::string(v);
    return std::nullopt;
}

std::map<std::string, std::string> ProcessInfo::environment() const {
    std::map<std::string, std::string> out;
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry = *e;
        std::size_t eq = entry.find('=');
        // Entries without '=' are skipped; for a repeated name, emplace keeps the first entry.
        if (eq != std::string_view::npos) out.emplace(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

std::map<std::string, std::string> ProcessInfo::parseKeyValueFile(std::string_view text) {
    std::map<std::string, std::string> out;
    std::size_t start = 0;
    // The loop uses <= so a last line without a newline is still read. An empty key is skipped and
    // later duplicates overwrite earlier ones. Only the whole line is trimmed, so "A = b" gives
    // the key "A " and the value " b", whose leading space keeps quotes from being stripped.
    while (start <= text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        std::string line = trimWhitespaceAndNewlines(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line[0] == '#') continue;
        std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        out[line.substr(0, eq)] = unquote(std::string_view(line).substr(eq + 1));
    }
    return out;
}

OperatingSystemVersion ProcessInfo::parseVersion(std::string_view text) {
    std::int64_t parts[3] = {0, 0, 0};
    std::size_t i = 0;
    for (int part = 0; part < 3; ++part) {
        // Parsing stops at the first part that does not start with a digit: "22.04" gives 22.4.0,
        // and "6.1.0-18-amd64" gives 6.1.0.
        if (i >= text.size() || !std::isdigit(static_cast<unsigned char>(text[i]))) break;
        std::int64_t n = 0;
        while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
            // Once the value nears the int64 limit, further digits are consumed but ignored, so an
            // overlong number stops growing instead of overflowing.
            if (n < (INT64_MAX - 9) / 10) n = n * 10 + (text[i] - '0');
            ++i;
        }
        parts[part] = n;
        if (i >= text.size() || text[i] != '.') break;
        ++i;
    }
    return {parts[0], parts[1], parts[2]};
}

std::optional<std::string> ProcessInfo::computerNameFrom(std::string_view machineInfo, std::string_view hostName) {
    auto fields = parseKeyValueFile(machineInfo);
    // A non-empty PRETTY_HOSTNAME wins, then the host name; with neither, the result is nothing.
    if (auto it = fields.find("PRETTY_HOSTNAME"); it != fields.end() && !it->second.empty()) return it->second;
    if (!hostName.empty()) return std::string(hostName);
    return std::nullopt;
}

std::map<std::string, std::string> ProcessInfo::osRelease() const {
    // os-release(5): /etc first, the vendor copy under /usr/lib otherwise.
    std::string text = readText("/etc/os-release");
    if (text.empty()) text = readText("/usr/lib/os-release");
    return parseKeyValueFile(text);
}

std::string ProcessInfo::operatingSystemName() const {
    auto os = osRelease();
    if (auto it = os.find("NAME"); it != os.end() && !it->second.empty()) return it->second;
    return systemName().sysname;
}

OperatingSystemVersion ProcessInfo::operatingSystemVersion() const {
    auto os = osRelease();
    if (auto it = os.find("VERSION_ID");
        it != os.end() && !it->second.empty() && std::isdigit(static_cast<unsigned char>(it->second[0]))) {
        return parseVersion(it->second);
    }
    return parseVersion(kernelVersion());
}

std::string ProcessInfo::operatingSystemVersionString() const {
    auto os = osRelease();
    if (auto it = os.find("PRETTY_NAME"); it != os.end() && !it->second.empty()) return it->second;
    utsname u = systemName();
    return std::string(u.sysname) + " " + u.release;
}

std::string ProcessInfo::kernelVersion() const {
    return systemName().release;
}

std::string ProcessInfo::machineModel() const {
    std::string model = trimWhitespaceAndNewlines(readText("/sys/devices/virtual/dmi/id/product_name"));
    return model.empty() ? architecture() : model;
}

std::string ProcessInfo::architecture() const {
    return systemName().machine;
}

std::string ProcessInfo::hostName() const {
    char name[HOST_NAME_MAX + 1] = {};
    // The buffer holds one byte more than the length passed, so the name stays NUL-terminated even
    // if it is truncated. A failed call gives an empty name.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    return name;
}

std::optional<std::string> ProcessInfo::computerName() const {
    return computerNameFrom(readText("/etc/machine-info"), hostName());
}

int ProcessInfo::processIdentifier() const {
    return static_cast<int>(::getpid());
}

std::string ProcessInfo::processName() const {
    // The kernel's comm is cut at 15 characters; the executable's path has the whole name.
    std::error_code ec;
    // The error_code overload reports failure instead of throwing. On failure, comm is used,
    // trimmed of its trailing newline.
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) return exe.filename().string();
    return trimWhitespaceAndNewlines(readText("/proc/self/comm"));
}

}  // namespace brisko::platform
