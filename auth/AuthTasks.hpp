// How the identity client runs its work. Each public operation is one coroutine; its completion form
// starts that coroutine from the client's work queue and hands the outcome to the completion on the
// main queue. An operation's steps run on a queue of their own on the shared pool, never on the caller's.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "auth/backend/AuthGlobalWorkQueue.hpp"
#include "platform/base/Async.hpp"
#include "platform/base/Dispatch.hpp"
#include "platform/base/Error.hpp"

namespace brisko::auth {

inline constexpr std::string_view kTaskQueueLabel = "com.ezevar.zudiridi.auth.task";

// Starts a task on a queue of its own on the shared pool; it is bound to no serial queue.
inline void startTask(platform::Task<void> task, std::string what) {
    platform::spawnDetached(platform::DispatchQueue::make(std::string(kTaskQueueLabel)), std::move(task),
                            std::move(what));
}

inline void mainAsync(platform::DispatchQueue::Work work) {
    platform::DispatchQueue::main()->async(std::move(work));
}

// Calls the completion, when there is one, on the main queue.
template <class T>
void completeOnMain(const std::function<void(T, platform::OptionalError)>& completion, T value,
                    platform::OptionalError error) {
    if (!completion) return;
    mainAsync([completion, value = std::move(value), error = std::move(error)]() mutable {
        completion(std::move(value), std::move(error));
    });
}
inline void completeOnMain(const std::function<void(platform::OptionalError)>& completion,
                           platform::OptionalError error) {
    if (!completion) return;
    mainAsync([completion, error = std::move(error)]() mutable { completion(std::move(error)); });
}

inline platform::Error currentError() {
    return platform::errorFromException(std::current_exception());
}

inline void throwIfError(const platform::OptionalError& error) {
    if (error) throw platform::ErrorException(*error);
}

// A task that fails with the error when it is awaited: a refusal reported as the operation's outcome.
template <class T = void> platform::Task<T> failedTask(platform::Error error) {
    return platform::withContinuation<T>(
        [error = std::move(error)](platform::Continuation<T> c) mutable { c.resumeThrowing(error); });
}

// Runs the task on a queue of its own and hands its outcome back to the awaiting coroutine on that
// coroutine's queue: the main queue, say, never runs a request's steps or a keychain write.
template <class T> platform::Task<T> awayFromCaller(platform::Task<T> task) {
    platform::Actor runner{std::string(kTaskQueueLabel)};
    co_return co_await runner.isolated([&task] { return std::move(task); });
}

// Runs `f` on the identity client's work queue (at once when already there, else after the work queued
// there before) and gives back its result; what it throws is thrown to the awaiting coroutine.
template <class F> auto onWorkQueue(F f) -> platform::Task<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    const auto& queue = authGlobalWorkQueue();
    if (queue->isCurrent()) co_return f();
    // The outcome crosses as a value; the exception is made again on the awaiting side.
    using Outcome = std::pair<std::optional<std::conditional_t<std::is_void_v<R>, bool, R>>, platform::OptionalError>;
    auto outcome = co_await platform::withContinuation<Outcome>([&f, &queue](platform::Continuation<Outcome> c) {
        queue->async([&f, c]() mutable {
            Outcome o;
            try {
                if constexpr (std::is_void_v<R>) {
                    f();
                    o.first.emplace(true);
                } else {
                    o.first.emplace(f());
                }
            } catch (...) {
                o.second = currentError();
            }
            c.resume(std::move(o));
        });
    });
    throwIfError(outcome.second);
    if constexpr (!std::is_void_v<R>) co_return std::move(*outcome.first);
}

// Starts an operation for its completion form. The task starts on the identity client's work queue,
// after the work queued there before, so that operations called one after the other start (and take
// their places in a user's line) in that order; its value or error goes to the completion, when there
// is one, on the main queue.
template <class T, class R>
void startOperation(platform::Task<T> operation, std::function<void(R, platform::OptionalError)> completion,
                    std::string what) {
    auto run = [](platform::Task<T> operation,
                  std::function<void(R, platform::OptionalError)> completion) -> platform::Task<void> {
        std::optional<R> value;
        platform::OptionalError error;
        try {
            value.emplace(co_await std::move(operation));
        } catch (...) {
            error = currentError();
        }
        completeOnMain(completion, value ? std::move(*value) : R{}, std::move(error));
    };
    platform::spawnDetached(authGlobalWorkQueue(), run(std::move(operation), std::move(completion)), std::move(what));
}
inline void startOperation(platform::Task<void> operation, std::function<void(platform::OptionalError)> completion,
                           std::string what) {
    auto run = [](platform::Task<void> operation,
                  std::function<void(platform::OptionalError)> completion) -> platform::Task<void> {
        platform::OptionalError error;
        try {
            co_await std::move(operation);
        } catch (...) {
            error = currentError();
        }
        completeOnMain(completion, std::move(error));
    };
    platform::spawnDetached(authGlobalWorkQueue(), run(std::move(operation), std::move(completion)), std::move(what));
}

}  // namespace brisko::auth
