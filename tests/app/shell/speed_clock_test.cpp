#include "app/shell/diag_log.h"
#include "app/shell/speed_clock.h"

#include <gtest/gtest.h>

#include <regex>

using kovra::DiagLog;
using kovra::SpeedClock;

TEST(SpeedClockTest, LinesReadAsTheirCallersExpect)
{
    EXPECT_EQ(SpeedClock::logLine("device fetch grant-scoped", 42, "3 rows"),
        "clock: device fetch grant-scoped 42ms (3 rows)");
    EXPECT_EQ(SpeedClock::logLine("device fetch pending-grant retry", 7, ""),
        "clock: device fetch pending-grant retry 7ms");
    EXPECT_EQ(SpeedClock::markLine("LAN leg joined its room", 1834, true),
        "clock: LAN leg joined its room at +1834ms after process start");
    EXPECT_EQ(SpeedClock::markLine("device list ready (4 devices)", 90, false),
        "clock: device list ready (4 devices) at +90ms after process start (process start unreadable; clock "
        "started in-process)");
}

TEST(SpeedClockTest, MarksEachLabelOncePerProcess)
{
    DiagLog ring(nullptr);
    EXPECT_TRUE(SpeedClock::markOnce("lan-joined", "LAN leg joined its room", ring));
    EXPECT_FALSE(SpeedClock::markOnce("lan-joined", "LAN leg joined its room again", ring));
    EXPECT_TRUE(SpeedClock::markOnce("lan-returned", "LAN leg rejoined after its address came back", ring));
    const auto lines = ring.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(std::regex_match(lines[0],
        std::regex(R"(\d\d:\d\d:\d\d  clock: LAN leg joined its room at \+\d+ms after process start)")))
        << lines[0];

    SpeedClock::log(
        "device list refresh", SpeedClock::Clock::now() - std::chrono::milliseconds(1500), "4 devices", ring);
    EXPECT_TRUE(std::regex_match(ring.lines().back(),
        std::regex(R"(\d\d:\d\d:\d\d  clock: device list refresh 1[5-9]\d\dms \(4 devices\))")))
        << ring.lines().back();
}

TEST(SpeedClockTest, ReadsTheProcessStartFromProcStat)
{
    const struct {
        std::string text;
        std::optional<std::uint64_t> ticks;
    } cases[] = {
        { "4242 (kovra-desktop) S 1 4242 4242 0 -1 4194560 1 0 0 0 0 0 0 0 20 0 1 0 987654 1000 10 "
          "18446744073709551615",
            987654 },
        // A command name with spaces and parentheses must not shift the fields.
        { "7 (a) b (c) R 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 55 1000", 55 },
        { "7 (short) R 1 7", std::nullopt },
        { "no parenthesis at all", std::nullopt },
        { "7 (x) R 1 7 7 0 -1 0 0 0 0 0 0 0 0 0 20 0 1 0 -5 1000", std::nullopt },
    };
    for (const auto& row : cases)
        EXPECT_EQ(SpeedClock::startTicks(row.text), row.ticks) << row.text;

    const auto age = SpeedClock::processAge();
    EXPECT_TRUE(age.startReadable);
    EXPECT_GE(age.milliseconds, 0);
    EXPECT_LT(age.milliseconds, 3'600'000);
}
