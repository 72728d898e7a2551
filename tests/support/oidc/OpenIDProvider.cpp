// Starting and stopping the Node-run OpenID provider; running the scripted browser.
#include "tests/support/oidc/OpenIDProvider.hpp"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace brisko::testing {
namespace {

// The directory holding provider.mjs and browser.mjs; it comes from a build-time macro.
const std::string kSupportDir = BRISKO_OIDC_SUPPORT_DIR;

// Starts argv with stdout and stderr on a pipe; answers the pid and the read end.
std::pair<pid_t, int> spawn(const std::vector<std::string>& argv) {
    int fds[2];
    // O_CLOEXEC keeps both pipe ends out of the executed program; dup2 clears that flag on
    // descriptors 1 and 2, so only those stay open in the child.
    if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        // Reached only when execvp fails; stderr is already the pipe, so the reason ends up in the
        // caller's output and the exit code is 127.
        std::fprintf(stderr, "cannot run %s: %s\n", args[0], std::strerror(errno));
        ::_exit(127);
    }
    ::close(fds[1]);
    // The parent closes its copy of the write end so that reads see end of stream once the child's
    // copies close.
    return {pid, fds[0]};
}

// Reads what is available within the time left; false at end of stream.
bool readSome(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    // A poll time-out and a poll error both return false, just as end of stream does; callers tell
    // a time-out apart by checking the clock.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    out.append(buf, static_cast<std::size_t>(n));
    return true;
}

}  // namespace

// The key includes a trailing space, so prefix "PORT" matches "PORT 8080" and gives "8080" but
// does not match "PORTS 1"; a last line without a newline is still checked, and no match gives an
// empty string.
std::string ProcessResult::lineValue(std::string_view prefix) const {
    std::string key = std::string(prefix) + " ";
    std::size_t pos = 0;
    while (pos < output.size()) {
        auto end = output.find('\n', pos);
        std::string_view line(output.data() + pos, (end == std::string::npos ? output.size() : end) - pos);
        if (line.starts_with(key)) return std::string(line.substr(key.size()));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return {};
}

ProcessResult runProcess(const std::vector<std::string>& argv, int timeoutSeconds) {
    auto [pid, fd] = spawn(argv);
    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    while (readSome(fd, result.output, deadline)) {
    }
    ::close(fd);
    // Only a child still running at the deadline is killed, so that waitpid does not wait on it
    // any longer.
    if (std::chrono::steady_clock::now() >= deadline) ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // A child ended by a signal, including the SIGKILL above, reports -1.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

OpenIDProvider::OpenIDProvider() {
    auto [pid, fd] = spawn({"node", kSupportDir + "/provider.mjs"});
    pid_ = pid;
    // The thread owns fd and closes it. It appends under mutex_ and wakes waiters, and at end of
    // stream it sets ended_, so the wait below also stops if node dies early.
    reader_ = std::thread([this, fd = fd] {
        char buf[4096];
        while (true) {
            auto n = ::read(fd, buf, sizeof buf);
            if (n <= 0) break;
            std::lock_guard lock(mutex_);
            output_.append(buf, static_cast<std::size_t>(n));
            cv_.notify_all();
        }
        ::close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        cv_.notify_all();
    });
    std::unique_lock lock(mutex_);
    // The newline must follow "PORT " so that the whole number has arrived before it is parsed.
    auto listening = [this] {
        auto at = output_.find("PORT ");
        return at != std::string::npos && output_.find('\n', at) != std::string::npos;
    };
    // This fails on a 30-second time-out or when output ended without a PORT line. The reader is
    // joined before the throw because destroying a joinable std::thread terminates the program;
    // the kill closes the pipe, which lets that join finish.
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return listening() || ended_; }) || !listening()) {
        std::string output = output_;
        lock.unlock();
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        reader_.join();
        pid_ = -1;
        throw std::runtime_error(
            "the OpenID provider did not start (node and the oidc-provider package are needed: run "
            "scripts/install-test-peers.sh). Output:\n" +
            output);
    }
    // This runs with the lock still held: "PORT 40123\n" gives 40123, because stoi stops at the
    // newline.
    port_ = std::stoi(output_.substr(output_.find("PORT ") + 5));
}

// Ending the provider closes its output, so the reader thread reaches end of stream and the join
// can return.
OpenIDProvider::~OpenIDProvider() {
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
    }
    if (reader_.joinable()) reader_.join();
}

// The output is copied under the lock because the reader thread may be appending to it.
std::string OpenIDProvider::output() const {
    std::lock_guard lock(mutex_);
    return output_;
}

std::string OpenIDProvider::issuer() const {
    return "http://127.0.0.1:" + std::to_string(port_);
}

ProcessResult ScriptedBrowser::run(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"node", kSupportDir + "/browser.mjs"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv);
}

}  // namespace brisko::testing
