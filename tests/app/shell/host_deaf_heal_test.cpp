// The host's answer to a deaf leg: the decision table, and the healer rebuilding on the main
// thread, relaunching, holding, and asking at most once in 30 minutes.
#include "app/shell/host_deaf_heal.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using kovra::DeafAction;
using kovra::HostDeafHeal;
using Verdict = kovra::HostDeafWatch::Verdict;

namespace {

TEST(DeafAction, RebuildsFirstThenEscalatesUnlessSomeoneUsesTheMachine)
{
    const Verdict deaf { Verdict::Kind::deaf, "wedged" };
    const Verdict stuck { Verdict::Kind::mainStuck, "main stuck" };
    struct Case {
        Verdict verdict;
        std::optional<double> lastRebuild; // seconds before now
        std::optional<double> lastAsk; // seconds before now
        std::optional<double> activityAgo;
        DeafAction want;
    };
    const Case cases[] = {
        { { Verdict::Kind::healthy, "" }, std::nullopt, std::nullopt, std::nullopt, {} },
        { deaf, std::nullopt, std::nullopt, std::nullopt, { DeafAction::Kind::rebuildLeg, "wedged" } },
        { deaf, 600, std::nullopt, std::nullopt, { DeafAction::Kind::rebuildLeg, "wedged" } },
        { deaf, 5, std::nullopt, std::nullopt, {} },
        { deaf, 300, std::nullopt, std::nullopt,
            { DeafAction::Kind::relaunch, "wedged; it wedged again 300s after this leg was rebuilt" } },
        { deaf, 300, std::nullopt, 3,
            { DeafAction::Kind::hold,
                "wedged; it wedged again 300s after this leg was rebuilt; someone used this computer 3s ago, so "
                "no "
                "relaunch under them" } },
        { deaf, 300, 600, std::nullopt,
            { DeafAction::Kind::hold,
                "wedged; it wedged again 300s after this leg was rebuilt; a relaunch was already asked for "
                "10m "
                "ago" } },
        { stuck, std::nullopt, std::nullopt, std::nullopt, { DeafAction::Kind::relaunch, "main stuck" } },
        { stuck, std::nullopt, 1800, 30, { DeafAction::Kind::relaunch, "main stuck" } },
    };
    const double now = 10000, wall = 1.7e9;
    for (const Case& c : cases) {
        const auto back = [](double base, std::optional<double> ago) {
            return ago ? std::optional<double>(base - *ago) : std::nullopt;
        };
        EXPECT_EQ(kovra::deafAction(
                      c.verdict, now, wall, back(now, c.lastRebuild), back(wall, c.lastAsk), c.activityAgo),
            c.want)
            << c.verdict.text << " rebuilt " << c.lastRebuild.value_or(-1);
    }
}

struct HealFixture : ::testing::Test {
    kovra::test::TempHome home;
    std::vector<std::string> lines;
    std::vector<std::string> relaunches;
    double now = 1000;
    bool mainTakes = true;

    HostDeafHeal::Services services()
    {
        HostDeafHeal::Services s { kovra::platform::Defaults::standard() };
        s.log = [this](const std::string& line) { lines.push_back(line); };
        s.now = [this] { return now; };
        s.wallNow = [this] { return 1.7e9 + now; };
        s.activityAgo = [] { return std::nullopt; };
        s.relaunch = [this](const std::string& reason) {
            relaunches.push_back(reason);
            return true;
        };
        s.onMain = [this](std::function<void()> work, std::chrono::milliseconds) {
            if (mainTakes)
                work();
            return mainTakes;
        };
        return s;
    }
};

TEST_F(HealFixture, ADeafLegIsRebuiltThenARepeatRelaunchesOnceInHalfAnHour)
{
    HostDeafHeal heal(services());
    std::vector<std::string> rebuilt;
    const auto rebuild = [&](const std::string& leg) { rebuilt.push_back(leg); };
    heal.handle("lan", { Verdict::Kind::deaf, "wedged" }, rebuild);
    EXPECT_EQ(rebuilt, std::vector<std::string> { "lan" });
    EXPECT_EQ(lines.front(), "host input deaf: rebuilding the lan leg (wedged)");
    now += 5;
    heal.handle("lan", { Verdict::Kind::deaf, "wedged" }, rebuild); // still settling
    now += 100;
    heal.handle("lan", { Verdict::Kind::deaf, "wedged" }, rebuild);
    ASSERT_EQ(relaunches.size(), 1u);
    EXPECT_EQ(rebuilt.size(), 1u);
    now += 60;
    heal.handle("relay", { Verdict::Kind::mainStuck, "main stuck" }, rebuild);
    EXPECT_EQ(relaunches.size(), 1u) << "the stored ask holds a second relaunch";
    EXPECT_EQ(lines.back().rfind(
                  "host input deaf: holding (main stuck; a relaunch was already asked for 1m ago", 0),
        0u)
        << lines.back();
}

TEST_F(HealFixture, AMainThreadThatDoesNotTakeTheRebuildCountsAsStuck)
{
    mainTakes = false;
    HostDeafHeal heal(services());
    heal.handle("lan", { Verdict::Kind::deaf, "wedged" }, [](const std::string&) {});
    ASSERT_EQ(relaunches.size(), 1u);
    EXPECT_EQ(relaunches[0], "host input deaf: wedged; the main thread did not take the rebuild in 5 s");
}

} // namespace
