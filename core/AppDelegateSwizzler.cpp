// The interceptor registry, its switches and log lines, and event delivery to interceptors.
#include "core/AppDelegateSwizzler.hpp"

#include <atomic>
#include <cstdint>

#include "core/AppEnvironmentUtil.hpp"
#include "core/Library.hpp"
#include "core/NumberValue.hpp"
#include "core/UtilitiesLogger.hpp"
#include "platform/base/Text.hpp"
#include "platform/storage/Bundle.hpp"

namespace brisko::core {
namespace {

// Messages go out under this category, with their code written through this format: given
// printf-style padding, code 1004 becomes "I-SWZ001004".
constexpr std::string_view kCategory = "[EzevarUtilities/AppDelegateSwizzler]";
constexpr std::string_view kCodeFormat = "I-SWZ%06ld";
// Every interceptor identifier starts with this prefix, and registration refuses an identifier no
// longer than it.
constexpr std::string_view kInterceptorPrefix = "EUL_";
constexpr std::string_view kCoreClassName = "ZIRCore";

constexpr long kNilInterceptorCode = 1000;
constexpr long kCannotCreateIDCode = 1002;
constexpr long kEmptyIDCode = 1003;
constexpr long kNotRegisteredCode = 1004;
constexpr long kProxyCreatedCode = 1008;
constexpr long kInterceptorGoneCode = 1010;
constexpr long kProxyDisabledCode = 1011;

constexpr std::string_view kNilInterceptorMessage = "AppDelegateProxy cannot add nil interceptor.";
constexpr std::string_view kCannotCreateIDMessage = "AppDelegateProxy cannot create Interceptor ID.";
constexpr std::string_view kEmptyIDMessage = "AppDelegateProxy cannot unregister empty interceptor ID.";
constexpr std::string_view kNotRegisteredMessage =
    "AppDelegateProxy cannot unregister interceptor that was not registered. Interceptor ID %@";
constexpr std::string_view kProxyCreatedMessage =
    "Successfully created App Delegate Proxy automatically. To disable the proxy, set the flag %@ to NO "
    "(Boolean) in "
    "the Info.plist";
constexpr std::string_view kInterceptorGoneMessage =
    "AppDelegateProxy cannot find interceptor with ID %@. Removing the interceptor.";
constexpr std::string_view kProxyDisabledMessage = "App Delegate Proxy is disabled. %@";
constexpr std::string_view kAlternativeHint =
    "To log deep link campaigns manually, call the methods in ZIRAnalytics+AppDelegate.h.";

// Each message in this file goes through here, so all share the category and code format above.
void logSwizzler(long level, long code, std::string_view message,
                 std::initializer_list<platform::FormatArg> args = {}) {
    UtilitiesLogger::logCoded(level, kCategory, kCodeFormat, code, message, args);
}

// Set by the first successful proxyOriginalDelegate and cleared only by
// resetProxyOriginalDelegateOnceToken; applicationOpenURLs delivers nothing while it is false.
std::atomic<bool> gProxying{false};

// A missing key, or a value that is not a number, yields no Boolean and counts as on; only a
// stored false turns the switch off.
bool switchIsOn(std::string_view key) {
    return booleanOfNumber(platform::Bundle::main()->objectForInfoDictionaryKey(key)).value_or(true);
}

}  // namespace

// Allocated once and never deleted, so the registry stays usable while other statics are torn down
// at exit.
AppDelegateSwizzler::Interceptors& AppDelegateSwizzler::interceptors() {
    static auto* kInterceptors = new Interceptors();
    return *kInterceptors;
}

// Either switch set to false in the information property list disables the proxy.
bool AppDelegateSwizzler::isAppDelegateProxyEnabled() {
    return switchIsOn(kAppDelegateProxyEnabledCoreKey) && switchIsOn(kAppDelegateProxyEnabledUtilitiesKey);
}

std::optional<std::string>
AppDelegateSwizzler::registerAppDelegateInterceptor(const std::shared_ptr<ApplicationDelegate>& interceptor) {
    if (!interceptor) {
        logSwizzler(kLoggerLevelError, kNilInterceptorCode, kNilInterceptorMessage);
        return std::nullopt;
    }
    // The key comes from the object's address, so an interceptor at 0x1f00 gets "EUL_0x1f00", and
    // registering it again overwrites the same entry.
    const std::string interceptorID =
        std::string(kInterceptorPrefix) +
        platform::format("0x%lx", {static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(interceptor.get()))});
    if (interceptorID.size() <= kInterceptorPrefix.size()) {
        logSwizzler(kLoggerLevelError, kCannotCreateIDCode, kCannotCreateIDMessage);
        return std::nullopt;
    }
    // Entries hold weak references, so registering does not keep an interceptor alive.
    interceptors().setObject(interceptor, interceptorID);
    return interceptorID;
}

