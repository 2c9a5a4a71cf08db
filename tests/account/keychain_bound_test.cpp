#include "app/account/keychain_bound.h"
#include "log_lines.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace kovra::account {
namespace {

using namespace std::chrono_literals;

// A lane whose lines are kept for the test.
struct TestLane {
    explicit TestLane(double budget)
        : lane("kovra.keychain.test", budget)
    {
        lane.setLog([this](const std::string& line) { log.note(line); });
        lane.setOnRecovered([this] { ++recoveries; });
    }
    int linesWith(const std::string& text) const { return log.with(text); }
    LogLines log; // before the lane, whose worker may still log while it stops
    KeychainBound lane;
    std::atomic<int> recoveries { 0 };
};

// The lane's own self-test: control, overdue call, withdrawn call, skip, recovery, other lane.
TEST(KeychainBound, SelfTestPasses)
{
    EXPECT_EQ(KeychainBound::selftestCLI(), 0);
}

TEST(KeychainBound, ABodyCallingItsOwnLaneRunsInline)
{
    TestLane t(0.5);
    const auto outcome = t.lane.run<int>("outer", std::nullopt,
        [&] { return t.lane.run<int>("inner", std::nullopt, [] { return 4; }).value.value_or(-1) + 1; });
    EXPECT_EQ(outcome.value, 5);
}

TEST(KeychainBound, StuckLaneSkipsAtOnceDropsBackgroundWorkAndRecoversOnce)
{
    TestLane t(0.9);
    std::atomic<bool> release { false };
    const auto begun = std::chrono::steady_clock::now();
    const auto overdue = t.lane.run<int>("the identity read", std::nullopt, [&] {
        for (int i = 0; i < 500 && !release; ++i)
            std::this_thread::sleep_for(10ms);
        return 1;
    });
    EXPECT_FALSE(overdue.answered());
    EXPECT_LT(std::chrono::steady_clock::now() - begun, 3s); // the budget, not the body (5 s)
    EXPECT_EQ(
        t.linesWith("did not answer the identity read within 0s; treated as unavailable (not signed out)"),
        1);
    EXPECT_TRUE(t.lane.stuck());

    // Skipped without queueing; one skip line however many calls.
    for (int i = 0; i < 5; ++i) {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(t.lane.run<int>("skipped", std::nullopt, [] { return 2; }).answered());
        EXPECT_LT(std::chrono::steady_clock::now() - start, 600ms); // not the 0.9 s budget
    }
    EXPECT_EQ(t.linesWith("skipped; the keyring service has not answered the identity read"), 1);
    std::atomic<bool> backgroundRan { false };
    t.lane.fireAndForget("retire", [&] { backgroundRan = true; });

    release = true;
    for (int i = 0; i < 300 && t.recoveries == 0; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(t.recoveries.load(), 1);
    EXPECT_EQ(t.linesWith("answered again"), 1);
    EXPECT_EQ(t.lane.run<int>("after", std::nullopt, [] { return 3; }).value, 3);
    EXPECT_FALSE(backgroundRan.load());

    // On a healthy lane background work runs later, the caller not waiting.
    t.lane.fireAndForget("retire", [&] { backgroundRan = true; });
    EXPECT_EQ(t.lane.run<int>("flush", std::nullopt, [] { return 0; }).value, 0);
    EXPECT_TRUE(backgroundRan.load());
}

// A burst never piles up: calls past the pending limit are refused at once and counted.
TEST(KeychainBound, PendingCallsAreBoundedAndRefusalsCounted)
{
    TestLane t(5);
    std::atomic<bool> release { false };
    std::atomic<int> ran { 0 };
    std::atomic<bool> blocking { false };
    t.lane.fireAndForget("blocker", [&] {
        blocking = true;
        for (int i = 0; i < 1000 && !release; ++i)
            std::this_thread::sleep_for(5ms);
    });
    // The blocker runs and the queue is empty (a fixed sleep was too short on a busy machine).
    for (int i = 0; i < 500 && !blocking; ++i)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(blocking);
    for (int i = 0; i < KeychainBound::kMaxPending; ++i)
        t.lane.fireAndForget("queued", [&] { ++ran; });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(t.lane.run<int>("one too many", std::nullopt, [] { return 1; }).answered());
    t.lane.fireAndForget("and another", [&] { ++ran; });
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s); // not the 5 s budget
    EXPECT_EQ(t.lane.refusedCalls(), 2);
    EXPECT_EQ(t.linesWith("refused"), 1);
    release = true;
    for (int i = 0; i < 300 && ran < KeychainBound::kMaxPending; ++i)
        std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ran.load(), KeychainBound::kMaxPending);
}

} // namespace
} // namespace kovra::account
