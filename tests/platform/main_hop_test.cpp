// The bounded hop: what became of the work in each of its three outcomes, decided once.
#include "platform/main_hop.h"

#include <QCoreApplication>
#include <QThread>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace kovra::platform {
namespace {

using namespace std::chrono_literals;
using Kind = HopOutcome<int>::Kind;

TEST(MainHop, OnTheMainThreadTheWorkRunsAtOnceWithoutALimit)
{
    const auto outcome = MainHop::run(1ms, [] {
        std::this_thread::sleep_for(20ms);
        return 7;
    });
    EXPECT_EQ(outcome.kind, Kind::ran);
    EXPECT_EQ(outcome.value, 7);
}

TEST(MainHop, ABusyMainThreadMeansNotRunAndNeverRun)
{
    std::atomic<bool> ran { false };
    HopOutcome<int> outcome;
    std::thread caller([&] {
        outcome = MainHop::run(50ms, [&] {
            ran = true;
            return 1;
        });
    });
    caller.join(); // the main thread is busy here the whole time
    EXPECT_EQ(outcome.kind, Kind::notRun);
    QCoreApplication::processEvents();
    QCoreApplication::sendPostedEvents();
    EXPECT_FALSE(ran) << "withdrawn work never starts";
}

TEST(MainHop, WorkStillRunningAtTheLimitIsUnfinishedAndCompletes)
{
    std::atomic<bool> finishedWork { false };
    std::atomic<bool> answered { false };
    HopOutcome<int> outcome;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The limit bounds how long the main thread, pumping below, takes to pick up the posted work:
    // a few milliseconds idle, but a loaded two-core machine can leave this process unscheduled
    // for hundreds of them, and work not started by then is rightly notRun. The work itself holds
    // until the caller has its answer, so it is still running at the limit however late it began.
    std::thread caller([&] {
        outcome = MainHop::run(2s, [&] {
            while (!answered && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            finishedWork = true;
            return 2;
        });
        answered = true;
    });
    while (!answered && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    caller.join();
    EXPECT_EQ(outcome.kind, Kind::unfinished);
    EXPECT_FALSE(outcome.value);
    EXPECT_TRUE(finishedWork);
}

TEST(MainHop, QuickWorkFromAnotherThreadRunsWithItsValue)
{
    HopOutcome<std::string> outcome;
    std::atomic<bool> answered { false };
    std::thread caller([&] {
        outcome = MainHop::run(5s, [] { return std::string("done"); });
        answered = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!answered && std::chrono::steady_clock::now() < deadline)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    caller.join();
    EXPECT_TRUE(outcome.ran());
    EXPECT_EQ(outcome.value, "done");
}

TEST(MainHop, AThreadWaitingOnItsOwnQueueGetsNotRun)
{
    QThread thread;
    QObject worker;
    worker.moveToThread(&thread);
    thread.start();
    std::atomic<bool> ran { false };
    std::atomic<HopOutcome<std::monostate>::Kind> kind { HopOutcome<std::monostate>::Kind::ran };
    // Handed over with a mark: Qt's queue orders nothing in a thread checker's eyes.
    QMetaObject::invokeMethod(&worker,
        handedOver([&] { kind = MainHop::run(50ms, &worker, [&] { ran = true; }).kind; }),
        Qt::BlockingQueuedConnection);
    thread.quit();
    thread.wait();
    EXPECT_EQ(kind, HopOutcome<std::monostate>::Kind::notRun);
    EXPECT_FALSE(ran);
}

} // namespace
} // namespace kovra::platform
