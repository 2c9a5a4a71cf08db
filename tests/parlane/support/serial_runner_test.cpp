#include "support/async_wait.h"
#include "log_capture.h"
#include "parlane/support/serial_runner.h"

#include <gtest/gtest.h>

#include <vector>

using namespace parlane;

TEST(QueueActorTest, HoldsDropsAndDrainsInOrder)
{
    test::LogCapture::instance().clear();
    std::vector<int> processed;
    QueueActor<int> queue([&](int value) -> QCoro::Task<void> {
        processed.push_back(value);
        co_return;
    });
    EXPECT_EQ(queue.state(), QueueActor<int>::State::suspended);
    for (int value : { 1, 2, 3 })
        test::waitFor(queue.processIfResumed(value));
    test::waitFor(queue.processIfResumed(4, false, false)); // dropped
    test::waitFor(queue.processIfResumed(5, true)); // forced through, queue untouched
    EXPECT_EQ(processed, std::vector<int>({ 5 }));
    EXPECT_EQ(queue.count(), 3u);
    test::waitFor(queue.resume());
    EXPECT_EQ(processed, std::vector<int>({ 5, 1, 2, 3 }));
    EXPECT_EQ(queue.count(), 0u);
    test::waitFor(queue.processIfResumed(6));
    EXPECT_EQ(processed.back(), 6);

    queue.clear();
    EXPECT_TRUE(test::LogCapture::instance().matching(LogLevel::warning, "Clearing queue").empty());
    test::waitFor(queue.processIfResumed(7));
    queue.clear();
    EXPECT_EQ(
        test::LogCapture::instance().matching(LogLevel::warning, "Clearing queue which is not empty").size(),
        1u);
    test::waitFor(queue.resume());
    EXPECT_EQ(processed.back(), 6);
}

TEST(SerialRunnerActorTest, BlocksNeverOverlapAndFailuresDoNotStopTheNext)
{
    SerialRunnerActor<int> runner;
    std::vector<std::string> events;
    auto block = [&](int id, double pause, bool fail) {
        return [&events, id, pause, fail](CancelToken token) -> QCoro::Task<int> {
            events.push_back("start " + std::to_string(id));
            co_await taskSleep(pause, token);
            events.push_back("end " + std::to_string(id));
            if (fail)
                throw std::runtime_error("block failed");
            co_return id;
        };
    };
    // The first block sleeps longest; the others must still wait for it.
    auto first = spawn([&](CancelToken) { return runner.run(block(1, 0.03, true)); });
    auto second = spawn([&](CancelToken) { return runner.run(block(2, 0.0, false)); });
    auto third = spawn([&](CancelToken) { return runner.run(block(3, 0.0, false)); });
    EXPECT_THROW(test::waitFor(first.value()), std::runtime_error);
    EXPECT_EQ(test::waitFor(second.value()), 2);
    EXPECT_EQ(test::waitFor(third.value()), 3);
    EXPECT_EQ(
        events, std::vector<std::string>({ "start 1", "end 1", "start 2", "end 2", "start 3", "end 3" }));
}

TEST(SerialRunnerActorTest, CancellingTheCallerCancelsItsBlock)
{
    SerialRunnerActor<void> runner;
    bool secondRan = false;
    auto token = CancelToken::create();
    auto first = spawn([&](CancelToken) {
        return runner.run([](CancelToken own) -> QCoro::Task<void> { co_await taskSleep(60.0, own); }, token);
    });
    auto second = spawn([&](CancelToken) {
        return runner.run([&](CancelToken) -> QCoro::Task<void> {
            secondRan = true;
            co_return;
        });
    });
    test::drainEvents();
    token.cancel();
    EXPECT_THROW(test::waitFor(first.value()), CancellationError);
    test::waitFor(second.value());
    EXPECT_TRUE(secondRan);
}

namespace {
struct Observer {
    std::vector<int> seen;
};
} // namespace

TEST(AsyncSerialDelegateTest, NotifiesLiveObserverOnlyInOrder)
{
    AsyncSerialDelegate<Observer> delegate;
    auto observer = std::make_shared<Observer>();
    test::waitFor(delegate.notifyAsync([](std::shared_ptr<Observer> o) -> QCoro::Task<void> {
        o->seen.push_back(0);
        co_return;
    }));
    delegate.setDelegate(observer);
    for (int i = 1; i <= 3; ++i) {
        delegate.notifyDetached([i](std::shared_ptr<Observer> o) -> QCoro::Task<void> {
            co_await taskSleep(0.001 * (4 - i));
            o->seen.push_back(i);
        });
    }
    ASSERT_TRUE(test::pumpUntil([&] { return observer->seen.size() == 3; }));
    EXPECT_EQ(observer->seen, std::vector<int>({ 1, 2, 3 }));

    observer.reset();
    bool ran = false;
    test::waitFor(delegate.notifyAsync([&](std::shared_ptr<Observer>) -> QCoro::Task<void> {
        ran = true;
        co_return;
    }));
    EXPECT_FALSE(ran);
}
