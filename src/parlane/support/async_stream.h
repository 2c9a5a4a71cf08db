// AsyncStream: an unbounded asynchronous sequence; subscribe(): consume one on behalf
// of a weakly held target; changes(): a stream of a QObject signal's emissions.
#pragma once

#include "parlane/support/cancel_token.h"
#include "parlane/support/continuation.h"
#include "parlane/support/task_helpers.h"

#include <QObject>
#include <qcoro/qcorotask.h>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>

namespace parlane {

/// An unbounded multi-producer, single-consumer stream. Copies share it. Producers
/// call yield/finish/fail from any thread; the consumer awaits next() on a thread
/// running a Qt loop. The termination handler runs once, when the stream finishes,
/// fails or is terminated by its consumer.
template <typename T> class AsyncStream {
public:
    AsyncStream()
        : m_state(std::make_shared<State>())
    {
    }

    void yield(T element)
    {
        std::optional<Continuation<std::optional<T>>> waiter;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->ended)
                return;
            if (m_state->waiter) {
                waiter.swap(m_state->waiter);
            } else {
                m_state->buffer.push_back(std::move(element));
                return;
            }
        }
        waiter->resume(std::optional<T>(std::move(element)));
    }

    void finish() { end(nullptr); }
    void fail(std::exception_ptr error) { end(std::move(error)); }
    /// Ends the stream from the consumer side: buffered elements are dropped.
    void terminate()
    {
        {
            std::lock_guard lock(m_state->mutex);
            m_state->buffer.clear();
        }
        end(nullptr);
    }

    void onTermination(std::function<void()> handler)
    {
        bool runNow = false;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->ended)
                runNow = true;
            else
                m_state->onTermination = std::move(handler);
        }
        if (runNow && handler)
            handler();
    }

    /// The next element, nothing at the end, the failure given to fail(), or
    /// CancellationError when `token` is cancelled while waiting.
    QCoro::Task<std::optional<T>> next(CancelToken token = {})
    {
        auto state = m_state;
        token.checkCancellation();
        CancelRegistration registration;
        co_return co_await withContinuation<std::optional<T>>([&](Continuation<std::optional<T>> c) {
            {
                std::lock_guard lock(state->mutex);
                if (!state->buffer.empty()) {
                    std::optional<T> element(std::move(state->buffer.front()));
                    state->buffer.pop_front();
                    c.resume(std::move(element));
                    return;
                }
                if (state->ended) {
                    if (state->error)
                        c.resumeThrowing(state->error);
                    else
                        c.resume(std::optional<T>());
                    return;
                }
                state->waiter = c;
            }
            registration = token.onCancel([state, c] {
                {
                    std::lock_guard lock(state->mutex);
                    if (state->waiter && *state->waiter == c)
                        state->waiter.reset();
                }
                c.resumeThrowing(std::make_exception_ptr(CancellationError()));
            });
        });
    }

private:
    struct State {
        std::mutex mutex;
        std::deque<T> buffer;
        bool ended = false;
        std::exception_ptr error;
        std::optional<Continuation<std::optional<T>>> waiter;
        std::function<void()> onTermination;
    };

    void end(std::exception_ptr error)
    {
        std::optional<Continuation<std::optional<T>>> waiter;
        std::function<void()> handler;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->ended)
                return;
            m_state->ended = true;
            m_state->error = error;
            waiter.swap(m_state->waiter);
            handler.swap(m_state->onTermination);
        }
        if (waiter) {
            if (error)
                waiter->resumeThrowing(error);
            else
                waiter->resume(std::optional<T>());
        }
        if (handler)
            handler();
    }

    std::shared_ptr<State> m_state;
};

