#pragma once
// Blocking platform calls awaited from the main loop: each runs on a thread of its own, so a call
// that hangs never holds up the loop and can be abandoned after a time limit (the awaitable
// counterpart of Deadline::run, which blocks its caller).

#include "engine/streamer/deadline.h"
#include "parlane/support/continuation.h"
#include "parlane/support/task_helpers.h"

#include <qcoro/qcorotask.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>

namespace kovra {

/// Runs `call` on a new thread and resumes the awaiting coroutine with its result or failure.
/// With a limit, the wait ends with Deadline::Exceeded once `limitSeconds` pass; the call then
/// runs on unobserved and its late result is dropped, so `call` must own what it touches.
template <typename T>
QCoro::Task<T> runBlocking(
    std::function<T()> call, std::optional<double> limitSeconds = std::nullopt, std::string label = {})
{
    // (No lambda is built inside the await expression: g++ 12 may destroy such temporaries twice.)
    auto begin = [&](parlane::Continuation<T> c) {
        // What the call holds (a stream, a session) is let go before the waiter resumes: once it
        // has, this unobserved thread may outlive every owner, up to the process's exit.
        std::thread([c, call = std::move(call)]() mutable {
            try {
                if constexpr (std::is_void_v<T>) {
                    call();
                    call = nullptr;
                    c.resume();
                } else {
                    T result = call();
                    call = nullptr;
                    c.resume(std::move(result));
                }
            } catch (...) {
                call = nullptr;
                c.resumeThrowing(std::current_exception());
            }
        }).detach();
        if (limitSeconds) {
            const auto ms
                = std::chrono::milliseconds(int64_t(std::ceil(std::max(*limitSeconds, 0.0) * 1000)));
            parlane::Executor::current().postAfter(ms, [c, label, seconds = *limitSeconds] {
                c.resumeThrowing(std::make_exception_ptr(Deadline::Exceeded(label, seconds)));
            });
        }
    };
    auto waiting = parlane::withContinuation<T>(std::move(begin));
    co_return co_await waiting;
}

} // namespace kovra
