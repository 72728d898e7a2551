// The logging back end: level gate and line format on the caller's thread, writing on the client queue.
#include "core/UtilitiesLogger.hpp"

#include <atomic>
#include <map>
#include <mutex>

#include "core/AppEnvironmentUtil.hpp"
#include "platform/base/Dispatch.hpp"
#include "platform/base/Log.hpp"

namespace brisko::core {
namespace {

constexpr std::string_view kInvalidLevelCode = "I-COR000023";
constexpr std::string_view kInvalidLevelMessage = "Invalid logger level, %ld";
// Fields in order are version, category, code and message, for example "1.2 -
// [EULLogger][I-COR000023] Invalid logger level, 9".
constexpr std::string_view kLineFormat = "%@ - %@[%@] %@";

// One writer per (subsystem, category): the stand-in for a unified-log handle.
struct LogHandle {
    std::string subsystem;
    std::string category;
    // Levels 3 to 7 are cast straight to the platform level, so this relies on matching numbering.
    // Any other level is written as error.
    void write(long level, const std::string& line) const {
        const auto logLevel = (level >= kLoggerLevelError && level <= kLoggerLevelDebug)
                                  ? static_cast<platform::LogLevel>(level)
                                  : platform::LogLevel::error;
        platform::log(logLevel, subsystem, line);
    }
};

struct State {
    // Atomic, so the gate can be read from any thread without taking the version mutex.
    std::atomic<long> maximumLevel{UtilitiesLogger::kDefaultMaximumLevel};
    std::atomic<bool> debugMode{false};
    // Guards only the version string. Writers copy it out under the lock before formatting, so the
    // lock is never held while formatting.
    std::mutex versionMutex;
    std::string version;
    std::shared_ptr<platform::DispatchQueue> clientQueue;
    // Touched only on the client queue.
    std::map<std::string, std::map<std::string, std::shared_ptr<LogHandle>>> handles;
};

// Never destroyed: lines queued just before exit are still written on the client queue while the
// process tears down its statics.
State& state() {
    static State& s = *new State;
    return s;
}

std::once_flag gSetUpOnce;

void setUp() {
    auto& s = state();
    s.maximumLevel = UtilitiesLogger::kDefaultMaximumLevel;
    // The queue is created only when absent, while the level is always put back to the default.
    if (!s.clientQueue) s.clientQueue = platform::DispatchQueue::make(std::string(kLoggingClientQueueLabel));
}

bool passesGate(long level, bool force) {
    // A forced line skips both debug mode and the level test, as the invalid-level error in
    // setLevel does.
    return force || UtilitiesLogger::isDebugMode() || level <= state().maximumLevel.load();
}

void write(long level, std::string_view subsystem, std::string_view category, std::string_view code,
           std::string_view message) {
    auto& s = state();
    std::string version;
    {
        std::lock_guard lock(s.versionMutex);
        version = s.version;
    }
    std::string line = platform::format(kLineFormat, {version, category, code, message});
    // Formatting and the level test happen on the caller's thread, so a later setVersion does not
    // alter lines already queued. The block owns copies of subsystem and category because the
    // views may not outlive this call.
    s.clientQueue->async(
        [level, subsystem = std::string(subsystem), category = std::string(category), line = std::move(line)] {
            // handles is touched only on the serial client queue and needs no lock. A writer is
            // made lazily the first time a (subsystem, category) pair is seen.
            auto& handles = state().handles[subsystem];
            auto& handle = handles[category];
            if (!handle) handle = std::make_shared<LogHandle>(LogHandle{subsystem, category});
            handle->write(level, line);
        });
}

}  // namespace

void UtilitiesLogger::ensureInitialized() {
    // call_once runs setUp exactly once, even when several threads make their first call at the
    // same time.
    std::call_once(gSetUpOnce, setUp);
}

void UtilitiesLogger::setLevel(long level) {
    ensureInitialized();
    // An out-of-range level is reported with a forced error line and leaves the current level
    // unchanged.
    if (level < kLoggerLevelError || level > kLoggerLevelDebug) {
        logBasic(kLoggerLevelError, kUtilitiesLoggerSubsystem, kUtilitiesLoggerCategory, true, kInvalidLevelCode,
                 kInvalidLevelMessage, {level});
        return;
    }
    // An app-store build cannot be made more verbose than warning this way.
    if (level <= kLoggerLevelWarning || !AppEnvironmentUtil::isFromAppStore()) state().maximumLevel = level;
}

long UtilitiesLogger::getLevel() {
    ensureInitialized();
    return state().maximumLevel.load();
}

bool UtilitiesLogger::isLoggableLevel(long level) {
    ensureInitialized();
    // Matches the gate in write except for the force flag, which callers here cannot pass.
    return isDebugMode() || level <= state().maximumLevel.load();
}

void UtilitiesLogger::forceDebugUnlessAppStore() {
    ensureInitialized();
    // In an app-store build neither debug mode nor the level changes.
    if (AppEnvironmentUtil::isFromAppStore()) return;
    state().debugMode = true;
    // Also raising the level makes getLevel report 7 while debug mode is on.
    state().maximumLevel = kLoggerLevelDebug;
}

bool UtilitiesLogger::isDebugMode() {
    // Reads the state directly without running the set-up first.
    return state().debugMode.load();
}

void UtilitiesLogger::setVersion(std::string version) {
    std::lock_guard lock(state().versionMutex);
    state().version = std::move(version);
}

void UtilitiesLogger::logBasic(long level, std::string_view subsystem, std::string_view category, bool force,
                               std::string_view code, std::string_view message) {
    ensureInitialized();
    if (!passesGate(level, force)) return;
    write(level, subsystem, category, code, message);
}

void UtilitiesLogger::logBasic(long level, std::string_view subsystem, std::string_view category, bool force,
                               std::string_view code, std::string_view format,
                               std::initializer_list<platform::FormatArg> args) {
    ensureInitialized();
    if (!passesGate(level, force)) return;
    write(level, subsystem, category, code, platform::format(format, args));
}

void UtilitiesLogger::waitUntilWritten() {
    ensureInitialized();
    // On the serial client queue itself a sync would wait for its own block and deadlock, so it
    // returns at once.
    if (state().clientQueue->isCurrent()) return;
    // An empty sync block returns only after every block queued before it has run.
    state().clientQueue->sync([] {});
}

void UtilitiesLogger::resetForTesting() {
    ensureInitialized();
    // Lets queued lines finish before the state is reset. Writers are kept, so
    // handleCountForTesting keeps counting across resets.
    waitUntilWritten();
    auto& s = state();
    s.maximumLevel = kDefaultMaximumLevel;
    s.debugMode = false;
    setVersion({});
}

std::size_t UtilitiesLogger::handleCountForTesting() {
    waitUntilWritten();
    // Counted on the client queue, the only place handles is touched.
    return state().clientQueue->syncResult([] {
        std::size_t count = 0;
        for (const auto& [subsystem, categories] : state().handles) count += categories.size();
        return count;
    });
}

}  // namespace brisko::core