void AppDelegateSwizzler::unregisterAppDelegateInterceptorWithID(std::string_view interceptorID) {
    if (interceptorID.empty()) {
        logSwizzler(kLoggerLevelError, kEmptyIDCode, kEmptyIDMessage);
        return;
    }
    const std::string key(interceptorID);
    auto entry = interceptors().objectForKey(key);
    // An entry whose interceptor was released counts as unregistered and is left for
    // notifyInterceptors to drop.
    if (!entry || entry->expired()) {
        logSwizzler(kLoggerLevelError, kNotRegisteredCode, kNotRegisteredMessage, {key});
        return;
    }
    interceptors().removeObjectForKey(key);
}

void AppDelegateSwizzler::clearInterceptors() {
    interceptors().removeAllObjects();
}

void AppDelegateSwizzler::proxyOriginalDelegate() {
    // App extensions return silently, with no log line.
    if (AppEnvironmentUtil::isAppExtension()) return;
    if (!isAppDelegateProxyEnabled()) {
        logSwizzler(kLoggerLevelNotice, kProxyDisabledCode, kProxyDisabledMessage,
                    {correctAlternativeWhenAppDelegateProxyNotCreated()});
        return;
    }
    // The compare-exchange lets only one caller move the flag from false to true, so the success
    // line is logged once per reset even under concurrent calls.
    bool expected = false;
    if (gProxying.compare_exchange_strong(expected, true)) {
        logSwizzler(kLoggerLevelDebug, kProxyCreatedCode, kProxyCreatedMessage, {correctAppDelegateProxyKey()});
    }
}

void AppDelegateSwizzler::proxyOriginalDelegateIncludingAPNSMethods() {
    proxyOriginalDelegate();
}

// After this, the next proxyOriginalDelegate starts proxying and logs success again.
void AppDelegateSwizzler::resetProxyOriginalDelegateOnceToken() {
    gProxying = false;
}

bool AppDelegateSwizzler::isProxying() {
    return gProxying.load();
}

void AppDelegateSwizzler::notifyInterceptors(const std::function<void(ApplicationDelegate&)>& callback) {
    if (!callback) return;
    // Released interceptors are found only while delivering, then logged and removed from the
    // registry.
    for (const auto& [interceptorID, weak] : interceptors().dictionary()) {
        auto interceptor = weak.lock();
        if (!interceptor) {
            logSwizzler(kLoggerLevelWarning, kInterceptorGoneCode, kInterceptorGoneMessage, {interceptorID});
            interceptors().removeObjectForKey(interceptorID);
            continue;
        }
        callback(*interceptor);
    }
}

// Every live interceptor is asked, even after one has handled the URLs; the result is true if any
// returned true, and an interceptor returning nothing counts as false.
bool AppDelegateSwizzler::applicationOpenURLs(const std::vector<std::string>& urls) {
    if (!isProxying()) return false;
    bool handled = false;
    notifyInterceptors([&](ApplicationDelegate& interceptor) {
        if (interceptor.applicationOpenURLs(urls).value_or(false)) handled = true;
    });
    return handled;
}

// The messages name the core key when the ZIRCore class is registered, else the utilities key.
std::string AppDelegateSwizzler::correctAppDelegateProxyKey() {
    return std::string(LibraryClassRegistry::classNamed(kCoreClassName) ? kAppDelegateProxyEnabledCoreKey
                                                                        : kAppDelegateProxyEnabledUtilitiesKey);
}

// Without ZIRCore the disabled message gets an empty hint.
std::string AppDelegateSwizzler::correctAlternativeWhenAppDelegateProxyNotCreated() {
    return LibraryClassRegistry::classNamed(kCoreClassName) ? std::string(kAlternativeHint) : std::string();
}

}  // namespace brisko::core
