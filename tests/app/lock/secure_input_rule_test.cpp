// The host lock's small decisions: who owns the keyboard under another client's grab, the remote
// age, the age words, the idle minutes, the foreground ask's pace and the watchdog's health.
#include "app/lock/secure_input_rule.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kovra {
namespace {

using namespace KovraLockSecureInput;
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(LockSecureInputRule, DecidesWhoOwnsTheKeyboardFirstMatchWins)
{
    struct Case {
        bool secure, active, strict, viewer;
        double remote, local;
        Verdict want;
    };
    const double nan = std::nan("");
    const Case cases[] = {
        { true, false, false, true, 5, 60, Verdict::yieldToViewer }, // a remote password field
        { true, false, false, true, 120, 60, Verdict::yieldToViewer },
        { true, false, false, true, 120.5, 60, Verdict::viewerIdle },
        { true, false, false, true, -1, 60, Verdict::viewerIdle }, // a clock stepped back
        { true, false, false, true, inf, inf, Verdict::viewerIdle },
        { true, false, false, true, 5, nan, Verdict::touchedHere },
        { true, false, false, true, 5, 2, Verdict::touchedHere },
        { true, false, false, true, 5, 15, Verdict::touchedHere },
        { true, false, false, true, 5, 15.5, Verdict::yieldToViewer },
        { true, false, false, false, 5, 1, Verdict::nobodyConnected }, // the old rule stands
        { true, false, true, true, 5, 60, Verdict::strictSetting },
        { false, false, true, true, 5, 1, Verdict::nothingToDo },
        { true, true, true, false, 5, 1, Verdict::nothingToDo },
    };
    for (const auto& c : cases) {
        const Reading r { c.secure, c.active, c.strict, c.viewer, c.remote, c.local };
        EXPECT_EQ(decide(r), c.want) << c.remote << " " << c.local;
    }
    EXPECT_EQ(reason(Verdict::touchedHere), "someone touched the keyboard, mouse or trackpad at this computer");
    EXPECT_EQ(reason(Verdict::yieldToViewer), "");
}

TEST(LockSecureInputRule, RemoteAgeIgnoresClocksThatSteppedBack)
{
    EXPECT_EQ(sinceRemoteInput(7, -3), 7);
    EXPECT_EQ(sinceRemoteInput(std::nan(""), 4), 4);
    EXPECT_EQ(sinceRemoteInput(9, 2), 2);
    EXPECT_EQ(sinceRemoteInput(inf, inf), inf);
}

TEST(LockSmallRules, AgesIdleMinutesAndTheForegroundAsksPace)
{
    EXPECT_EQ(lockAge(inf), "never");
    EXPECT_EQ(lockAge(400 * 86400.0), "never");
    EXPECT_EQ(lockAge(12.7), "12 s");
    EXPECT_EQ(lockAge(-3.2), "-3 s");
    const std::pair<long long, int> minutes[] = { { 0, 5 }, { -4, 5 }, { 1, 1 }, { 30, 30 }, { 500, 240 } };
    for (const auto& [stored, used] : minutes)
        EXPECT_EQ(lockIdleMinutes(stored), used) << stored;
    struct Ask {
        double now, since;
        int asks;
        double last;
        bool due;
    };
    const Ask asks[] = {
        { 10.1, 10, 0, 0, false }, // a flicker is not fought
        { 10.2, 10, 0, 0, true }, { 11.0, 10, 1, 10.2, false }, { 11.2, 10, 1, 10.2, true },
        { 20.0, 10, 5, 15, false }, // from the sixth, 10 s apart
        { 25.0, 10, 5, 15, true },
        { 25.0, 10, 3, 30, true }, // a stamp from the future does not hold asks back
    };
    for (const auto& a : asks)
        EXPECT_EQ(foregroundAskDue(a.now, a.since, a.asks, a.last), a.due) << a.now << " " << a.asks;
}

TEST(LockWatchdogHealth, AliveUnderThreeSecondsRepairPastThirty)
{
    struct Case {
        std::optional<WatchdogBeat> beat;
        bool alive, repair;
    };
    const double now = 1'700'000'000;
    const Case cases[] = {
        { std::nullopt, false, true }, // no file
        { WatchdogBeat { now - 70 * 60, false }, false, true }, // old, process gone
        { WatchdogBeat { now - 5, true }, false, false }, // neither confirmed nor repaired
        { WatchdogBeat { now - 31, true }, false, true }, // stuck
        { WatchdogBeat { now - 1, true }, true, false },
        { WatchdogBeat { now + 20, true }, true, false }, // a future stamp is fresh
        { WatchdogBeat { now - 1, false }, false, true },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(watchdogAlive(c.beat, now), c.alive);
        EXPECT_EQ(watchdogNeedsRepair(c.beat, now), c.repair);
    }
}

} // namespace
} // namespace kovra
