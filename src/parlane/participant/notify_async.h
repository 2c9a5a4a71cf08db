#pragma once

// Awaiting the delivery of one notification to every delegate of a list.

#include "parlane/support/async_completer.h"
#include "parlane/support/multicast_delegate.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <thread>
#include <type_traits>

namespace parlane {

/// Queues `action` like notify() and resumes once the delegate queue has delivered it (waited for on
/// a helper thread, so the caller's loop keeps running). `delegates` must outlive the wait.
template <typename Delegate>
QCoro::Task<void> notifyAsync(
    MulticastDelegate<Delegate>& delegates, std::type_identity_t<std::function<void(Delegate&)>> action)
{
    if (delegates.allDelegates().empty())
        co_return;
    delegates.notify(std::move(action));
    auto done = std::make_shared<AsyncCompleter<void>>("notifyAsync", 30.0);
    auto* app = QCoreApplication::instance();
    std::thread([&delegates, done, app] {
        delegates.flush();
        if (app)
            QMetaObject::invokeMethod(
                app, [done] { done->resume(); }, Qt::QueuedConnection);
        else
            done->resume();
    }).detach();
    co_await done->wait();
}

} // namespace parlane
