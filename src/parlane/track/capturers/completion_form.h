#pragma once
// The completion-callback form of a capturer operation: starts the operation as a new task on this
// thread's loop and calls back once, later, with its result or its error.

#include "parlane/support/completion_form.h"

namespace parlane {

template <typename Operation>
void runWithCompletion(Operation operation, std::function<void(bool, std::exception_ptr)> completion)
{
    startWithCompletion<bool>(std::move(operation), CompletionHandler<bool>(std::move(completion)));
}

} // namespace parlane
