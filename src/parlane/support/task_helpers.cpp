#include "parlane/support/task_helpers.h"

#include "parlane/support/logger.h"

namespace parlane {

struct AnyTaskCancellable::Inner {
    std::function<void()> cancel;
    ~Inner()
    {
        if (cancel)
            cancel();
    }
};

AnyTaskCancellable::AnyTaskCancellable(std::function<void()> cancel)
    : m_inner(std::make_shared<Inner>())
{
    m_inner->cancel = std::move(cancel);
}

void AnyTaskCancellable::cancel() const
{
    if (m_inner && m_inner->cancel)
        m_inner->cancel();
}

QCoro::Task<void> taskSleep(double seconds, CancelToken token)
{
    token.checkCancellation();
    const auto nanoseconds = static_cast<long long>(seconds * 1'000'000'000.0);
    const auto milliseconds = nanoseconds <= 0 ? 0 : (nanoseconds + 999'999) / 1'000'000;
    CancelRegistration registration;
    co_await withContinuation<void>([&](Continuation<void> c) {
        Executor::current().postAfter(std::chrono::milliseconds(milliseconds), [c] { c.resume(); });
        registration
            = token.onCancel([c] { c.resumeThrowing(std::make_exception_ptr(CancellationError())); });
    });
}

namespace {
void logTaskError(std::exception_ptr error, const std::source_location& origin)
{
    const std::string text = "Task error: " + errorText(error);
    sharedLogger().log([&] { return text; }, LogLevel::error, {},
        LogOrigin { detail::fileName(origin.file_name()), "Task", origin.function_name(), origin.line() },
        {});
}

TaskHandle<void> startDiscarding(TaskOperation operation, CancelToken token, std::source_location origin)
{
    return spawn(
        [operation = std::move(operation), origin](CancelToken token) -> QCoro::Task<void> {
            try {
                auto run = operation(token);
                co_await run;
            } catch (...) {
                logTaskError(std::current_exception(), origin);
            }
        },
        std::move(token));
}
} // namespace

TaskHandle<void> discarding(TaskOperation operation, CancelToken parent, std::source_location origin)
{
    return startDiscarding(std::move(operation), parent.child(), origin);
}

TaskHandle<void> detachedDiscarding(TaskOperation operation, std::source_location origin)
{
    return startDiscarding(std::move(operation), CancelToken::create(), origin);
}

} // namespace parlane
