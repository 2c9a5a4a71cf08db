#include "log_capture.h"
#include "parlane/support/serial_queue.h"
#include "parlane/support/task_helpers.h"
#include "support/async_wait.h"

#include <QThread>
#include <gtest/gtest.h>
#include <qcoro/qcorotask.h>

#include <atomic>
#include <thread>
#include <unordered_set>
#include <vector>

using namespace parlane;
using namespace std::chrono_literals;

TEST(CancelTokenTest, HandlersRunOnceAndChildrenFollowParent)
{
    auto token = CancelToken::create();
    auto child = token.child();
    int runs = 0;
    int dropped = 0;
    auto keep = token.onCancel([&] { ++runs; });
    {
        auto gone = token.onCancel([&] { ++dropped; });
    }
    EXPECT_FALSE(child.isCancelled());
    token.cancel();
    token.cancel();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(dropped, 0);
    EXPECT_TRUE(child.isCancelled());
    EXPECT_THROW(child.checkCancellation(), CancellationError);

    // Registering on a cancelled token runs the handler at once.
    int late = 0;
    auto lateRegistration = token.onCancel([&] { ++late; });
    EXPECT_EQ(late, 1);
    // A default token never cancels.
    CancelToken never;
    never.cancel();
    EXPECT_FALSE(never.isCancelled());
}

TEST(ContinuationTest, ResumesExactlyOnceFromAnotherThread)
{
    std::optional<Continuation<int>> pending;
    auto waiter = [&]() -> QCoro::Task<int> {
        co_return co_await withContinuation<int>([&](Continuation<int> c) { pending = c; });
    };
    bool results[3] = {};
    // The task starts at once and suspends inside withContinuation before waiter() returns.
    auto task = waiter();
    ASSERT_TRUE(pending);
    std::thread other([&] {
        results[0] = pending->resume(7);
        results[1] = pending->resume(8);
        results[2] = pending->resumeThrowing(std::make_exception_ptr(std::runtime_error("late")));
    });
    other.join();
    EXPECT_EQ(test::waitFor(std::move(task)), 7);
    EXPECT_TRUE(results[0]);
    EXPECT_FALSE(results[1]);
    EXPECT_FALSE(results[2]);
}

TEST(ContinuationTest, DroppedContinuationFailsWaiterWithCancellation)
{
    auto waiter
        = []() -> QCoro::Task<int> { co_return co_await withContinuation<int>([](Continuation<int>) {}); };
    EXPECT_THROW(test::waitFor(waiter()), CancellationError);
    auto throwing = []() -> QCoro::Task<int> {
        co_return co_await withContinuation<int>(
            [](Continuation<int>) { throw std::runtime_error("start"); });
    };
    EXPECT_THROW(test::waitFor(throwing()), std::runtime_error);
}

TEST(TaskHandleTest, SpawnStartsLaterAndDeliversValueOrFailure)
{
    bool started = false;
    auto handle = spawn([&](CancelToken) -> QCoro::Task<int> {
        started = true;
        co_return 5;
    });
    EXPECT_FALSE(started);
    EXPECT_EQ(test::waitFor(handle.value()), 5);
    EXPECT_TRUE(handle.isFinished());
    EXPECT_EQ(test::waitFor(handle.value()), 5);

    auto failing = spawn([](CancelToken) -> QCoro::Task<void> {
        throw std::runtime_error("boom");
        co_return;
    });
    EXPECT_THROW(test::waitFor(failing.value()), std::runtime_error);
}

TEST(TaskHandleTest, EveryWaiterGetsTheValueOfAMoveOnlyEmptiedType)
{
    // A shared pointer is emptied by a move: each of two waiters, and a third after the end, must
    // still see the value (a coalesced fetch hands one result to several callers).
    auto handle = spawn([](CancelToken) -> QCoro::Task<std::shared_ptr<const int>> {
        co_await parlane::taskSleep(0.01);
        co_return std::make_shared<const int>(9);
    });
    auto first = handle.value();
    auto second = handle.value();
    const auto a = test::waitFor(std::move(first));
    const auto b = test::waitFor(std::move(second));
    const auto c = test::waitFor(handle.value());
    ASSERT_TRUE(a && b && c);
    EXPECT_EQ(*a, 9);
    EXPECT_EQ(a, b);
    EXPECT_EQ(b, c);
}

