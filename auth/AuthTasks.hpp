// How the identity client runs its work. Each public operation is one coroutine; its completion form
// starts that coroutine and hands the outcome to the completion, on the main queue or, where the
// operation says so, in the task. An operation's steps run on a queue of their own on the shared pool,
// never on the caller's.
#pragma once

#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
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

inline platform::Error currentError() {
    return platform::errorFromException(std::current_exception());
}

inline void throwIfError(const platform::OptionalError& error) {
    if (error) throw platform::ErrorException(*error);
}

// A result with an error of its own: a refusal that an operation's completion form hands over otherwise
// than the failures that end its task (with the result that caused it, or on another queue).
template <class T> struct ResultWithError {
    T result;
    platform::OptionalError error;
};

// The task form of an operation that ends so: the result, or its error thrown.
template <class T> platform::Task<T> resultOrError(platform::Task<ResultWithError<T>> task) {
    auto outcome = co_await std::move(task);
    throwIfError(outcome.error);
    co_return std::move(outcome.result);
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

// Where a completion form's completion runs.
enum class CompletionQueue {
    main,  // posted to the main queue
    task,  // called in the task, on its thread, as soon as the operation ends
};

// Awaits the operation and hands its value, or the error it failed with, to the completion (when there
// is one) on the given queue. An operation with a value gives it as the completion's first argument (a
// default one beside an error); one without gives the error alone.
template <class T, class... Args>
platform::Task<void> completing(platform::Task<T> operation, std::function<void(Args...)> completion,
                                CompletionQueue queue) {
    static_assert(sizeof...(Args) == (std::is_void_v<T> ? 1 : 2),
                  "a completion takes the operation's value, when it has one, and an error");
    using Value =
        std::conditional_t<std::is_void_v<T>, bool, std::remove_cvref_t<std::tuple_element_t<0, std::tuple<Args...>>>>;
    std::optional<Value> value;
    platform::OptionalError error;
    try {
        if constexpr (std::is_void_v<T>) {
            co_await std::move(operation);
        } else {
            value.emplace(co_await std::move(operation));
        }
    } catch (...) {
        error = currentError();
    }
    if (!completion) co_return;
    auto call = [completion = std::move(completion), value = std::move(value), error = std::move(error)]() mutable {
        if constexpr (std::is_void_v<T>) {
            (void)value;  // an operation without a value leaves it empty
            completion(std::move(error));
        } else {
            completion(value ? std::move(*value) : Value{}, std::move(error));
        }
    };
    if (queue == CompletionQueue::main) {
        mainAsync(std::move(call));
    } else {
        call();
    }
}

// Starts an operation for its completion form. The task starts on the identity client's work queue,
// after the work queued there before, so that operations called one after the other start (and take
// their places in a user's line) in that order; its outcome goes to the completion on the main queue.
template <class T, class... Args>
void startOperation(platform::Task<T> operation, std::function<void(Args...)> completion, std::string what) {
    platform::spawnDetached(authGlobalWorkQueue(),
                            completing(std::move(operation), std::move(completion), CompletionQueue::main),
                            std::move(what));
}

}  // namespace brisko::auth
