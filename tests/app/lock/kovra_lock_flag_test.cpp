// The lock flag files and the watchdog's verdict.
#include "app/shell/kovra_lock_flag.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

namespace kovra {
namespace {

using F = KovraLockFlag;
using A = F::Action;

TEST(LockFlagVerdict, DecidesEveryCaseOfTheWatchdog)
{
    const double now = 1'000'000;
    const F::State flag { true, 4242, 999'999, 999'940, std::nullopt };
    auto beat = [&](double h) {
        F::State s = flag;
        s.heartbeat = h;
        return s;
    };
    struct Case {
        const char* name;
        std::optional<F::State> flag;
        bool alive;
        std::optional<double> boot;
        A want;
        const char* reasonHas;
    };
    const Case cases[] = {
        { "no flag", std::nullopt, false, std::nullopt, A::idle, "" },
        { "unlocked, dead", F::State { false, 1, 0, 0, std::nullopt }, false, std::nullopt, A::idle, "" },
        { "live fresh app", flag, true, std::nullopt, A::guarding, "" },
        { "dead app", flag, false, std::nullopt, A::lockNow, "(pid 4242) ended while Kovra Lock was on" },
        { "11 s old", beat(999'989), true, std::nullopt, A::lockNow, "stopped answering for 11 s" },
        { "exactly 10 s old", beat(999'990), true, std::nullopt, A::guarding, "" },
        { "9 s old", beat(999'991), true, std::nullopt, A::guarding, "" },
        { "before boot, in grace", flag, false, 999'999.5, A::waitForApp, "before this computer restarted" },
        { "before boot, grace over", beat(999'810), false, 999'819, A::lockNow, "before this computer restarted" },
        { "written this boot", flag, false, 996'400, A::lockNow, "ended while Kovra Lock was on" },
        { "heartbeat at boot", beat(999'000), false, 999'000, A::lockNow, "ended while" },
        { "damaged heartbeat", beat(-1e300), true, std::nullopt, A::lockNow, "stopped answering" },
    };
    for (const auto& c : cases) {
        const auto v = F::verdict(c.flag, now, c.alive, F::hangLimit, c.boot);
        EXPECT_EQ(v.action, c.want) << c.name;
        EXPECT_NE(v.reason.find(c.reasonHas), std::string::npos) << c.name << ": " << v.reason;
    }
    const auto pre = F::verdict(beat(999'810), now, false, F::hangLimit, 999'819);
    EXPECT_EQ(pre.reason,
        "a Kovra Lock flag left from before this computer restarted (pid 4242, last heartbeat 9 s before boot): "
        "the "
        "lock was on when the computer went down");
}

TEST(LockFlagFiles, ReadersAreStrictAndTheNoteIsLeftOutWhenAbsent)
{
    EXPECT_TRUE(F::decodeState(R"({"locked":true,"pid":7,"heartbeat":1.5,"since":1,"extra":[]})"));
    EXPECT_FALSE(F::decodeState(R"({"locked":true,"pid":7,"heartbeat":"1.5","since":1})"));
    EXPECT_FALSE(F::decodeState(R"({"locked":1,"pid":7,"heartbeat":1.5,"since":1})"));
    EXPECT_FALSE(F::decodeState(R"({"locked":true,"pid":7,"since":1})"));
    EXPECT_FALSE(F::decodeState(R"({"locked":true,"pid":99999999999,"heartbeat":1,"since":1})"));
    EXPECT_FALSE(F::decodeState(R"({"locked":true,"pid":7,"heartbeat":1,"since":1,"note":5})"));
    EXPECT_FALSE(F::decodeState("[1,2]"));
    EXPECT_FALSE(F::decodeWatchdog(R"({"pid":7,"heartbeat":1})")); // version missing
    EXPECT_TRUE(F::decodeWatchdog(R"({"pid":7,"heartbeat":1,"version":1})"));

    QTemporaryDir dir;
    const std::filesystem::path folder = dir.path().toStdString();
    const F::State s { true, 12, 1'700'000'000.25, 1'699'999'990.5, std::nullopt };
    ASSERT_TRUE(F::write(s, F::lockFile(folder)));
    EXPECT_EQ(F::readState(F::lockFile(folder)), s);
    std::ifstream in(F::lockFile(folder));
    const std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text.find("note"), std::string::npos);
    F::State noted = s;
    noted.note = "cleared at launch (previous run pid 12)";
    ASSERT_TRUE(F::write(noted, F::lockFile(folder)));
    EXPECT_EQ(F::readState(F::lockFile(folder)), noted);
}

TEST(LockFlagFiles, BootTimeComesFromTheKernel)
{
    const auto boot = F::bootTime();
    ASSERT_TRUE(boot);
    EXPECT_GT(*boot, 1'600'000'000);
}

TEST(StillHeartbeat, AHeartbeatThatStopsMovingIsStaleOnTheMonotonicClock)
{
    StillHeartbeat still;
    EXPECT_FALSE(still.stale(5, 100.0, 0));
    EXPECT_FALSE(still.stale(5, 100.0, 10)); // exactly the limit
    EXPECT_TRUE(still.stale(5, 100.0, 10.5));
    EXPECT_FALSE(still.stale(5, 90.0, 11)); // moved (even backwards): fresh again
    EXPECT_FALSE(still.stale(6, 90.0, 30)); // another process starts its own count
    EXPECT_TRUE(still.stale(6, 90.0, 40.1));
}

TEST(LockScreenEnd, OnlyALockerThatExitedZeroIsAnUnlock)
{
    using E = F::LockScreenEnd;
    struct Case {
        F::LockScreenSeen seen;
        E end;
        const char* how;
    };
    const std::string i3 = "i3lock (pid 812)";
    const Case cases[] = {
        { { i3, false, 0, std::nullopt }, E::unlocked, "i3lock (pid 812) exited after its own unlock" },
        { { i3, false, std::nullopt, SIGTERM }, E::broken,
            "i3lock (pid 812) was ended by signal 15 (SIGTERM), not by an unlock" },
        { { i3, false, std::nullopt, SIGSEGV }, E::broken,
            "i3lock (pid 812) was ended by signal 11 (SIGSEGV), not by an unlock" },
        { { i3, false, 1, std::nullopt }, E::broken, "i3lock (pid 812) exited with status 1, not by an unlock" },
        // The session says unlocked while the locker still runs (its supervisor was stopped).
        { { i3, true, std::nullopt, std::nullopt }, E::broken,
            "i3lock (pid 812) still runs while the session says it is unlocked" },
        { { i3, false, std::nullopt, std::nullopt }, E::untold,
            "how i3lock (pid 812) ended cannot be read here (the kernel keeps it from Linux 6.15 on)" },
        { { "", false, std::nullopt, std::nullopt }, E::untold,
            "no lock screen process was found to tell how it ended" },
    };
    for (const auto& c : cases) {
        const auto v = F::judgeLockScreenEnd(c.seen);
        EXPECT_EQ(v.end, c.end) << c.how;
        EXPECT_EQ(v.how, c.how);
    }
}

TEST(LockFlagFiles, TheBrokenRecordReadsBackAndRejectsAWrongType)
{
    QTemporaryDir dir;
    const std::filesystem::path file = F::brokenFile(std::filesystem::path(dir.path().toStdString()));
    const F::Broken b { 1'700'000'123.5, "the lock screen went away without an unlock (i3lock)" };
    ASSERT_TRUE(F::write(b, file));
    EXPECT_EQ(F::readBroken(file), b);
    EXPECT_FALSE(F::decodeBroken(R"({"at":"noon","how":"x"})"));
    EXPECT_FALSE(F::decodeBroken(R"({"at":1})"));
}

} // namespace
} // namespace kovra
