#include "parlane/support/continuation.h"

#include <QCoreApplication>
#include <QMetaObject>
#include <QThread>

namespace parlane {

Executor Executor::current()
{
    auto* app = QCoreApplication::instance();
    if (app && app->thread() == QThread::currentThread())
        return Executor(app);
    // One context object per worker thread, living as long as the thread.
    thread_local std::unique_ptr<QObject> context = std::make_unique<QObject>();
    return Executor(context.get());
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
    if (!QCoreApplication::instance() || QCoreApplication::closingDown())
        return;
    QMetaObject::invokeMethod(m_context, std::move(work), Qt::QueuedConnection);
}

bool Executor::isCurrent() const
{
    return m_context->thread() == QThread::currentThread();
}

} // namespace parlane