/// Consumes `sequence` (anything with next(CancelToken) -> QCoro::Task<std::optional<E>>)
/// in a task on `executor`'s loop, calling `onElement(target, element, state)` one element
/// at a time while `target` is alive. `state` belongs to the subscription: each call may
/// change it and the next call sees the change. The target is held weakly between elements.
/// A failure other than cancellation calls `onFailure(target, error, state)` once when the
/// target is alive. The subscription ends with the sequence, its failure, the target's
/// destruction, or when the returned handle is cancelled or released.
template <typename Sequence, typename Target, typename Element, typename State>
AnyTaskCancellable subscribe(Sequence sequence, const std::shared_ptr<Target>& target, State state,
    std::function<QCoro::Task<void>(std::shared_ptr<Target>, Element, State&)> onElement,
    std::function<QCoro::Task<void>(std::shared_ptr<Target>, std::exception_ptr, State&)> onFailure = {},
    Executor executor = Executor::current())
{
    std::weak_ptr<Target> weak = target;
    auto task = spawn(
        [sequence, weak, state = std::move(state), onElement, onFailure](
            CancelToken token) mutable -> QCoro::Task<void> {
            for (;;) {
                std::optional<Element> element;
                std::exception_ptr failure;
                try {
                    auto pending = sequence.next(token);
                    element = co_await pending;
                } catch (...) {
                    failure = std::current_exception();
                }
                if (failure) {
                    bool cancelled = token.isCancelled();
                    try {
                        std::rethrow_exception(failure);
                    } catch (const CancellationError&) {
                        cancelled = true;
                    } catch (...) {
                    }
                    auto alive = weak.lock();
                    if (!cancelled && alive && onFailure) {
                        auto handle = onFailure(alive, failure, state);
                        co_await handle;
                    }
                    co_return;
                }
                if (!element)
                    co_return;
                auto alive = weak.lock();
                if (!alive)
                    co_return;
                auto handle = onElement(std::move(alive), std::move(*element), state);
                co_await handle;
            }
        },
        CancelToken::create(), executor);
    return AnyTaskCancellable(task);
}

/// subscribe() without a state of its own.
template <typename Sequence, typename Target, typename Element>
AnyTaskCancellable subscribe(Sequence sequence, const std::shared_ptr<Target>& target,
    std::function<QCoro::Task<void>(std::shared_ptr<Target>, Element)> onElement,
    std::function<QCoro::Task<void>(std::shared_ptr<Target>, std::exception_ptr)> onFailure = {},
    Executor executor = Executor::current())
{
    using Empty = std::monostate;
    std::function<QCoro::Task<void>(std::shared_ptr<Target>, Element, Empty&)> element
        = [onElement](std::shared_ptr<Target> alive, Element value, Empty&) {
              return onElement(std::move(alive), std::move(value));
          };
    std::function<QCoro::Task<void>(std::shared_ptr<Target>, std::exception_ptr, Empty&)> failure;
    if (onFailure) {
        failure = [onFailure](std::shared_ptr<Target> alive, std::exception_ptr error, Empty&) {
            return onFailure(std::move(alive), error);
        };
    }
    return subscribe<Sequence, Target, Element, Empty>(
        std::move(sequence), target, Empty {}, std::move(element), std::move(failure), executor);
}

/// subscribe() with both callbacks on the main thread.
template <typename Sequence, typename Target, typename Element>
AnyTaskCancellable subscribeOnMainActor(Sequence sequence, const std::shared_ptr<Target>& target,
    std::function<QCoro::Task<void>(std::shared_ptr<Target>, Element)> onElement,
    std::function<QCoro::Task<void>(std::shared_ptr<Target>, std::exception_ptr)> onFailure = {})
{
    return subscribe(
        std::move(sequence), target, std::move(onElement), std::move(onFailure), Executor::main());
}

/// One empty element per emission of `signal` of `object`; terminating the stream
/// disconnects it.
template <typename Object, typename Signal> AsyncStream<std::monostate> changes(Object* object, Signal signal)
{
    AsyncStream<std::monostate> stream;
    auto connection = std::make_shared<QMetaObject::Connection>(
        QObject::connect(object, signal, object, [stream]() mutable { stream.yield(std::monostate {}); }));
    stream.onTermination([connection] { QObject::disconnect(*connection); });
    return stream;
}

} // namespace parlane
