// AsyncCompleter: a one-shot, resettable rendezvous with time-outs; CompleterMapActor: one per key.
#pragma once

#include "parlane/support/cancel_token.h"
#include "parlane/support/continuation.h"
#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"

#include <QTimer>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>

namespace parlane {

/// Any number of waiters wait for one outcome; the first resume resolves them all
/// and stays stored, so later waiters get it at once until reset(). Each waiter
/// has a time-out (in seconds, truncated to whole milliseconds) and can be
/// cancelled through its token. Waits must be made on a thread running a Qt loop
/// (their time-out timers run there); resume and reset may come from any thread.
/// Destroying the completer resets it.
template <typename T> class AsyncCompleter {
public:
    AsyncCompleter(std::string label, double defaultTimeout)
        : m_core(std::make_shared<Core>())
    {
        m_core->label = std::move(label);
        m_core->defaultTimeoutMs = toMilliseconds(defaultTimeout);
    }
    ~AsyncCompleter() { reset(); }
    AsyncCompleter(const AsyncCompleter&) = delete;
    AsyncCompleter& operator=(const AsyncCompleter&) = delete;

    const std::string& label() const { return m_core->label; }

    /// Replaces the default time-out; waiters already waiting keep theirs.
    void setDefaultTimeout(double seconds)
    {
        std::lock_guard lock(m_core->mutex);
        m_core->defaultTimeoutMs = toMilliseconds(seconds);
    }

    /// Returns the value, or throws the stored or delivered error,
    /// ParlaneError(timedOut, label + " wait timed out"), ParlaneError(cancelled)
    /// when `token` is cancelled, or the error given to reset().
    QCoro::Task<T> wait(std::optional<double> timeout = std::nullopt, CancelToken token = {})
    {
        auto core = m_core;
        {
            std::lock_guard lock(core->mutex);
            if (core->result) {
                if (core->result->error) {
                    PARLANE_LOG_DEBUG("AsyncCompleter", core->label + " throwing existing error");
                    std::rethrow_exception(core->result->error);
                }
                if constexpr (std::is_void_v<T>) {
                    co_return;
                } else {
                    // A copy: co_return of the stored lvalue takes QCoro's forwarding return_value,
                    // which moves out of it and leaves later waiters an empty value.
                    T copy = *core->result->value;
                    co_return copy;
                }
            }
        }
        const std::string id = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
        CancelRegistration cancelRegistration;
        co_return co_await withContinuation<T>([&](Continuation<T> continuation) {
            {
                std::lock_guard lock(core->mutex);
                if (core->result) {
                    // Resolved between the check above and now: deliver at once.
                    deliver(continuation, *core->result);
                    return;
                }
                const auto interval = timeout ? toMilliseconds(*timeout) : core->defaultTimeoutMs;
                std::weak_ptr<Core> weak = core;
                Executor::current().postAfter(std::chrono::milliseconds(interval), [weak, id] {
                    if (auto alive = weak.lock())
                        alive->timeOut(id);
                });
                core->entries.emplace(id, continuation);
                PARLANE_LOG_DEBUG("AsyncCompleter",
                    core->label + " id: " + id + " waiting for milliseconds(" + std::to_string(interval)
                        + ")");
            }
            std::weak_ptr<Core> weak = core;
            cancelRegistration = token.onCancel([weak, id] {
                if (auto alive = weak.lock())
                    alive->fail(id, std::make_exception_ptr(ParlaneError(ParlaneErrorType::cancelled)));
            });
        });
    }

    /// Resolves every waiter with `value` and stores it.
    template <typename U = T>
    requires(!std::is_void_v<U>) void resume(U value)
    {
        Outcome outcome;
        outcome.value.emplace(std::move(value));
        m_core->resolve(std::move(outcome));
    }
    template <typename U = T>
    requires std::is_void_v<U>
    void resume()
    {
        Outcome outcome;
        outcome.value.emplace();
        m_core->resolve(std::move(outcome));
    }
    /// Fails every waiter with `error` and stores it.
    void resumeThrowing(std::exception_ptr error)
    {
        Outcome outcome;
        outcome.error = std::move(error);
        m_core->resolve(std::move(outcome));
    }

    /// Fails every waiter (with ParlaneError::from(error), or ParlaneError(cancelled)
    /// without an error) and forgets the stored outcome.
    void reset(std::exception_ptr error = nullptr)
    {
        std::lock_guard lock(m_core->mutex);
        for (auto& [id, continuation] : m_core->entries) {
            const ParlaneError failure
                = error ? *ParlaneError::from(error) : ParlaneError(ParlaneErrorType::cancelled);
            continuation.resumeThrowing(std::make_exception_ptr(failure));
        }
        m_core->entries.clear();
        m_core->result.reset();
    }

private:
    using Outcome = detail::ResultSlot<T>;

    struct Core {
        std::mutex mutex;
        std::string label;
        long long defaultTimeoutMs = 0;
        std::map<std::string, Continuation<T>> entries;
        std::optional<Outcome> result;

        void timeOut(const std::string& id)
        {
            fail(id,
                std::make_exception_ptr(ParlaneError(ParlaneErrorType::timedOut, label + " wait timed out")));
        }

        void fail(const std::string& id, std::exception_ptr error)
        {
            std::lock_guard lock(mutex);
            auto entry = entries.find(id);
            if (entry == entries.end())
                return;
            entry->second.resumeThrowing(std::move(error));
            entries.erase(entry);
        }

        void resolve(Outcome outcome)
        {
            std::lock_guard lock(mutex);
            if (result) {
                std::string pending = "[";
                for (const auto& entry : entries)
                    pending += (pending.size() > 1 ? ", " : "") + entry.first;
                pending += "]";
                PARLANE_LOG_DEBUG("AsyncCompleter",
                    label + " already resolved " + pending + " with "
                        + (result->error ? "failure(" + errorText(result->error) + ")"
                                         : std::string("success")));
            }
            for (auto& entry : entries)
                deliver(entry.second, outcome);
            entries.clear();
            result = std::move(outcome);
        }
    };

    static void deliver(const Continuation<T>& continuation, const Outcome& outcome)
    {
        if (outcome.error)
            continuation.resumeThrowing(outcome.error);
        else if constexpr (std::is_void_v<T>)
            continuation.resume();
        else
            continuation.resume(*outcome.value);
    }

    static long long toMilliseconds(double seconds)
    {
        const double ms = seconds * 1000.0;
        return ms <= 0 ? 0 : static_cast<long long>(ms);
    }

    std::shared_ptr<Core> m_core;
};

/// One AsyncCompleter per text key, created on demand with the map's label and
/// default time-out, so a resolution may arrive before anybody waits. Thread-safe.
template <typename T> class CompleterMapActor {
public:
    explicit CompleterMapActor(std::string label, double defaultTimeout = 10.0)
        : m_label(std::move(label))
        , m_defaultTimeout(defaultTimeout)
    {
    }

    std::shared_ptr<AsyncCompleter<T>> completer(const std::string& key)
    {
        std::lock_guard lock(m_mutex);
        auto& slot = m_completers[key];
        if (!slot)
            slot = std::make_shared<AsyncCompleter<T>>(m_label, m_defaultTimeout);
        return slot;
    }

    template <typename U = T>
    requires(!std::is_void_v<U>) void resume(U value, const std::string& key)
    {
        completer(key)->resume(std::move(value));
    }
    void resumeThrowing(std::exception_ptr error, const std::string& key)
    {
        completer(key)->resumeThrowing(error);
    }

    /// Resets every completer with `error`, then forgets them all.
    void reset(std::exception_ptr error = nullptr)
    {
        std::map<std::string, std::shared_ptr<AsyncCompleter<T>>> completers;
        {
            std::lock_guard lock(m_mutex);
            completers.swap(m_completers);
        }
        for (auto& [key, completer] : completers)
            completer->reset(error);
    }

private:
    std::mutex m_mutex;
    std::string m_label;
    double m_defaultTimeout;
    std::map<std::string, std::shared_ptr<AsyncCompleter<T>>> m_completers;
};

} // namespace parlane
