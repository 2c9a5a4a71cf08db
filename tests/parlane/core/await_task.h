// Runs a coroutine to its end from a test, with a time-out. Unlike QCoro::waitFor,
// a failure of the task is rethrown here instead of leaving the wait running for ever.
#pragma once

#include <QEventLoop>
#include <QTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>

namespace parlane::test {

/// Thrown by await() when the task has not ended within the time-out.
class AwaitTimedOut : public std::runtime_error {
public:
    AwaitTimedOut()
        : std::runtime_error("task did not end within the time-out")
    {
    }
};

/// Runs the main loop until `task` ends; returns its value or rethrows its failure.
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
        timer.start(timeout);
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

} // namespace parlane::test
