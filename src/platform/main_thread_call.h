#pragma once
// Runs a piece of work on the application's main thread and returns its result: directly when the
// caller is the main thread (or no application exists), otherwise as a queued call the caller waits
// for. Never call it from work the main thread itself is waiting on.

#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

#include <future>
#include <type_traits>

namespace kovra::platform {

template <typename F> auto callOnMainThread(F&& work) -> decltype(work())
{
    auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() == app->thread())
        return work();
    // Handed over with a mark and answered through a promise: both ways are visible to thread
    // checkers.
    using Result = decltype(work());
    std::promise<Result> done;
    auto answer = done.get_future();
    QMetaObject::invokeMethod(app, handedOver([&] {
        if constexpr (std::is_void_v<Result>) {
            work();
            done.set_value();
        } else {
            done.set_value(work());
        }
    }),
        Qt::QueuedConnection);
    return answer.get();
}

} // namespace kovra::platform
