#include "engine/streamer/rearm_schedule.h"
#include "engine/streamer/screen_streamer.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kovra;

TEST(StandbyPolicy, IdleIntentLeakAndCableOwners)
{
    EXPECT_TRUE(StandbyPolicy::idleWanted(true, false));
    EXPECT_TRUE(StandbyPolicy::idleWanted(false, true));
    EXPECT_TRUE(StandbyPolicy::idleWanted(true, true));
    EXPECT_FALSE(StandbyPolicy::idleWanted(false, false));
    for (int bits = 0; bits < 8; ++bits) {
        const bool idle = bits & 1, live = bits & 2, restarting = bits & 4;
        EXPECT_EQ(StandbyPolicy::standbyLeak(idle, live, restarting), idle && live && !restarting) << bits;
    }
    EXPECT_EQ(StandbyPolicy::idleLine(true),
        "idle(cable display) → stopping capture (recording indicator off; heal paths suspended)");
    EXPECT_EQ(StandbyPolicy::idleLine(false).rfind("idle(no viewer) → ", 0), 0u);

    EXPECT_EQ(StandbyPolicy::standbyStopAbandonedLine("the capture stream's stop did not return within 3.0s"),
        "standby stop: the capture stream's stop did not return within 3.0s — abandoning the stream");

    CableParkHolders holders;
    const QUuid a = QUuid::createUuid();
    holders.set(true, a);
    holders.set(true, a);
    EXPECT_EQ(holders.owners.size(), 1u);
    holders.set(false, QUuid::createUuid());
    EXPECT_TRUE(holders.holds(a));
    holders.clearAll();
    EXPECT_FALSE(holders.parked());
}

TEST(ReArmSchedule, PausesGrowFromFiveSecondsAndStopAtAMinute)
{
    EXPECT_EQ(ReArmSchedule::pauseSeconds(1), 5);
    EXPECT_EQ(ReArmSchedule::pauseSeconds(4), 40);
    EXPECT_EQ(ReArmSchedule::pauseSeconds(5), 60);
    EXPECT_EQ(ReArmSchedule::pauseSeconds(1000), 60);
    EXPECT_EQ(ReArmSchedule::pauseSeconds(0), 5) << "an attempt number below 1 counts as the first";
}

TEST(DisplayWakeHold, OnlyTheNewestWakesReleaseCounts)
{
    DisplayWakeHold hold;
    const auto first = hold.noteWake();
    const auto second = hold.noteWake();
    EXPECT_FALSE(hold.releaseDue(first));
    EXPECT_TRUE(hold.releaseDue(second));
}
