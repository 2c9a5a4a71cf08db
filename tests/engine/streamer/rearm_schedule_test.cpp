#include "engine/streamer/rearm_schedule.h"
#include "engine/streamer/screen_streamer.h"

#include <gtest/gtest.h>

#include <vector>

using namespace kovra;

namespace {
ReArmWatchdog::Flags dead()
{
    return { true, false, false, false, false };
}
} // namespace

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

    EXPECT_EQ(StandbyPolicy::standbyStopAbandonedLine("SCStream.stopCapture did not return within 3.0s"),
        "standby stop: SCStream.stopCapture did not return within 3.0s — abandoning the stream");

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

TEST(ReArmWatchdog, DeadCaptureIsRevivedWithGrowingPausesOnTheTwoSecondTicks)
{
    EXPECT_EQ(ReArmSchedule::pauseSeconds(1), 5);
    EXPECT_EQ(ReArmSchedule::pauseSeconds(4), 40);
    EXPECT_EQ(ReArmSchedule::pauseSeconds(5), 60);
    EXPECT_EQ(ReArmSchedule::pauseSeconds(1000), 60);

    ReArmWatchdog watchdog;
    std::vector<double> attempts;
    std::vector<std::string> lines;
    for (double now = 2; now <= 300; now += ReArmSchedule::tickSeconds) {
        const auto action = watchdog.tick(dead(), now);
        if (action.kind == ReArmWatchdog::Action::Kind::revive) {
            attempts.push_back(now);
            lines.push_back(action.line);
        }
    }
    EXPECT_EQ(attempts, (std::vector<double> { 2, 8, 18, 38, 78, 138, 198, 258 }));
    EXPECT_EQ(lines[0], "re-arm: capture dead (attempt 1, next in 5s) → recreating");
    EXPECT_EQ(lines[2], "re-arm: capture dead (attempt 3, next in 20s) → recreating");
    EXPECT_TRUE(watchdog.captureStalled(dead(), 23));
    EXPECT_FALSE(watchdog.captureStalled(dead(), 22));

    watchdog.noteStartSucceeded(300);
    EXPECT_EQ(watchdog.attempts(), 0);
    EXPECT_EQ(watchdog.tick(dead(), 302).attempt, 1); // the series starts over
}

TEST(ReArmWatchdog, StandbyLeakIsEnforcedOnceAndNothingElseRunsMeanwhile)
{
    ReArmWatchdog watchdog;
    ReArmWatchdog::Flags leak { true, true, true, false, false };
    EXPECT_EQ(watchdog.tick(leak, 2).kind, ReArmWatchdog::Action::Kind::enforceStandby);
    leak.enforcingStandby = true;
    EXPECT_EQ(watchdog.tick(leak, 4).kind, ReArmWatchdog::Action::Kind::none);
    ReArmWatchdog::Flags restarting = dead();
    restarting.restarting = true;
    EXPECT_EQ(watchdog.tick(restarting, 6).kind, ReArmWatchdog::Action::Kind::none);
    ReArmWatchdog::Flags idle = dead();
    idle.intentionalIdle = true;
    EXPECT_EQ(watchdog.tick(idle, 8).kind, ReArmWatchdog::Action::Kind::none);
}

TEST(ReArmWatchdog, AStreamThatKeepsStoppingBacksOffInsteadOfLooping)
{
    using V = ReArmWatchdog::StopVerdict;
    ReArmWatchdog watchdog;
    double now = 0;
    watchdog.noteStartSucceeded(now);
    EXPECT_EQ(watchdog.noteStreamStopped(now + 100), V::restartNow); // after a long run: at once
    now = 100;
    watchdog.noteStartSucceeded(now);
    EXPECT_EQ(watchdog.noteStreamStopped(now + 1), V::restartNow); // the first quick stop too

    // From the second quick stop in a row, the restart waits for the watchdog with growing pauses.
    std::vector<double> waits;
    for (int i = 0; i < 6; ++i) {
        now += 1;
        watchdog.noteStartSucceeded(now);
        now += 1;
        ASSERT_EQ(watchdog.noteStreamStopped(now), V::leaveToWatchdog);
        waits.push_back(watchdog.nextReArmAt() - now);
        double t = now;
        ReArmWatchdog::Action action;
        for (int tick = 0; tick < 100 && action.kind != ReArmWatchdog::Action::Kind::revive; ++tick) {
            t += ReArmSchedule::tickSeconds;
            action = watchdog.tick(dead(), t);
        }
        ASSERT_EQ(action.kind, ReArmWatchdog::Action::Kind::revive);
        EXPECT_GE(t - now, waits.back());
        now = t;
    }
    EXPECT_EQ(waits, (std::vector<double> { 5, 10, 20, 40, 60, 60 }));

    // A stream that then runs for a while is forgiven.
    watchdog.noteStartSucceeded(now);
    EXPECT_EQ(watchdog.noteStreamStopped(now + 61), V::restartNow);
}

TEST(DisplayWakeHold, OnlyTheNewestWakesReleaseCounts)
{
    DisplayWakeHold hold;
    const auto first = hold.noteWake();
    const auto second = hold.noteWake();
    EXPECT_FALSE(hold.releaseDue(first));
    EXPECT_TRUE(hold.releaseDue(second));
}
