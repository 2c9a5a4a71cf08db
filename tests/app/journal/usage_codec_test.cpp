// The journal's line formats and pure rules.
#include "app/journal/usage_codec.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>

namespace {

using namespace kovra;
using namespace kovra::UsageCodec;

TEST(UsageCodec, DaysSessionIdsTimeStampsAndValues)
{
    const std::pair<double, long long> days[] = { { std::nan(""), 0 }, { -5, 0 }, { 0, 0 }, { 86399.9, 0 },
        { 86400, 1 }, { 4102444800, 47482 }, { 9e12, 47482 } };
    for (const auto& [ts, day] : days)
        EXPECT_EQ(dayIndex(ts), day) << ts;
    for (const char* good : { "0123abcd", "ffffffff" })
        EXPECT_TRUE(validSID(good)) << good;
    for (const char* bad : { "0123abc", "0123ABCD", "0123abcde", "0123abcg", "" })
        EXPECT_FALSE(validSID(bad)) << bad;
    EXPECT_EQ(timestamp(-3), 0);
    EXPECT_EQ(timestamp(1798000000.12345), 1798000000.123);
    EXPECT_EQ(timestamp(1.0625), 1.063); // 1062.5 ms: halves away from zero
    EXPECT_EQ(timestamp(5e9), 4102444800);
    EXPECT_EQ(normalisedValue(-5), 0);
    EXPECT_EQ(normalisedValue(250000000), 100000000);
    UsageRollup rollup;
    addRollup(rollup, "ribbon.search", 3, 999999999);
    addRollup(rollup, "ribbon.search", 3, std::numeric_limits<long long>::max());
    EXPECT_EQ(rollup["ribbon.search"][3], 1000000000);
}

TEST(UsageCodec, LinesReadBackAsWritten)
{
    EXPECT_EQ(headerLine(), "{\"kind\":\"kovra-usage-events\",\"schema\":1}\n");
    EXPECT_EQ(headerLine().size(), 41u);
    EXPECT_EQ(headerSchema(R"({"kind":"kovra-usage-events","schema":2})"), 2);
    for (const char* bad : { "not json", R"({"kind":"other","schema":1})", R"({"kind":"kovra-usage-events"})",
             R"({"kind":"kovra-usage-events","schema":1.5})", "[1]" })
        EXPECT_EQ(headerSchema(bad), std::nullopt) << bad;
    const UsageEvent event { "session.firstFrame", 1798000000.123, 1500, UsageLeg::relay, "0123abcd" };
    EXPECT_EQ(encodeLine(event),
        std::string(
            R"({"id":"session.firstFrame","leg":"relay","sid":"0123abcd","ts":1798000000.123,"v":1500})"
            "\n"));
    EXPECT_EQ(decodeLine(*encodeLine(event)), event);
    EXPECT_EQ(encodeLine({ "ribbon.search", 5, {}, {}, {} }),
        std::string(R"({"id":"ribbon.search","ts":5.0})"
                    "\n"));
    for (const char* bad : { R"({"ts":5})", R"({"id":"ribbon.search"})", R"({"id":"ribbon.search","ts":"5"})",
             R"({"id":"ribbon.search","ts":5,"v":1.5})", R"({"id":"ribbon.search","ts":5,"sid":7})" })
        EXPECT_EQ(decodeLine(bad), std::nullopt) << bad;
}

TEST(UsageCodec, RollupLines)
{
    EXPECT_TRUE(isRollupLine(R"({"rollup":{}})"));
    EXPECT_FALSE(isRollupLine(R"({ "rollup":{}})"));
    EXPECT_EQ(parseRollup(R"({"rollup":{}})"), std::nullopt);
    EXPECT_EQ(parseRollup(R"({"rollup":{"days":[]}})"), std::nullopt);
    const auto kept = parseRollup(R"({"rollup":{"days":{
        "ribbon.search":{"19700":3,"19701":2.9,"47483":1,"-1":4,"x":5,"19702":0.5,"19703":"2","19704":5e12},
        "ribbon.nothing":{"19700":3},
        "menu.quality":[1],
        "menu.bitrate":{"abc":1}}}})");
    ASSERT_TRUE(kept);
    EXPECT_EQ(
        *kept, (UsageRollup { { "ribbon.search", { { 19700, 3 }, { 19701, 2 }, { 19704, 1000000000 } } } }));
    EXPECT_EQ(rollupLine({}), std::nullopt);
    EXPECT_EQ(rollupLine({ { "ribbon.search", { { 19700, 3 } } } }),
        std::string(R"({"rollup":{"days":{"ribbon.search":{"19700":3}}}})"
                    "\n"));
}

TEST(UsageCodec, BenchReasons)
{
    QTemporaryDir dir;
    const std::filesystem::path guard = dir.path().toStdString();
    EXPECT_EQ(benchReason({}, 42, guard / "missing"), std::nullopt);
    EXPECT_EQ(benchReason({ { "KOVRA_BENCH", "" } }, 42, guard), std::nullopt);
    EXPECT_EQ(benchReason({ { "KOVRA_BENCH", "1" } }, 42, guard), "KOVRA_BENCH");
    EXPECT_EQ(benchReason({ { "KOVRA_BENCH", "1" }, { "BENCH_IGNORE_IDLE", "y" } }, 42, guard),
        "BENCH_IGNORE_IDLE");
    EXPECT_EQ(
        benchReason({ { "XCTestConfigurationFilePath", "/x" } }, 42, guard), "XCTestConfigurationFilePath");
    std::ofstream(guard / "other.apppid") << "41";
    std::ofstream(guard / "mine.txt") << "42";
    std::ofstream(guard / "junk.apppid") << "forty-two";
    EXPECT_EQ(benchReason({}, 42, guard), std::nullopt);
    std::ofstream(guard / "run.apppid") << " \n+42\n";
    EXPECT_EQ(benchReason({}, 42, guard), "bench-guard");
}

} // namespace
