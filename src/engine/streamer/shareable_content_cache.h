#pragma once
// The shareable-content cache: one fetch of the desktop's displays, windows and applications is
// handed out again for a short time, and callers that ask while a fetch runs share it.

#include "parlane/support/task_helpers.h"
#include "platform/screen_capture.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace kovra {

/// Keeps the value of one asynchronous fetch for `maxAge` after the fetch ended; concurrent
/// callers share one running fetch. Thread-safe; the fetch runs as a task of its own on the
/// loop of the caller that started it.
template <typename T> class CoalescingCache {
public:
    using Fetcher = std::function<QCoro::Task<T>()>;
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    CoalescingCache(std::chrono::duration<double> maxAge, Fetcher fetcher, Clock clock = {})
        : state_(std::make_shared<State>())
    {
        state_->maxAge = maxAge;
        state_->fetcher = std::move(fetcher);
        state_->clock = clock ? std::move(clock) : [] { return std::chrono::steady_clock::now(); };
    }

    /// The stored value while younger than maxAge, else the running fetch's result, else a new
    /// fetch's. A fetch's error goes to every caller that waited for it; nothing is stored then.
    QCoro::Task<T> current()
    {
        auto state = state_;
        parlane::TaskHandle<T> fetch;
        {
            std::lock_guard lock(state->mutex);
            if (state->last && state->clock() - state->last->first < state->maxAge) {
                // A copy: co_return of the stored lvalue takes QCoro's forwarding return_value,
                // which moves out of it and leaves the next caller an empty value.
                T copy = state->last->second;
                co_return copy;
            }
            if (state->inFlight.isValid()) {
                fetch = state->inFlight;
            } else {
                // The fetch stores its own result, so it lands even when its starter goes away.
                fetch = parlane::spawn([state](parlane::CancelToken) -> QCoro::Task<T> {
                    try {
                        auto fetching = state->fetcher();
                        T value = co_await fetching;
                        std::lock_guard lock(state->mutex);
                        state->last.emplace(state->clock(), value);
                        state->inFlight = {};
                        co_return value;
                    } catch (...) {
                        std::lock_guard lock(state->mutex);
                        state->inFlight = {};
                        throw;
                    }
                });
                state->inFlight = fetch;
                ++state->fetchCount;
            }
        }
        auto waiting = fetch.value();
        co_return co_await waiting;
    }

    /// Forgets the stored value; a running fetch goes on and is shared as before.
    void invalidate()
    {
        std::lock_guard lock(state_->mutex);
        state_->last.reset();
    }

    /// Reads until `found` holds, at most `attempts` times (at least once), pausing `interval`
    /// seconds and invalidating before each read after the first. Returns the last value read and
    /// whether it was found. A cancelled pause throws.
    QCoro::Task<std::pair<T, bool>> current(std::function<bool(const T&)> found, int attempts,
        double interval, parlane::SleepFunction sleep = parlane::taskSleep)
    {
        auto first = current();
        T value = co_await first;
        if (found(value)) {
            co_return std::make_pair(value, true);
        }
        const int reads = std::max(attempts, 1);
        for (int read = 1; read < reads; ++read) {
            const parlane::CancelToken none;
            auto pause = sleep(interval, none);
            co_await pause;
            invalidate();
            auto again = current();
            value = co_await again;
            if (found(value)) {
                co_return std::make_pair(value, true);
            }
        }
        co_return std::make_pair(value, false);
    }

    int64_t fetchCount() const
    {
        std::lock_guard lock(state_->mutex);
        return state_->fetchCount;
    }
    std::chrono::duration<double> maxAge() const { return state_->maxAge; }

private:
    struct State {
        std::mutex mutex;
        std::chrono::duration<double> maxAge {};
        Fetcher fetcher;
        Clock clock;
        std::optional<std::pair<std::chrono::steady_clock::time_point, T>> last;
        parlane::TaskHandle<T> inFlight;
        int64_t fetchCount = 0;
    };
    std::shared_ptr<State> state_;
};

/// The process-wide cache of the desktop's shareable content.
class ShareableContentCache {
public:
    using Cache = CoalescingCache<platform::ShareableContentPtr>;
    using Fetch = std::function<QCoro::Task<platform::ShareableContentPtr>()>;

    /// A cache of `capture`, its fetch gated as gated() says with the test switch read now (each
    /// capture's own, made by whoever makes the capture).
    static std::shared_ptr<Cache> make(std::shared_ptr<platform::ScreenCapture> capture,
        std::chrono::duration<double> maxAge = std::chrono::milliseconds(750),
        double fetchLimitSeconds = 8.0);

    /// The system fetch: every window (on screen or not, desktop windows included), read on a
    /// thread of its own and abandoned after 8 s ("the X screen list fetch did not return
    /// within 8.0s").
    static Fetch systemFetch(std::shared_ptr<platform::ScreenCapture> capture, double limitSeconds = 8.0);
    /// Under test, every run records "the X screen list" as refused
    /// and throws; otherwise it waits out the sign-in time and runs `operation`.
    static Fetch gated(bool underTest, Fetch operation);
};

} // namespace kovra
