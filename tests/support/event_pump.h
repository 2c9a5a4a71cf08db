// The Qt loop run until a condition holds, without spinning a core; support/async_wait.h builds the
// tests' waits on it, and the media-server test clients use it as it is.
#pragma once

#include <QAbstractEventDispatcher>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <functional>

namespace kovra::test {

/// Runs the Qt loop until `done()` is true or `limit` passes, sleeping between events; returns
/// the last answer of `done()`, which is not asked again once it held (it may act, as a join does).
/// For loops that pace work (a frame every 33 ms) or already carry their own bound.
inline bool pumpUntilUnscaled(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    QElapsedTimer timer, asking;
    timer.start();
    const auto bound = limit.count();
    // processEvents() returns at once when nothing is pending: a bare loop of it spins a core that
    // the children and peers under test need. Each pass first sleeps until an event comes, at most
    // 5 ms (the tick; a tick of 1 ms woke an idle wait a thousand times a second), so a condition that no
    // event of this thread announces (a file, another thread's flag) is still asked often; then it handles
    // everything that is ready, as before, so the condition is asked once the work an event started (a
    // coroutine's end, its frame's release) has run.
    const bool canWait = QAbstractEventDispatcher::instance() != nullptr;
    QTimer tick;
    if (canWait) {
        tick.setTimerType(Qt::PreciseTimer);
        tick.start(5);
    }
    const auto turn = [&] {
        if (canWait)
            QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    };
    bool held = false;
    for (;;) {
        asking.start();
        held = done();
        const qint64 cost = asking.nsecsElapsed() / 1000000;
        if (held || timer.elapsed() >= bound)
            break;
        // A condition that costs more than a millisecond to ask (a child process, a walk of /proc
        // or of a display's windows) is asked again only after ten times its cost, at most 100 ms
        // on: waiting on it leaves the cores to what it waits for.
        const qint64 next = cost >= 1 ? timer.elapsed() + std::min<qint64>(10 * cost, 100) : 0;
        do
            turn();
        while (timer.elapsed() < next && timer.elapsed() < bound);
    }
    return held;
}

} // namespace kovra::test
