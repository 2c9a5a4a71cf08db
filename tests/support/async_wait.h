// Driving the Qt loop from tests: run a coroutine to its end with a time-out, or pump
// events until a condition holds.
#pragma once

#include "support/event_pump.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace kovra::test {

/// How many times longer every wait of the test support lasts in this build: code built for
/// ThreadSanitizer runs several times slower, for AddressSanitizer about twice.
inline constexpr int waitScale =
#if defined(__SANITIZE_THREAD__)
    5;
#elif defined(__SANITIZE_ADDRESS__)
    2;
#else
    1;
#endif

/// `limit` stretched by waitScale.
inline std::chrono::milliseconds scaledWait(std::chrono::milliseconds limit)
{
    return limit * waitScale;
}

/// Thrown by await() when the task has not ended within the time-out.
class AwaitTimedOut : public std::runtime_error {
public:
    AwaitTimedOut()
        : std::runtime_error("task did not end within the time-out")
    {
    }
};

/// Runs the main loop until `task` ends or `timeout` (stretched by waitScale) passes; returns its
/// value or rethrows its failure.
/// (QCoro::waitFor of QCoro 0.8 never returns when the task throws.)
template <typename T>
T await(QCoro::Task<T> task, std::chrono::milliseconds timeout = std::chrono::seconds(20))
{
    using Value = std::conditional_t<std::is_void_v<T>, std::monostate, T>;
    struct State {
        QEventLoop* loop = nullptr;
        bool done = false;
        std::optional<Value> value;
        std::exception_ptr error;
    };
    auto state = std::make_shared<State>();
    auto runner = [](std::shared_ptr<State> s, QCoro::Task<T> inner) -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await inner;
                s->value.emplace();
            } else {
                s->value.emplace(co_await inner);
            }
        } catch (...) {
            s->error = std::current_exception();
        }
        s->done = true;
        if (s->loop)
            s->loop->quit();
    };
    auto running = runner(state, std::move(task));
    if (!state->done) {
        QEventLoop loop;
        QTimer timer;
        timer.setSingleShot(true);
        QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
        timer.start(scaledWait(timeout));
        state->loop = &loop;
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done)
        throw AwaitTimedOut();
    if (state->error)
        std::rethrow_exception(state->error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*state->value);
}

/// await() with the default time-out.
template <typename T> T waitFor(QCoro::Task<T>&& task)
{
    return await(std::move(task));
}

/// pumpUntilUnscaled() with `limit` stretched by waitScale: the wait for a condition.
inline bool pumpUntil(
    const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    return pumpUntilUnscaled(done, scaledWait(limit));
}

/// `check` for pumpUntil() when asking costs much (a walk of /proc tables): asked at most once per
/// `every`, the last answer standing between asks.
inline std::function<bool()> askedAtMostEvery(std::chrono::milliseconds every, std::function<bool()> check)
{
    return [every, check = std::move(check), timer = QElapsedTimer(), answer = false]() mutable {
        if (!timer.isValid() || timer.elapsed() >= every.count()) {
            answer = check();
            timer.start();
        }
        return answer;
    };
}

/// Runs the Qt loop until `path` exists (a child process's sign) or `limit` passes.
inline bool waitForFile(const QString& path, std::chrono::milliseconds limit)
{
    return pumpUntil([&] { return QFile::exists(path); }, limit);
}

/// Runs the loop until no more posted work is pending (a bounded number of passes).
inline void drainEvents()
{
    for (int pass = 0; pass < 20; ++pass)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

} // namespace kovra::test

namespace parlane::test {
using kovra::test::askedAtMostEvery;
using kovra::test::await;
using kovra::test::AwaitTimedOut;
using kovra::test::drainEvents;
using kovra::test::pumpUntil;
using kovra::test::waitFor;
} // namespace parlane::test
