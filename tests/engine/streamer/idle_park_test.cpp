#include "engine/streamer/idle_park.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

using namespace kovra;

TEST(StatsParkLatch, TracksTheLastStateAppliedToTheCurrentTrack)
{
    StatsParkLatch latch;
    int a = 0;
    int b = 0;
    EXPECT_EQ(latch.transition(true, &a), std::nullopt); // an unseen track reports already
    EXPECT_EQ(latch.transition(false, &a), std::optional<bool>(false));
    EXPECT_EQ(latch.transition(false, &a), std::nullopt);
    EXPECT_FALSE(latch.current(&a));
    EXPECT_EQ(latch.transition(false, &b), std::optional<bool>(false)); // B starts as reporting
    EXPECT_TRUE(latch.current(&a)); // the latch now holds B only
    EXPECT_EQ(latch.transition(true, &b), std::optional<bool>(true));
}

TEST(StatsParkLatch, StepsRunInOrderOffTheCallerThreadAndDrainWaitsForThem)
{
    StatsParkLatch latch;
    std::mutex m;
    std::vector<int> order;
    std::atomic<bool> onCaller { false };
    const auto caller = std::this_thread::get_id();
    latch.enqueue([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(80)); // a slow first step
        onCaller = onCaller || std::this_thread::get_id() == caller;
        std::lock_guard lock(m);
        order.push_back(1);
    });
    latch.enqueue([&] {
        std::lock_guard lock(m);
        order.push_back(2);
    });
    latch.enqueue([&] {
        std::lock_guard lock(m);
        order.push_back(3);
    });
    latch.drain();
    std::lock_guard lock(m);
    EXPECT_EQ(order, (std::vector<int> { 1, 2, 3 }));
    EXPECT_FALSE(onCaller);
}

TEST(IdleTimers, SwitchesAndTimerRules)
{
    EXPECT_TRUE(IdleStatsPark::shouldReport(0, false, false, false));
    EXPECT_FALSE(IdleStatsPark::shouldReport(0, false, false, true));
    EXPECT_TRUE(IdleStatsPark::shouldReport(1, false, false, true));
    EXPECT_TRUE(IdleStatsPark::shouldReport(0, true, false, true));
    EXPECT_TRUE(IdleStatsPark::shouldReport(0, false, true, true));
    EXPECT_FALSE(IdleStatsPark::enabled({ { "KOVRA_IDLE_STATS_PARK", "0" } }));
    EXPECT_TRUE(IdleTimers::pointerSlowEnabled({ { "KOVRA_PTR_IDLE_SLOW", "off" } }));
    EXPECT_FALSE(IdleTimers::cfpsTimerWanted(true, false, true));
    EXPECT_TRUE(IdleTimers::cfpsTimerWanted(true, false, false));
    EXPECT_FALSE(IdleTimers::cfpsTimerWanted(false, true, false));
    EXPECT_FALSE(IdleTimers::cfpsCancelEnabled({ { "KOVRA_CFPS_IDLE_CANCEL", "0" } }));
}
