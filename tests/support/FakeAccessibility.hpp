// A controllable accessibility service for tests: trust, a prompt counter and titles by process id.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "platform/desktop/Accessibility.hpp"

namespace brisko::platform {

// Every accessor and setter takes the same mutex, so a test thread can change trust, titles or the
// prompt setting while the code under test queries from another thread; a new instance starts
// trusted and without grant-on-prompt.
class FakeAccessibility : public Accessibility {
public:
    bool isProcessTrusted() override {
        std::lock_guard lock(mutex_);
        return trusted_;
    }
    bool promptForTrust() override {
        std::lock_guard lock(mutex_);
        ++promptCount_;
        // Each call is counted, even when trust is already granted; without setTrustOnPrompt(true)
        // the answer is just the current trust, so a process made untrusted stays untrusted.
        if (trustOnPrompt_) trusted_ = true;
        return trusted_;
    }
    // This calls isProcessTrusted, which takes the lock, so it must not lock first: std::mutex is
    // not recursive.
    std::string untrustedReason() override { return isProcessTrusted() ? std::string() : "untrusted (test)"; }
    std::optional<std::string> focusedWindowTitle(std::int64_t pid) override {
        std::lock_guard lock(mutex_);
        if (!trusted_) return std::nullopt;
        auto it = titles_.find(pid);
        // An untrusted process gets no title at all, and a stored empty title also reads as no
        // title.
        if (it == titles_.end() || it->second.empty()) return std::nullopt;
        return it->second;
    }

    void setTrusted(bool trusted) {
        std::lock_guard lock(mutex_);
        trusted_ = trusted;
    }
    // When true, the next prompt grants trust (the user said yes at once).
    void setTrustOnPrompt(bool grant) {
        std::lock_guard lock(mutex_);
        trustOnPrompt_ = grant;
    }
    void setTitle(std::int64_t pid, std::optional<std::string> title) {
        std::lock_guard lock(mutex_);
        if (title)
            titles_[pid] = *title;
        else
            titles_.erase(pid);
    }
    int promptCount() const {
        std::lock_guard lock(mutex_);
        return promptCount_;
    }

private:
    mutable std::mutex mutex_;
    bool trusted_ = true;
    bool trustOnPrompt_ = false;
    int promptCount_ = 0;
    std::unordered_map<std::int64_t, std::string> titles_;
};

}  // namespace brisko::platform
