#include "support/async_wait.h"
#include "log_capture.h"
#include "manual_clock.h"
#include "parlane/support/async_timer.h"

#include <gtest/gtest.h>

using namespace parlane;

namespace {
// Lets every woken task run until it suspends again.
void settle()
{
    test::drainEvents();
}
} // namespace

TEST(AsyncTimerTest, RunsOncePerIntervalAndKeepsGoingAfterFailures)
{
    test::LogCapture::instance().clear();
    auto clock = test::ManualClock::create();
    auto timer = std::make_shared<AsyncTimer>(2.0, clock->sleepFunction());
    int runs = 0;
    timer->setTimerBlock([&]() -> QCoro::Task<void> {
        ++runs;
        throw std::runtime_error("ping failed");
        co_return;
    });
    timer->startIfStopped();
    timer->startIfStopped();
    settle();
    EXPECT_EQ(clock->sleeperCount(), 1u); // one loop only
    clock->advance(1.999);
    settle();
    EXPECT_EQ(runs, 0);
    clock->advance(0.001);
    settle();
    EXPECT_EQ(runs, 1);
    clock->advance(2.0);
    settle();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(
        test::LogCapture::instance().matching(LogLevel::error, "Error in timer block: ping failed").size(),
        2u);

    timer->restart();
    timer->restart();
    settle();
    EXPECT_EQ(clock->sleeperCount(), 1u);
    timer->cancel();
    settle();
    EXPECT_EQ(clock->sleeperCount(), 0u);
    EXPECT_FALSE(timer->isRunning());
}

TEST(AsyncTimerTest, IntervalAndBlockChangesApplyFromTheNextWait)
{
    auto clock = test::ManualClock::create();
    auto timer = std::make_shared<AsyncTimer>(5.0, clock->sleepFunction());
    std::vector<std::string> runs;
    timer->setTimerBlock([&]() -> QCoro::Task<void> {
        runs.push_back("old");
        co_return;
    });
    timer->restart();
    settle();
    timer->setTimerInterval(1.0);
    timer->setTimerBlock([&]() -> QCoro::Task<void> {
        runs.push_back("new");
        co_return;
    });
    clock->advance(1.0);
    settle();
    EXPECT_TRUE(runs.empty()); // the current 5 s wait is not shortened
    clock->advance(4.0);
    settle();
    EXPECT_EQ(runs, std::vector<std::string>({ "old" }));
    clock->advance(1.0);
    settle();
    EXPECT_EQ(runs, std::vector<std::string>({ "old", "new" }));

    // Destroying the timer ends its loop.
    timer.reset();
    settle();
    EXPECT_EQ(clock->sleeperCount(), 0u);
}

TEST(DebounceTest, RunsOnlyTheLastActionOneDelayAfterIt)
{
    auto clock = test::ManualClock::create();
    Debounce debounce(0.5, clock->sleepFunction());
    std::vector<int> ran;
    for (int i = 1; i <= 3; ++i) {
        debounce.schedule([&ran, i]() -> QCoro::Task<void> {
            ran.push_back(i);
            co_return;
        });
        settle();
        clock->advance(0.2);
    }
    settle();
    EXPECT_TRUE(ran.empty());
    clock->advance(0.299);
    settle();
    EXPECT_TRUE(ran.empty());
    clock->advance(0.001);
    settle();
    EXPECT_EQ(ran, std::vector<int>({ 3 }));
    clock->advance(10.0);
    settle();
    EXPECT_EQ(ran, std::vector<int>({ 3 }));
}

TEST(RetryingTest, RetriesWithPausesAndPrintsProgress)
{
    struct Case {
        int totalAttempts;
        int failures;
        bool succeeds;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        { 3, 2, true,
            { "[Retry] Attempt 1 of 3, delay: 0.5", "[Retry] Waiting for 0.5 seconds...",
                "[Retry] Attempt 2 of 3, delay: 0.5", "[Retry] Waiting for 0.5 seconds..." } },
        { 3, 3, false,
            { "[Retry] Attempt 1 of 3, delay: 0.5", "[Retry] Waiting for 0.5 seconds...",
                "[Retry] Attempt 2 of 3, delay: 0.5", "[Retry] Waiting for 0.5 seconds..." } },
        { 1, 0, true, {} },
        { 2, 0, true, { "[Retry] Attempt 1 of 2, delay: 0.5" } },
    };
    for (const auto& c : cases) {
        auto clock = test::ManualClock::create();
        std::vector<std::pair<int, int>> calls;
        testing::internal::CaptureStdout();
        auto task = retrying<int>(
            c.totalAttempts, 0.5,
            [&](int attempt, int total) -> QCoro::Task<int> {
                calls.emplace_back(attempt, total);
                if (static_cast<int>(calls.size()) <= c.failures)
                    throw std::runtime_error("attempt " + std::to_string(attempt) + " failed");
                co_return attempt * 10;
            },
            clock->sleepFunction());
        for (int step = 0; step < 10 && !task.isFinished(); ++step) {
            settle();
            clock->advance(0.5);
        }
        settle();
        const std::string out = testing::internal::GetCapturedStdout();
        std::string expected;
        for (const auto& line : c.lines)
            expected += line + "\n";
        EXPECT_EQ(out, expected) << c.totalAttempts << "/" << c.failures;
        ASSERT_TRUE(task.isFinished());
        if (c.succeeds) {
            EXPECT_EQ(test::waitFor(task.value()), c.failures + 1 == 0 ? 10 : (c.failures + 1) * 10);
        } else {
            try {
                test::waitFor(task.value());
                ADD_FAILURE() << "expected the last failure";
            } catch (const std::runtime_error& error) {
                EXPECT_STREQ(error.what(), "attempt 3 failed");
            }
        }
        EXPECT_EQ(calls.back(), std::make_pair(std::min(c.failures + 1, c.totalAttempts), c.totalAttempts));
    }
}

TEST(RetryingTest, DelayFunctionAndFloatText)
{
    EXPECT_EQ(defaultFloatText(0.5), "0.5");
    EXPECT_EQ(defaultFloatText(2.0), "2.0");
    EXPECT_EQ(defaultFloatText(0.1), "0.1");
    auto clock = test::ManualClock::create();
    std::vector<int> calls;
    testing::internal::CaptureStdout();
    auto task = retrying<void>(
        3, std::function<double(int)>([](int index) { return 1.0 + index; }),
        [&](int attempt, int) -> QCoro::Task<void> {
            calls.push_back(attempt);
            throw std::runtime_error("no");
            co_return;
        },
        clock->sleepFunction());
    settle();
    clock->advance(1.0);
    settle();
    task.cancel(); // cancelled during the 2 s pause after attempt 2
    settle();
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("[Retry] Attempt 2 of 3, delay: 2.0"), std::string::npos);
    EXPECT_THROW(test::waitFor(task.value()), CancellationError);
    EXPECT_EQ(calls, std::vector<int>({ 1, 2 }));
}
