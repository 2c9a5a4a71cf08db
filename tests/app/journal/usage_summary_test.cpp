// The usage summary over events and rollups: windows, the cap, the median, order and unused labels.
#include "app/journal/usage_summary_rules.h"

#include <gtest/gtest.h>

namespace {

using namespace kovra;
using UsageSummaryRules::summarize;

constexpr double kNow = 1798000000;

TEST(UsageSummary, AnEmptyJournal)
{
    const UsageSummary s = summarize({}, {}, kNow);
    EXPECT_TRUE(s.rows.empty());
    ASSERT_EQ(s.unused.size(), 50u);
    EXPECT_EQ(s.unused.front(), "Ribbon: Search");
    EXPECT_EQ(s.unused.back(), "Tier chosen: Auto (cap to window)");
    EXPECT_EQ(s.coverageDays, 0);
    EXPECT_EQ(s.medianFirstPictureMs, std::nullopt);
    EXPECT_TRUE(s.recording);
    EXPECT_EQ(summarize({}, {}, -100), s); // a clock before 1970
}

TEST(UsageSummary, WindowsRowsAndMedian)
{
    const double week = kNow - 604800;
    std::vector<UsageEvent> events = {
        { "ribbon.keys", kNow - 200 * 86400, {}, {}, {} }, // this year only
        { "ribbon.search", week, {}, {}, {} }, // exactly 7 days old: in the week
        { "ribbon.search", week - 1, {}, {}, {} },
        { "menu.quality", kNow - 10, {}, {}, {} },
        { "menu.bitrate", kNow - 10, {}, {}, {} },
        { "session.started", kNow - 40 * 86400, {}, {}, {} },
        { "session.started", kNow - 5, {}, {}, {} },
        { "session.reconnected", kNow - 4, {}, {}, {} },
    };
    for (const long long ms : { 2400, 900, 1500, 1200 })
        events.push_back({ "session.firstFrame", kNow - 100, ms, {}, {} });
    events.push_back({ "session.firstFrame", kNow - 31 * 86400, 10, {}, {} }); // older than 30 days
    events.push_back({ "session.firstFrame", kNow - 100, {}, {}, {} }); // no value
    UsageRollup rollup;
    const long long weekDay = UsageCodec::dayIndex(week);
    rollup["ribbon.search"][weekDay] = 100; // holds the week's start: not in the week
    rollup["ribbon.search"][weekDay + 1] = 2;
    rollup["ribbon.curtain"][UsageCodec::dayIndex(kNow) - 300] = UsageCodec::kCountCeiling;
    events.push_back(
        { "ribbon.curtain", kNow - 300 * 86400 + 10, {}, {}, {} }); // with the rollup: past the cap
    const UsageSummary s = summarize(events, rollup, kNow);
    ASSERT_EQ(s.rows.size(), 5u);
    EXPECT_EQ(s.rows[0], (UsageSummary::Row { "ribbon.search", "Ribbon: Search", "ribbon", 3, 104, 104 }));
    // Same month and year counts: by label.
    EXPECT_EQ(s.rows[1].id, "menu.bitrate");
    EXPECT_EQ(s.rows[2].id, "menu.quality");
    EXPECT_EQ(
        s.rows[3], (UsageSummary::Row { "ribbon.curtain", "Ribbon: Curtain", "ribbon", 0, 0, 1000000000 }));
    EXPECT_EQ(s.rows[4].id, "ribbon.keys");
    EXPECT_EQ(s.medianFirstPictureMs, 1500); // the upper middle of four
    EXPECT_EQ(s.sessionsWeek, 1);
    EXPECT_EQ(s.sessionsMonth, 1);
    EXPECT_EQ(s.sessionsYear, 2);
    EXPECT_EQ(s.coverageDays, 300);
    EXPECT_NE(std::find(s.unused.begin(), s.unused.end(), "Ribbon: Keyboard level"), s.unused.end());
    EXPECT_EQ(std::find(s.unused.begin(), s.unused.end(), "Ribbon: Search"), s.unused.end());
    EXPECT_EQ(summarize({ { "session.firstFrame", kNow, 700, {}, {} } }, {}, kNow).medianFirstPictureMs, 700);
}

} // namespace
