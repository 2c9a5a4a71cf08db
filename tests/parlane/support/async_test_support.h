// Helpers for driving the Qt loop in tests of the asynchronous support code.
#pragma once

#include <QCoreApplication>
#include <QElapsedTimer>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <exception>
#include <functional>
#include <optional>
#include <type_traits>

namespace parlane::test {

/// Runs the Qt loop until `done()` is true or `limit` passes; returns `done()`.
inline bool pumpUntil(
    const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < limit.count())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

/// Runs the loop until no more posted work is pending (a bounded number of passes).
inline void drainEvents()
{
    for (int pass = 0; pass < 20; ++pass)
        QCoreApplication::processEvents(QEventLoop::AllEvents);
}

/// Runs `task` to completion on a nested loop and returns its value or rethrows its
/// failure (QCoro::waitFor of QCoro 0.8 never returns when the task throws).
template <typename T> T waitFor(QCoro::Task<T>&& task)
{
    std::exception_ptr error;
    auto wrapped = [](QCoro::Task<T> inner, std::exception_ptr& failure)
        -> QCoro::Task<std::optional<std::conditional_t<std::is_void_v<T>, int, T>>> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await inner;
                co_return 0;
            } else {
                co_return co_await inner;
            }
        } catch (...) {
            failure = std::current_exception();
        }
        co_return std::nullopt;
    }(std::move(task), error);
    auto result = QCoro::waitFor(wrapped);
    if (error)
        std::rethrow_exception(error);
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

} // namespace parlane::test
