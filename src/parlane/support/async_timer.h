// Time-based helpers on tasks: a repeating AsyncTimer, Debounce, and retrying().
#pragma once

#include "parlane/support/state_sync.h"
#include "parlane/support/task_helpers.h"

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace parlane {

/// Runs a block repeatedly, sleeping `interval` seconds before each run (measured
/// from the end of one run to the start of the next). The loop runs as a task on
/// the event loop of the thread that starts it and holds the timer weakly. Create
/// it with std::make_shared; operations are thread-safe and never wait for the loop.
class AsyncTimer : public std::enable_shared_from_this<AsyncTimer> {
public:
    using Block = std::function<QCoro::Task<void>()>;
    struct State {
        double interval = 0;
        std::optional<AnyTaskCancellable> task;
        Block block;
    };

    explicit AsyncTimer(double interval, SleepFunction sleep = taskSleep);
    ~AsyncTimer();

    /// Replaces the block; a loop picks it up before its next wait.
    void setTimerBlock(Block block);
    /// Replaces the interval; a loop uses it from its next wait.
    void setTimerInterval(double seconds);
    /// Cancels the running loop, if any, and starts a new one.
    void restart();
    /// Starts a loop only when none is running.
    void startIfStopped();
    /// Cancels the running loop, if any.
    void cancel();
    bool isRunning() const;

private:
    void start(bool onlyIfStopped);
    static QCoro::Task<void> loop(std::weak_ptr<AsyncTimer> weak, SleepFunction sleep, CancelToken token);

    StateSync<State> m_state;
    SleepFunction m_sleep;
};

/// Runs only the last of a burst of scheduled actions, `delay` seconds after it
/// was scheduled. Confined to its creating thread; destroying it cancels the
/// pending action.
class Debounce {
public:
    using Action = std::function<QCoro::Task<void>()>;

    explicit Debounce(double delay, SleepFunction sleep = taskSleep);
    void schedule(Action action);

private:
    std::optional<AnyTaskCancellable> m_task;
    double m_delay;
    SleepFunction m_sleep;
};

/// A retry pause: fixed seconds, or a function of the zero-based attempt index.
using RetryDelay = std::variant<double, std::function<double(int attempt)>>;
using RetryOperation = std::function<QCoro::Task<void>(int attempt, int totalAttempts)>;

/// The default text form of a floating-point number ("0.5", "2.0", "1e-05").
std::string defaultFloatText(double value);

/// Starts a task that runs `operation(attempt, total)` up to `totalAttempts` times,
/// pausing `retryDelay` after each failed attempt, and printing "[Retry] ..." lines
/// to standard output. The task fails with the last attempt's failure, or with
/// CancellationError when cancelled during a pause.
template <typename T>
TaskHandle<T> retrying(int totalAttempts, RetryDelay retryDelay,
    std::function<QCoro::Task<T>(int attempt, int totalAttempts)> operation, SleepFunction sleep = taskSleep);

namespace detail {
double retryDelaySeconds(const RetryDelay& delay, int index);
void printRetryLine(const std::string& line);
} // namespace detail

template <typename T>
TaskHandle<T> retrying(int totalAttempts, RetryDelay retryDelay,
    std::function<QCoro::Task<T>(int attempt, int totalAttempts)> operation, SleepFunction sleep)
{
    return spawn([totalAttempts, retryDelay, operation, sleep](CancelToken token) -> QCoro::Task<T> {
        for (int attempt = 1; attempt < totalAttempts; ++attempt) {
            const double delay = detail::retryDelaySeconds(retryDelay, attempt - 1);
            detail::printRetryLine("[Retry] Attempt " + std::to_string(attempt) + " of "
                + std::to_string(totalAttempts) + ", delay: " + defaultFloatText(delay));
            bool failed = false;
            try {
                if constexpr (std::is_void_v<T>) {
                    auto run = operation(attempt, totalAttempts);
                    co_await run;
                    co_return;
                } else {
                    auto run = operation(attempt, totalAttempts);
                    co_return co_await run;
                }
            } catch (...) {
                failed = true;
            }
            if (failed) {
                detail::printRetryLine("[Retry] Waiting for " + defaultFloatText(delay) + " seconds...");
                auto pause = sleep(delay, token);
                co_await pause;
            }
        }
        token.checkCancellation();
        auto last = operation(totalAttempts, totalAttempts);
        co_return co_await last;
    });
}

} // namespace parlane
