#include "parlane/support/continuation.h"

#include "parlane/support/logger.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QPointer>
#include <QThread>
#include <QTimer>

namespace parlane {

Executor Executor::current()
{
    auto* app = QCoreApplication::instance();
    QThread* thread = QThread::currentThread();
    if (app && app->thread() == thread)
        return Executor(app);
    if (thread->loopLevel() > 0) {
        // One context object per loop thread, living as long as the thread.
        thread_local std::unique_ptr<QObject> context = std::make_unique<QObject>();
        return Executor(context.get());
    }
    // Callback threads (serial queues, media and capture threads) run no loop: work queued to
    // them would never run, so it goes to the main loop instead.
    if (app)
        return Executor(app);
    // No application object: nothing runs queued work anywhere. post() reports it.
    thread_local std::unique_ptr<QObject> orphan = std::make_unique<QObject>();
    return Executor(orphan.get());
}

Executor Executor::main()
{
    auto* app = QCoreApplication::instance();
    Q_ASSERT(app);
    return Executor(app);
}

void Executor::post(std::function<void()> work) const
{
    // While the application object is torn down Qt discards pending events under its event-list
    // lock; a wake-up posted from there would block the exit. Nothing runs after it anyway.
    if (QCoreApplication::closingDown())
        return;
    if (!QCoreApplication::instance()) {
        PARLANE_LOG_ERROR("Executor", "work dropped: there is no application object to run it");
        return;
    }
    // Posts come from any thread (media, capture, serial queues): the hand-over is marked for
    // thread checkers, which do not see the order Qt's event queue gives.
    QMetaObject::invokeMethod(m_context, kovra::platform::handedOver(std::move(work)), Qt::QueuedConnection);
}

void Executor::postAfter(std::chrono::milliseconds delay, std::function<void()> work) const
{
    // A timer only runs on a thread with an event dispatcher, so it is started on the
    // executor's own thread.
    if (isCurrent()) {
        QTimer::singleShot(delay, Qt::PreciseTimer, m_context, std::move(work));
        return;
    }
    QPointer<QObject> context = m_context;
    post([context, delay, work = std::move(work)]() mutable {
        if (context)
            QTimer::singleShot(delay, Qt::PreciseTimer, context.data(), std::move(work));
    });
}

bool Executor::isCurrent() const
{
    return m_context->thread() == QThread::currentThread();
}

} // namespace parlane
