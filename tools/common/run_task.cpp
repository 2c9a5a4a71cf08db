#include "run_task.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <exception>
#include <memory>

namespace kovra::glass {

namespace {

volatile std::sig_atomic_t interruptFlag = 0;

void onInterrupt(int)
{
    interruptFlag = 1;
}

struct RunState {
    bool done = false;
    std::string error;
    QEventLoop* loop = nullptr;
};

QCoro::Task<void> runner(std::shared_ptr<RunState> state, QCoro::Task<void> inner)
{
    try {
        co_await inner;
    } catch (const std::exception& e) {
        state->error = e.what();
        if (state->error.empty())
            state->error = "unknown failure";
    } catch (...) {
        state->error = "unknown failure";
    }
    state->done = true;
    if (state->loop)
        state->loop->quit();
}

} // namespace

RunOutcome runTask(QCoro::Task<void> task, std::chrono::milliseconds timeout,
    const std::function<bool()>& interrupted, std::string& error)
{
    auto state = std::make_shared<RunState>();
    auto running = runner(state, std::move(task));
    if (!state->done) {
        QEventLoop loop;
        QTimer deadline;
        deadline.setSingleShot(true);
        QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
            if (interrupted && interrupted())
                loop.quit();
        });
        deadline.start(timeout);
        poll.start(50);
        state->loop = &loop;
        loop.exec();
        state->loop = nullptr;
    }
    if (!state->done)
        return interrupted && interrupted() ? RunOutcome::interrupted : RunOutcome::timedOut;
    if (!state->error.empty()) {
        error = state->error;
        return RunOutcome::failed;
    }
    return RunOutcome::done;
}

bool runLoop(std::chrono::milliseconds duration, const std::function<bool()>& interrupted,
    const std::function<bool()>& done)
{
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, &loop, &QEventLoop::quit);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if ((interrupted && interrupted()) || (done && done()))
            loop.quit();
    });
    deadline.start(duration);
    poll.start(50);
    loop.exec();
    return !(interrupted && interrupted());
}

void installInterruptFlag()
{
    std::signal(SIGINT, onInterrupt);
    std::signal(SIGTERM, onInterrupt);
}

bool interruptRequested()
{
    return interruptFlag != 0;
}

} // namespace kovra::glass
