// Helpers of the desktop tests: the Qt application, event pumping, temporary folders and child
// processes started (and ended) by the tests.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

#include "platform/base/Log.hpp"

namespace brisko::test {

// The process's QCoreApplication (in tests linking Qt), made on first use (on the main thread). Like the app, it runs
// in a UTF-8 locale.
void ensureQtApp();

// Runs Qt events until the predicate holds or the timeout passes; true when it held.
bool processEventsUntil(const std::function<bool()>& done,
                        std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));
// Runs Qt events for a while.
void processEventsFor(std::chrono::milliseconds duration);

// How often `part` occurs in `text`.
inline std::size_t occurrences(std::string_view text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string_view::npos; at = text.find(part, at + part.size())) ++count;
    return count;
}

// How many of the captured log lines hold `text`.
inline std::size_t countOf(const platform::LogCapture& log, std::string_view text) {
    const auto messages = log.messages();
    return static_cast<std::size_t>(std::count_if(
        messages.begin(), messages.end(), [&](const std::string& m) { return m.find(text) != std::string::npos; }));
}

// A private message bus (a dbus-daemon of its own) for a test, in tests linking Qt; ended when the
// object goes. `address` is empty when the daemon did not start.
struct PrivateBus {
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus&) = delete;
    PrivateBus& operator=(const PrivateBus&) = delete;
    std::string address;

private:
    struct Daemon;
    std::unique_ptr<Daemon> daemon_;
};

// A folder removed with everything in it when the object goes.
class TemporaryFolder {
public:
    TemporaryFolder();
    ~TemporaryFolder();
    TemporaryFolder(const TemporaryFolder&) = delete;
    TemporaryFolder& operator=(const TemporaryFolder&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A child process started with the arguments (searched in PATH), killed and reaped when the
// object goes.
class ChildProcess {
public:
    explicit ChildProcess(std::vector<std::string> argv, std::vector<std::string> extraEnvironment = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;
    pid_t pid() const { return pid_; }
    // Waits for the exit; the exit status, or -1 on timeout.
    int wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(10000));

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
};

// Runs a shell command and returns its exit status (used for xdotool).
int run(const std::string& command);

// Polls the condition, without running Qt events, until it holds; false when it did not within the
// timeout.
bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout);

// A foot terminal on the Wayland display with the app_id and title given, running the shell command
// given (default: waiting).
std::unique_ptr<ChildProcess> foot(const std::string& appID, const std::string& title,
                                   const std::string& command = "sleep 600");
// The shell command with which a foot terminal changes its title to the one given (no single quotes in
// it) a second after it started, then waits.
std::string retitleAfterASecond(const std::string& title);

}  // namespace brisko::test
