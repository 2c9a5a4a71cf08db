// Continuations resumed exactly once, and the executors that coroutines resume on.
#pragma once

#include "parlane/support/cancel_token.h"

#include <QObject>

#include <chrono>
#include <coroutine>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

namespace parlane {

/// The event loop of one thread. Work posted to it runs later on that thread, never
/// inline. Only threads that run a Qt event loop can be executors.
class Executor {
public:
    /// The calling thread's loop: the application object on the main thread, the thread's own
    /// loop while one runs there, and the main loop for threads without a running loop
    /// (serial queues, media and capture threads), where posted work would never run.
    static Executor current();
    /// The main thread's loop.
    static Executor main();

    /// Queues `work` on this executor's thread; `work` must not throw. Work is dropped once the
    /// application object is being destroyed, and (with an error logged) before it exists.
    void post(std::function<void()> work) const;
    /// Runs `work` on this executor's thread once `delay` has passed (a precise single-shot
    /// timer started on that thread); callable from any thread.
    void postAfter(std::chrono::milliseconds delay, std::function<void()> work) const;
    bool isCurrent() const;
    /// A QObject living on the executor's thread, usable as a timer or slot context.
    QObject* context() const { return m_context; }

private:
    explicit Executor(QObject* context)
        : m_context(context)
    {
    }
    QObject* m_context;
};

namespace detail {
template <typename T> using ValueOf = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <typename T> struct ResultSlot {
    std::optional<ValueOf<T>> value;
    std::exception_ptr error;

    T take()
    {
        if (error)
            std::rethrow_exception(error);
        if constexpr (!std::is_void_v<T>)
            return std::move(*value);
    }
};

template <typename T> struct ContinuationCore {
    std::mutex mutex;
    bool done = false;
    std::coroutine_handle<> handle;
    Executor executor;
    ResultSlot<T>* slot;

    ContinuationCore(std::coroutine_handle<> h, Executor ex, ResultSlot<T>* s)
        : handle(h)
        , executor(ex)
        , slot(s)
    {
    }

    template <typename Fill> bool complete(Fill&& fill)
    {
        {
            std::lock_guard lock(mutex);
            if (done)
                return false;
            done = true;
            fill(*slot);
        }
        executor.post([h = handle] { h.resume(); });
        return true;
    }

    // A continuation dropped without being resumed still wakes its waiter, with a
    // cancellation, so no coroutine is left suspended forever.
    ~ContinuationCore()
    {
        complete([](ResultSlot<T>& s) { s.error = std::make_exception_ptr(CancellationError()); });
    }
};
} // namespace detail

/// The resume side of a suspended coroutine. Copies share one state; the first
/// resume wins and later ones return false. Resuming only schedules the waiter on
/// its executor, so it is safe from any thread and under any lock. When every copy
/// is dropped unresumed, the waiter fails with CancellationError.
template <typename T> class Continuation {
public:
    explicit Continuation(std::shared_ptr<detail::ContinuationCore<T>> core)
        : m_core(std::move(core))
    {
    }

    template <typename U = T>
    requires(!std::is_void_v<U>) bool resume(U value) const
    {
        return m_core->complete([&](detail::ResultSlot<T>& s) { s.value.emplace(std::move(value)); });
    }

    template <typename U = T>
    requires std::is_void_v<U>
    bool resume() const
    {
        return m_core->complete([](detail::ResultSlot<T>& s) { s.value.emplace(); });
    }

    bool resumeThrowing(std::exception_ptr error) const
    {
        return m_core->complete([&](detail::ResultSlot<T>& s) { s.error = std::move(error); });
    }

    bool isResumed() const
    {
        std::lock_guard lock(m_core->mutex);
        return m_core->done;
    }

    bool operator==(const Continuation& other) const { return m_core == other.m_core; }

private:
    std::shared_ptr<detail::ContinuationCore<T>> m_core;
};

namespace detail {
template <typename T, typename Start> struct ContinuationAwaiter {
    Start start;
    ResultSlot<T> slot;

    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> handle)
    {
        Continuation<T> continuation(
            std::make_shared<ContinuationCore<T>>(handle, Executor::current(), &slot));
        try {
            start(continuation);
        } catch (...) {
            continuation.resumeThrowing(std::current_exception());
        }
    }
    T await_resume() { return slot.take(); }
};
} // namespace detail

/// Suspends the calling coroutine and hands `start` a Continuation<T> to resume it
/// with later, from any thread:
///     int v = co_await withContinuation<int>([&](Continuation<int> c) { pending = c; });
/// `start` runs inline; an exception it throws fails the wait.
template <typename T, typename Start> auto withContinuation(Start start)
{
    return detail::ContinuationAwaiter<T, Start> { std::move(start), {} };
}

} // namespace parlane
