// A manually driven clock whose sleep function stands in for taskSleep in tests.
#pragma once

#include "parlane/support/continuation.h"
#include "parlane/support/task_helpers.h"

#include <map>
#include <memory>
#include <mutex>

namespace parlane::test {

/// Sleepers wake only when advance() moves the clock past their deadline (or
/// their token is cancelled). Time starts at 0 seconds.
class ManualClock : public std::enable_shared_from_this<ManualClock> {
public:
    static std::shared_ptr<ManualClock> create() { return std::shared_ptr<ManualClock>(new ManualClock()); }

    double now() const
    {
        std::lock_guard lock(m_mutex);
        return m_now;
    }

    std::size_t sleeperCount() const
    {
        std::lock_guard lock(m_mutex);
        return m_sleepers.size();
    }

    /// Moves the clock forward and wakes every sleeper whose deadline has passed.
    void advance(double seconds)
    {
        std::multimap<double, Continuation<void>> due;
        {
            std::lock_guard lock(m_mutex);
            m_now += seconds;
            auto end = m_sleepers.upper_bound(m_now + 1e-9);
            due.insert(m_sleepers.begin(), end);
            m_sleepers.erase(m_sleepers.begin(), end);
        }
        for (auto& [deadline, continuation] : due)
            continuation.resume();
    }

    SleepFunction sleepFunction()
    {
        auto self = shared_from_this();
        return [self](double seconds, CancelToken token) -> QCoro::Task<void> {
            token.checkCancellation();
            CancelRegistration registration;
            co_await withContinuation<void>([&](Continuation<void> c) {
                {
                    std::lock_guard lock(self->m_mutex);
                    self->m_sleepers.emplace(self->m_now + seconds, c);
                }
                registration = token.onCancel([self, c] {
                    c.resumeThrowing(std::make_exception_ptr(CancellationError()));
                    std::lock_guard lock(self->m_mutex);
                    std::erase_if(self->m_sleepers, [&](const auto& entry) { return entry.second == c; });
                });
            });
        };
    }

private:
    ManualClock() = default;
    mutable std::mutex m_mutex;
    double m_now = 0;
    std::multimap<double, Continuation<void>> m_sleepers;
};

} // namespace parlane::test
