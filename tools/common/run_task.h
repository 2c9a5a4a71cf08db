// Running a coroutine from plain code: the Qt loop runs until it ends, a time-out passes or the
// user interrupts; failures come back as text, never as an exception.
#pragma once

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <string>

namespace kovra::glass {

enum class RunOutcome { done, failed, timedOut, interrupted };

/// Runs `task` to its end; on `failed` `error` holds the exception's text. `interrupted` is
/// polled every 50 ms. A task left unfinished is dropped with the call.
RunOutcome runTask(QCoro::Task<void> task, std::chrono::milliseconds timeout,
    const std::function<bool()>& interrupted, std::string& error);

/// Runs the Qt loop for `duration`, or until `interrupted` (polled every 50 ms) or `done` holds;
/// false when interrupted.
bool runLoop(std::chrono::milliseconds duration, const std::function<bool()>& interrupted,
    const std::function<bool()>& done = {});

/// Routes SIGINT and SIGTERM to a flag that interruptRequested() reads.
void installInterruptFlag();
bool interruptRequested();

} // namespace kovra::glass
