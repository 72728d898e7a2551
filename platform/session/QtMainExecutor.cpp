// Posts work onto Qt's main thread through the application object's event queue.
#include "platform/session/QtMainExecutor.hpp"

#include <algorithm>
#include <limits>
#include <memory>

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QTimer>

#include "platform/base/Error.hpp"

namespace brisko::platform {

void QtMainExecutor::post(UniqueFunction<void()> work) {
    auto* app = QCoreApplication::instance();
    if (!app) fatal("QtMainExecutor used without a QCoreApplication");
    // Qt copies the functor it queues; the work is move-only, so it travels behind a shared pointer.
    auto shared = std::make_shared<UniqueFunction<void()>>(std::move(work));
    QMetaObject::invokeMethod(
        app, [shared] { (*shared)(); }, Qt::QueuedConnection);
}

UniqueFunction<void()> QtMainExecutor::startTimer(std::chrono::steady_clock::time_point deadline,
                                                  UniqueFunction<void()> fire) {
    auto* app = QCoreApplication::instance();
    if (!app) fatal("QtMainExecutor used without a QCoreApplication");
    using std::chrono::milliseconds;
    const auto wait = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    auto* timer = new QTimer(app);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // Qt copies the functor it connects; the fire is move-only, so it travels behind a shared pointer.
    auto shared = std::make_shared<UniqueFunction<void()>>(std::move(fire));
    QObject::connect(timer, &QTimer::timeout, timer, [timer, shared] {
        timer->deleteLater();
        (*shared)();
    });
    timer->start(static_cast<int>(std::clamp<milliseconds::rep>(wait.count(), 0, std::numeric_limits<int>::max())));
    return [guard = QPointer<QTimer>(timer)] {
        if (!guard) return;
        guard->stop();
        guard->deleteLater();
    };
}

asio::execution_context& QtMainExecutor::query(asio::execution::context_t) const noexcept {
    // Asio keeps per-context services (timers) here. Never destroyed: a timer service's thread may
    // still run while static objects are torn down at exit.
    static auto* context = new asio::execution_context;
    return *context;
}

}  // namespace brisko::platform
