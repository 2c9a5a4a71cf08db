#pragma once
// Completion-callback forms of async operations: the operation starts as a new task on this
// thread's loop, the call returns at once, and the completion runs exactly once on that task
// with the result (a default value on failure) and the error (null on success).

#include "parlane/support/task_helpers.h"

#include <exception>
#include <functional>
#include <type_traits>
#include <utility>

namespace parlane {

template <typename T> using CompletionHandler = std::function<void(T, std::exception_ptr)>;
using VoidCompletionHandler = std::function<void(std::exception_ptr)>;

/// `operation` is a callable returning QCoro::Task<T>; a null `completion` drops the outcome.
template <typename T, typename Operation>
void startWithCompletion(Operation operation, CompletionHandler<T> completion)
{
    spawn([operation = std::move(operation), completion = std::move(completion)](
              CancelToken) mutable -> QCoro::Task<void> {
        T result {};
        std::exception_ptr error;
        try {
            auto task = operation();
            result = co_await task;
        } catch (...) {
            error = std::current_exception();
        }
        if (completion)
            completion(std::move(result), error);
    });
}

template <typename Operation> void startWithCompletion(Operation operation, VoidCompletionHandler completion)
{
    spawn([operation = std::move(operation), completion = std::move(completion)](
              CancelToken) mutable -> QCoro::Task<void> {
        std::exception_ptr error;
        try {
            auto task = operation();
            co_await task;
        } catch (...) {
            error = std::current_exception();
        }
        if (completion)
            completion(error);
    });
}

} // namespace parlane
