// A one-shot, resettable rendezvous with a time-out, private to the signalling
// layer: a value resolved before the wait is returned at once, a reset fails the
// waiters, and a wait longer than the time-out fails with "<label> wait timed out".
#pragma once

#include "parlane/support/continuation.h"
#include "parlane/support/parlane_error.h"

#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlane::core_detail {

/// Main-thread object.
template <typename T> class OneShotCompleter {
public:
    OneShotCompleter(std::string label, double timeoutSeconds)
        : m_label(std::move(label))
        , m_timeoutSeconds(timeoutSeconds)
    {
    }

    void resume(T value)
    {
        m_value = value;
        auto waiters = std::exchange(m_waiters, {});
        for (auto& [waiter, timer] : waiters) {
            timer->stop();
            waiter.resume(value);
        }
    }

    void reset(std::exception_ptr error)
    {
        m_value.reset();
        auto waiters = std::exchange(m_waiters, {});
        for (auto& [waiter, timer] : waiters) {
            timer->stop();
            waiter.resumeThrowing(error ? error : std::make_exception_ptr(CancellationError()));
        }
    }

    bool hasValue() const { return m_value.has_value(); }

    QCoro::Task<T> wait()
    {
        if (m_value)
            co_return *m_value;
        const std::string message = m_label + " wait timed out";
        const auto timeout = std::chrono::milliseconds(std::llround(m_timeoutSeconds * 1000.0));
        co_return co_await withContinuation<T>([&](Continuation<T> c) {
            auto timer = std::make_shared<QTimer>();
            timer->setSingleShot(true);
            QObject::connect(timer.get(), &QTimer::timeout, timer.get(), [c, message] {
                c.resumeThrowing(std::make_exception_ptr(ParlaneError(ParlaneErrorType::timedOut, message)));
            });
            timer->start(timeout);
            m_waiters.emplace_back(c, timer);
        });
    }

private:
    std::string m_label;
    double m_timeoutSeconds;
    std::optional<T> m_value;
    std::vector<std::pair<Continuation<T>, std::shared_ptr<QTimer>>> m_waiters;
};

} // namespace parlane::core_detail