TEST(TaskHandleTest, CancelWakesASuspendedSleep)
{
    auto handle = spawn([](CancelToken token) -> QCoro::Task<void> { co_await taskSleep(60.0, token); });
    test::drainEvents();
    EXPECT_FALSE(handle.isFinished());
    handle.cancel();
    EXPECT_THROW(test::waitFor(handle.value()), CancellationError);

    // A waiter's cancellation reaches the task it waits for.
    auto inner = spawn([](CancelToken token) -> QCoro::Task<void> { co_await taskSleep(60.0, token); });
    auto waiterToken = CancelToken::create();
    auto outer
        = spawn([&](CancelToken token) -> QCoro::Task<void> { co_await inner.value(token); }, waiterToken);
    test::drainEvents();
    waiterToken.cancel();
    EXPECT_THROW(test::waitFor(outer.value()), CancellationError);
    EXPECT_TRUE(inner.isCancelled());
}

TEST(TaskHandleTest, WithTimeoutReturnsValueTimesOutOrCancels)
{
    auto fast = []() -> QCoro::Task<int> {
        co_return co_await withTimeout(1s, [](CancelToken) -> QCoro::Task<int> { co_return 3; });
    };
    EXPECT_EQ(test::waitFor(fast()), 3);

    CancelToken bodyToken;
    auto slow = [&]() -> QCoro::Task<int> {
        co_return co_await withTimeout(
            20ms,
            [&](CancelToken token) -> QCoro::Task<int> {
                bodyToken = token;
                co_await taskSleep(60.0, token);
                co_return 1;
            },
            {}, "Join");
    };
    try {
        test::waitFor(slow());
        FAIL() << "expected a time-out";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::timedOut);
        EXPECT_EQ(error.message(), "Join timed out");
    }
    EXPECT_TRUE(bodyToken.isCancelled());

    // A body that ignores cancellation does not hold up the cancelled caller.
    auto token = CancelToken::create();
    bool bodyEnded = false;
    auto cancelled = [&]() -> QCoro::Task<int> {
        co_return co_await withTimeout(
            60s,
            [&](CancelToken) -> QCoro::Task<int> {
                co_await taskSleep(0.2);
                bodyEnded = true;
                co_return 1;
            },
            token);
    };
    QTimer::singleShot(5ms, [&] { token.cancel(); });
    EXPECT_THROW(test::waitFor(cancelled()), CancellationError);
    EXPECT_FALSE(bodyEnded);
    EXPECT_TRUE(test::pumpUntil([&] { return bodyEnded; }));
}

TEST(TaskHandleTest, AnyTaskCancellableCancelsOnLastRelease)
{
    auto handle = spawn([](CancelToken token) -> QCoro::Task<void> { co_await taskSleep(60.0, token); });
    std::unordered_set<AnyTaskCancellable> set;
    {
        AnyTaskCancellable owner(handle);
        set.insert(owner);
        set.insert(owner);
        EXPECT_EQ(set.size(), 1u);
    }
    EXPECT_FALSE(handle.isCancelled());
    set.clear();
    EXPECT_TRUE(handle.isCancelled());
    EXPECT_THROW(test::waitFor(handle.value()), CancellationError);
    EXPECT_NE(AnyTaskCancellable([] {}), AnyTaskCancellable([] {}));
}

TEST(TaskHandleTest, DiscardingLogsFailureAndCompletes)
{
    test::LogCapture::instance().clear();
    auto handle = discarding([](CancelToken) -> QCoro::Task<void> {
        throw std::runtime_error("disk full");
        co_return;
    });
    EXPECT_NO_THROW(test::waitFor(handle.value()));
    const auto lines = test::LogCapture::instance().matching(LogLevel::error, "Task error: disk full");
    EXPECT_EQ(lines.size(), 1u);

    auto parent = CancelToken::create();
    auto child
        = discarding([](CancelToken token) -> QCoro::Task<void> { co_await taskSleep(60.0, token); }, parent);
    parent.cancel();
    EXPECT_NO_THROW(test::waitFor(child.value()));
}

