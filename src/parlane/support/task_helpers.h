// Started tasks and their handles, cancellable sleeps, time-outs, owned handles and
// fire-and-forget tasks that log their failure.
#pragma once

#include "parlane/support/cancel_token.h"
#include "parlane/support/continuation.h"
#include "parlane/support/parlane_error.h"

#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <type_traits>
#include <vector>

namespace parlane {

/// Handle of a started task (see spawn()). Copies share the task. Dropping every
/// handle does not stop the task; use cancel() or keep an AnyTaskCancellable.
template <typename T> class TaskHandle {
public:
    struct State {
        std::mutex mutex;
        bool done = false;
        detail::ResultSlot<T> result;
        std::vector<Continuation<void>> waiters;
        CancelToken token;
    };

    TaskHandle() = default;
    explicit TaskHandle(std::shared_ptr<State> state)
        : m_state(std::move(state))
    {
    }

    /// Asks the task to stop: its token is cancelled and suspended waits wake.
    void cancel() const
    {
        if (m_state)
            m_state->token.cancel();
    }
    bool isCancelled() const { return m_state && m_state->token.isCancelled(); }
    CancelToken token() const { return m_state ? m_state->token : CancelToken(); }
    bool isValid() const { return static_cast<bool>(m_state); }
    bool isFinished() const
    {
        if (!m_state)
            return true;
        std::lock_guard lock(m_state->mutex);
        return m_state->done;
    }

    /// Waits for the task and returns its value or rethrows its failure. When
    /// `waiterToken` is cancelled meanwhile, the task is cancelled too.
    QCoro::Task<T> value(CancelToken waiterToken = {}) const
    {
        auto state = m_state;
        CancelRegistration link = waiterToken.onCancel([state] { state->token.cancel(); });
        auto done = finished(state);
        co_await done;
        std::lock_guard lock(state->mutex);
        if (state->result.error)
            std::rethrow_exception(state->result.error);
        if constexpr (!std::is_void_v<T>) {
            // Each waiter gets its own copy: co_return of the stored lvalue would take QCoro's
            // forwarding return_value, which moves out of it and leaves later waiters an empty value.
            T copy = *state->result.value;
            co_return copy;
        }
    }

    /// Waits for the task to end, ignoring its outcome.
    QCoro::Task<void> join() const
    {
        auto done = finished(m_state);
        co_await done;
    }

    /// Records the outcome and wakes every waiter (used by spawn()).
    static void finish(const std::shared_ptr<State>& state, detail::ResultSlot<T> result)
    {
        std::vector<Continuation<void>> waiters;
        {
            std::lock_guard lock(state->mutex);
            state->result = std::move(result);
            state->done = true;
            waiters.swap(state->waiters);
        }
        for (const auto& waiter : waiters)
            waiter.resume();
    }

    bool operator==(const TaskHandle& other) const { return m_state == other.m_state; }

private:
    static auto finished(std::shared_ptr<State> state)
    {
        return withContinuation<void>([state](Continuation<void> c) {
            std::lock_guard lock(state->mutex);
            if (state->done)
                c.resume();
            else
                state->waiters.push_back(c);
        });
    }

    std::shared_ptr<State> m_state;
};

namespace detail {
template <typename F> using SpawnResult = typename std::invoke_result_t<F&, CancelToken>::value_type;

template <typename T, typename F>
QCoro::Task<void> runSpawned(F body, std::shared_ptr<typename TaskHandle<T>::State> state)
{
    ResultSlot<T> result;
    try {
        if constexpr (std::is_void_v<T>) {
            auto run = body(state->token);
            co_await run;
            result.value.emplace();
        } else {
            auto run = body(state->token);
            result.value.emplace(co_await run);
        }
    } catch (...) {
        result.error = std::current_exception();
    }
    TaskHandle<T>::finish(state, std::move(result));
}
} // namespace detail

/// Starts `body(token)` (a callable returning QCoro::Task<T>) as a new task on
/// `executor`'s loop: it begins on a later loop iteration, never inline. `token`
/// is the task's own cancellation token (pass `parent.child()` to inherit a
/// caller's cancellation). The body is kept alive until the task ends; it runs even
/// when the token is cancelled before it starts (it checks the token itself).
template <typename F>
TaskHandle<detail::SpawnResult<F>> spawn(
    F body, CancelToken token = CancelToken::create(), Executor executor = Executor::current())
{
    using T = detail::SpawnResult<F>;
    auto state = std::make_shared<typename TaskHandle<T>::State>();
    state->token = token.canBeCancelled() ? std::move(token) : CancelToken::create();
    executor.post([body = std::move(body), state]() mutable {
        // The coroutine owns its frame; the discarded QCoro task runs to completion.
        detail::runSpawned<T>(std::move(body), state);
    });
    return TaskHandle<T>(state);
}

/// An owned task: cancels it when the last copy of the handle is released, or on
/// cancel(). Copies are the same handle (equal, same hash), so sets keep one entry.
class AnyTaskCancellable {
public:
    AnyTaskCancellable() = default;
    explicit AnyTaskCancellable(std::function<void()> cancel);
    template <typename T>
    explicit AnyTaskCancellable(const TaskHandle<T>& task)
        : AnyTaskCancellable([token = task.token()] { token.cancel(); })
    {
    }

