// The per-host memory of fit sizes: expiry, the hourly refresh, the rate, pruning.
#include "app/viewer/control/fit_screen.h"
#include "platform/defaults.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kovra::viewer::control {
namespace {

constexpr double kDay = 86'400;
constexpr double kNow = 1.8e9;

class FitSizeMemoryTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return (dir.path() + "/settings.ini").toStdString(); }
    void store(const std::string& host, const nlohmann::json& table)
    {
        const auto text = table.dump();
        platform::Defaults(file()).setData(
            "fitsize_" + host, QByteArray(text.data(), static_cast<qsizetype>(text.size())));
    }
    nlohmann::json table(const std::string& host) const
    {
        const auto bytes = platform::Defaults(file()).data("fitsize_" + host);
        return bytes ? nlohmann::json::parse(bytes->begin(), bytes->end()) : nlohmann::json::object();
    }
    QTemporaryDir dir;
};

TEST_F(FitSizeMemoryTest, SameSizeWritesHourlyAndTheRateCounts)
{
    const FitSizeMemory memory(file());
    const FitSize size { 2880, 1864, 2.0, 60 };
    EXPECT_TRUE(memory.remember("h1", "S1", "Built-in", size, kNow));
    EXPECT_FALSE(memory.remember("h1", "S1", "Built-in", size, kNow + 60));
    EXPECT_EQ(table("h1")["S1"]["at"].get<double>(), kNow) << "nothing written within the hour";
    EXPECT_FALSE(memory.remember("h1", "S1", "Built-in", size, kNow + 3600));
    EXPECT_EQ(table("h1")["S1"]["at"].get<double>(), kNow + 3600) << "refreshed after it";
    EXPECT_TRUE(memory.remember("h1", "S1", "Built-in", FitSize { 2880, 1864, 2.0, 120 }, kNow + 3700));
    EXPECT_EQ(memory.size("h1", "S1", kNow + 3700)->hz, 120);
    EXPECT_EQ(memory.size("h2", "S1", kNow), std::nullopt) << "hosts are apart";
}

TEST_F(FitSizeMemoryTest, StoredEntriesAsTheyRead)
{
    store("h",
        { { "old",
              { { "w", 1920 }, { "h", 1080 }, { "scale", 1.0 }, { "hz", 60 }, { "at", kNow - 31 * kDay } } },
            { "bare", { { "w", 1920 }, { "h", 1080 }, { "at", kNow } } },
            { "zero", { { "w", 0 }, { "h", 1080 }, { "at", kNow } } },
            { "text", { { "w", "wide" }, { "h", 1080 }, { "at", kNow } } },
            { "timeless", { { "w", 1280 }, { "h", 800 } } } });
    const FitSizeMemory memory(file());
    struct Case {
        const char* screen;
        std::optional<double> now;
        std::optional<FitSize> want;
    } cases[] = {
        { "old", kNow, std::nullopt },
        { "old", std::nullopt, FitSize { 1920, 1080, 1.0, 60 } },
        { "bare", kNow, FitSize { 1920, 1080, 2.0, 60 } },
        { "zero", kNow, std::nullopt },
        { "text", kNow, std::nullopt },
        { "timeless", kNow, std::nullopt },
        { "timeless", std::nullopt, FitSize { 1280, 800, 2.0, 60 } },
        { "missing", std::nullopt, std::nullopt },
    };
    for (const Case& c : cases)
        EXPECT_EQ(memory.size("h", c.screen, c.now), c.want) << c.screen;
    // An expired entry of the same size is refreshed, not reported as new.
    EXPECT_FALSE(memory.remember("h", "old", "Old", FitSize { 1920, 1080, 1.0, 60 }, kNow));
    EXPECT_TRUE(memory.size("h", "old", kNow));
    EXPECT_TRUE(memory.remember("h", "zero", "Zero", FitSize { 1920, 1080, 2.0, 60 }, kNow));
    // Entries of other screens past 30 days (or without a time) went with that write.
    store("h", { { "stale", { { "w", 1920 }, { "h", 1080 }, { "at", kNow - 31 * kDay } } } });
    EXPECT_TRUE(memory.remember("h", "fresh", "Fresh", FitSize { 1920, 1080, 2.0, 60 }, kNow));
    EXPECT_FALSE(table("h").contains("stale"));
}

TEST_F(FitSizeMemoryTest, KeepsTheTwelveMostRecentScreens)
{
    const FitSizeMemory memory(file());
    for (int i = 0; i < 12; ++i)
        memory.remember("h", "S" + std::to_string(i), "", FitSize { 1000 + i, 800, 2.0, 60 }, kNow + i);
    EXPECT_EQ(table("h").size(), 12u);
    EXPECT_TRUE(memory.remember("h", "new", "", FitSize { 1920, 1080, 2.0, 60 }, kNow + 100));
    const auto t = table("h");
    EXPECT_EQ(t.size(), 12u);
    EXPECT_FALSE(t.contains("S0"));
    EXPECT_TRUE(t.contains("S1"));
    EXPECT_TRUE(t.contains("new"));
}

} // namespace
} // namespace kovra::viewer::control
