// Ordered asynchronous work: QueueActor, SerialRunnerActor and AsyncSerialDelegate.
#pragma once

#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"
#include "parlane/support/state_sync.h"
#include "parlane/support/task_helpers.h"

#include <qcoro/qcorotask.h>

#include <deque>
#include <functional>
#include <memory>
#include <type_traits>

namespace parlane {

/// Holds elements back while suspended and hands them to `onProcess` in arrival
/// order once resumed. Confined to the thread that created it (its operations
/// interleave only where they await `onProcess`). Starts suspended.
template <typename Element> class QueueActor {
public:
    enum class State { resumed, suspended };
    using Process = std::function<QCoro::Task<void>(Element)>;

    explicit QueueActor(Process onProcess)
        : m_onProcess(std::move(onProcess))
    {
    }

    State state() const { return m_state; }
    std::size_t count() const { return m_queue.size(); }

    /// Processes `element` now when resumed or when `condition` holds; otherwise
    /// queues it when `elseEnqueue` is true, or drops it.
    QCoro::Task<void> processIfResumed(Element element, bool condition = false, bool elseEnqueue = true)
    {
        if (m_state == State::resumed || condition) {
            auto process = m_onProcess(std::move(element));
            co_await process;
            co_return;
        }
        if (elseEnqueue)
            m_queue.push_back(std::move(element));
    }

    /// Resumes and processes the waiting elements in order. Elements offered while
    /// this drain runs are processed at once, possibly before older ones.
    QCoro::Task<void> resume()
    {
        m_state = State::resumed;
        std::deque<Element> waiting;
        waiting.swap(m_queue);
        for (auto& element : waiting) {
            try {
                auto process = m_onProcess(std::move(element));
                co_await process;
            } catch (const std::exception& error) {
                PARLANE_LOG_ERROR("QueueActor", std::string("Failed to process element: ") + error.what());
            }
        }
    }

    /// Drops the waiting elements and suspends.
    void clear()
    {
        if (!m_queue.empty())
            PARLANE_LOG_WARNING("QueueActor", "Clearing queue which is not empty");
        m_queue.clear();
        m_state = State::suspended;
    }

private:
    State m_state = State::suspended;
    std::deque<Element> m_queue;
    Process m_onProcess;
};

/// Runs blocks strictly one after another: each starts when the previous one has
/// finished (succeeded, failed or been cancelled). Confined to its creating thread.
template <typename T = void> class SerialRunnerActor {
public:
    using Block = std::function<QCoro::Task<T>(CancelToken)>;

    /// Runs `block` after every earlier block and returns its value or passes on its
    /// failure. Cancelling `token` cancels the block (before it starts it then
    /// fails with CancellationError without running).
    QCoro::Task<T> run(Block block, CancelToken token = {})
    {
        auto previous = m_previousTask;
        auto task = spawn(
            [previous, block = std::move(block)](CancelToken own) -> QCoro::Task<T> {
                if (previous.isValid()) {
                    auto earlier = previous.join();
                    co_await earlier;
                }
                own.checkCancellation();
                auto current = block(own);
                co_return co_await current;
            },
            token.child());
        m_previousTask = task;
        auto result = task.value(token);
        co_return co_await result;
    }

private:
    TaskHandle<T> m_previousTask;
};

/// One weakly held observer, notified one notification at a time through a serial
/// runner. Confined to its creating thread.
template <typename Delegate> class AsyncSerialDelegate {
public:
    using Action = std::function<QCoro::Task<void>(std::shared_ptr<Delegate>)>;

    AsyncSerialDelegate()
        : m_state(std::weak_ptr<Delegate>())
    {
    }

    void setDelegate(const std::shared_ptr<Delegate>& delegate)
    {
        m_state.mutate([&](std::weak_ptr<Delegate>& slot) { slot = delegate; });
    }

    /// Runs `action` with the observer after earlier notifications and waits for
    /// it; returns at once when there is no live observer.
    QCoro::Task<void> notifyAsync(Action action)
    {
        auto delegate = m_state.copy().lock();
        if (!delegate)
            co_return;
        auto run
            = m_serialRunner->run([delegate, action = std::move(action)](CancelToken) -> QCoro::Task<void> {
                  auto notification = action(delegate);
                  co_await notification;
              });
        co_await run;
    }

    /// notifyAsync() in a task of its own; a failure is logged as "Task error: ...".
    void notifyDetached(Action action, std::source_location origin = std::source_location::current())
    {
        std::weak_ptr<SerialRunnerActor<void>> runner = m_serialRunner;
        auto delegate = m_state.copy();
        detachedDiscarding(
            [runner, delegate, action = std::move(action)](CancelToken) -> QCoro::Task<void> {
                auto observer = delegate.lock();
                auto serial = runner.lock();
                if (!observer || !serial)
                    co_return;
                auto run = serial->run([observer, action](CancelToken) -> QCoro::Task<void> {
                    auto notification = action(observer);
                    co_await notification;
                });
                co_await run;
            },
            origin);
    }

private:
    StateSync<std::weak_ptr<Delegate>> m_state;
    std::shared_ptr<SerialRunnerActor<void>> m_serialRunner = std::make_shared<SerialRunnerActor<void>>();
};

} // namespace parlane