    void cancel() const;
    bool operator==(const AnyTaskCancellable& other) const { return m_inner == other.m_inner; }
    std::size_t hash() const { return std::hash<const void*>()(m_inner.get()); }

private:
    struct Inner;
    std::shared_ptr<Inner> m_inner;
};

/// Suspends for `seconds` (truncated to whole nanoseconds, waited in whole
/// milliseconds rounded up) on the calling thread's loop. Throws CancellationError
/// at once when `token` is or becomes cancelled.
QCoro::Task<void> taskSleep(double seconds, CancelToken token = {});

/// A sleep function taking seconds; tests pass a manual clock's sleep instead of taskSleep.
using SleepFunction = std::function<QCoro::Task<void>(double seconds, CancelToken token)>;

/// Runs `body(childToken)` and returns its value, or throws
/// ParlaneError(timedOut, label + " timed out") when it takes longer than `timeout`
/// (the body's token is then cancelled). Cancelling `token` cancels the body and
/// throws CancellationError at once.
template <typename F>
QCoro::Task<detail::SpawnResult<F>> withTimeout(
    std::chrono::milliseconds timeout, F body, CancelToken token = {}, std::string label = "Operation")
{
    using T = detail::SpawnResult<F>;
    token.checkCancellation();
    CancelToken child = token.child();
    auto task = spawn(std::move(body), child);
    CancelRegistration link;
    co_return co_await withContinuation<T>([&](Continuation<T> c) {
        Executor::current().postAfter(timeout, [c, child, label] {
            if (c.resumeThrowing(
                    std::make_exception_ptr(ParlaneError(ParlaneErrorType::timedOut, label + " timed out"))))
                child.cancel();
        });
        link = token.onCancel([c, child] {
            c.resumeThrowing(std::make_exception_ptr(CancellationError()));
            child.cancel();
        });
        [](TaskHandle<T> task, Continuation<T> c) -> QCoro::Task<void> {
            try {
                if constexpr (std::is_void_v<T>) {
                    auto value = task.value();
                    co_await value;
                    c.resume();
                } else {
                    auto value = task.value();
                    c.resume(co_await value);
                }
            } catch (...) {
                c.resumeThrowing(std::current_exception());
            }
        }(task, c);
    });
}

using TaskOperation = std::function<QCoro::Task<void>(CancelToken token)>;

/// Starts `operation` as a task inheriting `parent`'s cancellation; a failure is
/// logged at error level as "Task error: " + the error, attributed to the caller.
/// The returned task never fails.
TaskHandle<void> discarding(TaskOperation operation, CancelToken parent = {},
    std::source_location origin = std::source_location::current());

/// The same as discarding() with a task of its own, not linked to any caller.
TaskHandle<void> detachedDiscarding(
    TaskOperation operation, std::source_location origin = std::source_location::current());

} // namespace parlane

template <> struct std::hash<parlane::AnyTaskCancellable> {
    std::size_t operator()(const parlane::AnyTaskCancellable& handle) const { return handle.hash(); }
};
