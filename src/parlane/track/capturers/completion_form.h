#pragma once
// The completion-callback form of a capturer operation: starts the operation as a new task on this
// thread's loop and calls back once, later, with its result or its error.

#include "parlane/support/task_helpers.h"

#include <exception>
#include <functional>

namespace parlane {

template <typename Operation>
void runWithCompletion(Operation operation, std::function<void(bool, std::exception_ptr)> completion)
{
    spawn([operation = std::move(operation), completion = std::move(completion)](
              CancelToken) -> QCoro::Task<void> {
        bool result = false;
        std::exception_ptr error;
        try {
            auto task = operation();
            result = co_await task;
        } catch (...) {
            error = std::current_exception();
        }
        if (completion)
            completion(result, error);
    });
}

} // namespace parlane
