#pragma once
// Test helper: what a completion-callback form gave its completion, and how often it ran.

#include "parlane/support/completion_form.h"

#include <exception>
#include <utility>

namespace kovra::test {

template <typename T> struct Outcome {
    int calls = 0;
    T value {};
    std::exception_ptr error;
    parlane::CompletionHandler<T> handler()
    {
        return [this](T v, std::exception_ptr e) {
            ++calls;
            value = std::move(v);
            error = e;
        };
    }
};

struct VoidOutcome {
    int calls = 0;
    std::exception_ptr error;
    parlane::VoidCompletionHandler handler()
    {
        return [this](std::exception_ptr e) {
            ++calls;
            error = e;
        };
    }
};

} // namespace kovra::test
