#include "parlane/support/async_timer.h"

#include "parlane/support/logger.h"

#include <charconv>
#include <cstdio>

namespace parlane {

AsyncTimer::AsyncTimer(double interval, SleepFunction sleep)
    : m_state(State { interval, std::nullopt, {} })
    , m_sleep(std::move(sleep))
{
}

AsyncTimer::~AsyncTimer()
{
    cancel();
}

void AsyncTimer::setTimerBlock(Block block)
{
    m_state.mutate([&](State& state) { state.block = std::move(block); });
}

void AsyncTimer::setTimerInterval(double seconds)
{
    m_state.mutate([&](State& state) { state.interval = seconds; });
}

void AsyncTimer::restart()
{
    start(false);
}

void AsyncTimer::startIfStopped()
{
    start(true);
}

void AsyncTimer::cancel()
{
    // Release the handle outside the lock: releasing it cancels the loop's token.
    std::optional<AnyTaskCancellable> previous;
    m_state.mutate([&](State& state) { previous.swap(state.task); });
}

bool AsyncTimer::isRunning() const
{
    return m_state.read([](const State& state) { return state.task.has_value(); });
}

void AsyncTimer::start(bool onlyIfStopped)
{
    std::optional<AnyTaskCancellable> previous;
    std::weak_ptr<AsyncTimer> weak = weak_from_this();
    SleepFunction sleep = m_sleep;
    m_state.mutate([&](State& state) {
        if (onlyIfStopped && state.task)
            return;
        auto token = CancelToken::create();
        spawn([weak, sleep, token](CancelToken) { return loop(weak, sleep, token); }, token);
        previous.swap(state.task);
        state.task = AnyTaskCancellable([token] { token.cancel(); });
    });
}

QCoro::Task<void> AsyncTimer::loop(std::weak_ptr<AsyncTimer> weak, SleepFunction sleep, CancelToken token)
{
    for (;;) {
        if (token.isCancelled())
            co_return;
        double interval = 0;
        Block block;
        {
            auto timer = weak.lock();
            if (!timer)
                co_return;
            timer->m_state.read([&](const State& state) {
                interval = state.interval;
                block = state.block;
            });
        }
        try {
            auto pause = sleep(interval, token);
            co_await pause;
        } catch (...) {
        }
        if (token.isCancelled())
            co_return;
        if (block) {
            try {
                auto run = block();
                co_await run;
            } catch (const std::exception& error) {
                PARLANE_LOG_ERROR("AsyncTimer", std::string("Error in timer block: ") + error.what());
            } catch (...) {
                PARLANE_LOG_ERROR("AsyncTimer", "Error in timer block: unknown error");
            }
        }
    }
}

Debounce::Debounce(double delay, SleepFunction sleep)
    : m_delay(delay)
    , m_sleep(std::move(sleep))
{
}

void Debounce::schedule(Action action)
{
    m_task.reset();
    auto handle = spawn([delay = m_delay, sleep = m_sleep, action = std::move(action)](
                            CancelToken token) -> QCoro::Task<void> {
        try {
            auto pause = sleep(delay, token);
            co_await pause;
        } catch (...) {
        }
        if (token.isCancelled())
            co_return;
        try {
            auto run = action();
            co_await run;
        } catch (...) {
        }
    });
    m_task = AnyTaskCancellable(handle);
}

std::string defaultFloatText(double value)
{
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    std::string text(buffer, result.ptr);
    if (text.find_first_of(".eEn") == std::string::npos)
        text += ".0";
    return text;
}

namespace detail {
double retryDelaySeconds(const RetryDelay& delay, int index)
{
    if (const auto* fixed = std::get_if<double>(&delay))
        return *fixed;
    return std::get<std::function<double(int)>>(delay)(index);
}

void printRetryLine(const std::string& line)
{
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}
} // namespace detail

} // namespace parlane
