#pragma once

// Awaiting the delivery of one notification to every delegate of a list.

#include "parlane/support/async_completer.h"
#include "parlane/support/multicast_delegate.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <memory>
#include <type_traits>

namespace parlane {

/// Queues `action` like notify() and resumes (on the caller's loop) once the delegate queue has delivered
/// it: a marker queued behind it on the same queue signals the end. Gives up after `timeout` seconds when
/// every delegate went away before the marker could run.
template <typename Delegate>
QCoro::Task<void> notifyAsync(MulticastDelegate<Delegate>& delegates,
    std::type_identity_t<std::function<void(Delegate&)>> action, double timeout = 10.0)
{
    if (delegates.allDelegates().empty())
        co_return;
    delegates.notify(std::move(action));
    auto done = std::make_shared<AsyncCompleter<void>>("notifyAsync", timeout);
    auto fired = std::make_shared<std::atomic<bool>>(false);
    QObject* context = QCoreApplication::instance();
    delegates.notify([done, fired, context](Delegate&) {
        if (fired->exchange(true))
            return;
        if (context)
            QMetaObject::invokeMethod(
                context, [done] { done->resume(); }, Qt::QueuedConnection);
        else
            done->resume();
    });
    try {
        co_await done->wait();
    } catch (...) {
        // Time-out: the delegates are gone; nothing is left to wait for.
    }
}

} // namespace parlane