TEST(TaskHandleTest, WorkStartedOnThreadsWithoutALoopRunsOnTheMainLoop)
{
    // A plain thread and a serial queue's worker (where delegate callbacks run) have no event loop:
    // work they start, with its sleeps and time-outs, runs on the main loop.
    const auto mainThread = QThread::currentThread();
    std::atomic<QThread*> bodyThread { nullptr };
    std::atomic<QThread*> afterSleepThread { nullptr };
    std::atomic<bool> innerTimedOut { false };
    std::optional<TaskHandle<int>> handle;
    std::thread starter([&] {
        handle = spawn([&](CancelToken token) -> QCoro::Task<int> {
            bodyThread = QThread::currentThread();
            co_await taskSleep(0.01, token);
            afterSleepThread = QThread::currentThread();
            auto slowBody = [](CancelToken inner) -> QCoro::Task<void> { co_await taskSleep(30.0, inner); };
            try {
                auto bounded = withTimeout(20ms, slowBody, token, "Inner");
                co_await bounded;
            } catch (const ParlaneError& error) {
                innerTimedOut = error.type() == ParlaneErrorType::timedOut;
            }
            co_return 7;
        });
    });
    starter.join();
    ASSERT_TRUE(handle);
    EXPECT_EQ(test::await(handle->value(), 5s), 7);
    EXPECT_EQ(bodyThread.load(), mainThread);
    EXPECT_EQ(afterSleepThread.load(), mainThread);
    EXPECT_TRUE(innerTimedOut);

    SerialQueue queue("test.delegates");
    std::atomic<int> ran { 0 };
    for (int i = 0; i < 10; ++i) {
        queue.async([&] {
            detachedDiscarding([&](CancelToken token) -> QCoro::Task<void> {
                co_await taskSleep(0.001, token);
                if (QThread::currentThread() == mainThread)
                    ++ran;
            });
        });
    }
    EXPECT_TRUE(test::pumpUntil([&] { return ran == 10; }));
}

TEST(ExecutorTest, WorkPostedFromOtherThreadsRunsOnMainInPostOrderAndSeesTheirWrites)
{
    // Each thread writes plain (non-atomic) values and posts work that reads them on the main
    // thread; the threads stay alive until the main thread has run everything, so only the
    // executor's hand-over orders the writes before the reads.
    constexpr int kThreads = 3;
    constexpr int kPosts = 50;
    const auto mainThread = QThread::currentThread();
    struct Slot {
        int written = 0;
    };
    std::vector<std::vector<Slot>> cells(kThreads, std::vector<Slot>(kPosts));
    std::vector<std::vector<int>> seen(kThreads);
    std::atomic<int> offMain { 0 };
    std::atomic<bool> finished { false };
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPosts; ++i) {
                cells[t][i].written = t * 1000 + i;
                Executor::main().post([&, t, i] {
                    if (QThread::currentThread() != mainThread)
                        ++offMain;
                    seen[t].push_back(cells[t][i].written);
                });
            }
            for (int i = 0; i < 20'000 && !finished; ++i)
                std::this_thread::sleep_for(1ms);
        });
    }
    const bool allRan = test::pumpUntil(
        [&] {
            for (const auto& s : seen) {
                if (int(s.size()) < kPosts)
                    return false;
            }
            return true;
        },
        10s);
    finished = true;
    for (auto& thread : threads)
        thread.join();
    ASSERT_TRUE(allRan);
    EXPECT_EQ(offMain.load(), 0);
    for (int t = 0; t < kThreads; ++t) {
        std::vector<int> expected;
        for (int i = 0; i < kPosts; ++i)
            expected.push_back(t * 1000 + i);
        EXPECT_EQ(seen[t], expected) << "thread " << t;
    }
}
