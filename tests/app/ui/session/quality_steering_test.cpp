#include "app/ui/session/quality_steering.h"
#include "app/viewer/connect/network_change_signal.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using kovra::ui::QualitySteering;
using kovra::viewer::ManualClock;
using kovra::viewer::control::ManualTimers;

namespace {

struct SteeringRig {
    kovra::test::TempHome home;
    kovra::platform::Defaults defaults { std::filesystem::path(home.path().toStdString()) / "steer.ini" };
    kovra::viewer::QualityStore quality { defaults };
    kovra::viewer::BudgetStore budget { defaults };
    kovra::viewer::ConstantFPSStore cfps { defaults };
    ManualClock clock;
    ManualTimers timers { clock };
    std::vector<std::pair<double, std::string>> sent; // (uptime, text)
    std::vector<std::string> lines;
    bool metered = false;
    std::optional<std::string> tierFps;
    std::optional<std::string> front = "mac-1";
    std::string frontQuality;
    std::string frontRung;

    SteeringRig() { kovra::MeteredBudget::reset(); }
    ~SteeringRig() { kovra::MeteredBudget::reset(); }

    std::unique_ptr<QualitySteering> make(std::optional<std::string> device = "mac-1")
    {
        QualitySteering::Ports ports;
        ports.inject = [this](const std::string& json) { sent.emplace_back(clock.uptime(), json); };
        ports.reportViewSizeNow = [this] { sent.emplace_back(clock.uptime(), "viewSize"); };
        ports.frontDeviceId = [this] { return front; };
        ports.setFrontQuality = [this](const std::string& q) { frontQuality = q; };
        ports.setFrontAutoRung = [this](const std::string& r) { frontRung = r; };
        ports.metered = [this] { return metered; };
        ports.environment = [this](const char* name) {
            return std::string(name) == "KOVRA_TIER_FPS" ? tierFps : std::nullopt;
        };
        ports.log = [this](const std::string& line) { lines.push_back(line); };
        return std::make_unique<QualitySteering>(std::move(device), "Studio",
            QualitySteering::Stores { quality, budget, cfps }, timers, std::move(ports));
    }
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const auto& s : sent)
            out.push_back(s.second);
        return out;
    }
};

} // namespace

TEST(QualitySteering, TierTableGivesTheThreeMessagesInOrder)
{
    const struct {
        const char* tier;
        const char* quality;
        const char* chroma;
    } cases[] = {
        { "fast", R"({"t":"quality","maxDim":1280,"cropDim":1024})", R"({"t":"chroma444","on":false})" },
        { "balanced", R"({"t":"quality","maxDim":1920,"cropDim":1600})", R"({"t":"chroma444","on":true})" },
        { "autoSharp", R"({"t":"quality","maxDim":0,"cropDim":8192})", R"({"t":"chroma444","on":true})" },
        { "full", R"({"t":"quality","maxDim":0,"cropDim":8192})", R"({"t":"chroma444","on":true})" },
        { "whatever", R"({"t":"quality","maxDim":0,"cropDim":8192})", R"({"t":"chroma444","on":true})" },
    };
    for (const auto& c : cases) {
        SteeringRig rig;
        auto steering = rig.make();
        steering->sendTier(c.tier, "mac-1");
        EXPECT_EQ(
            rig.texts(), (std::vector<std::string> { c.quality, R"({"t":"fps","target":0})", c.chroma }))
            << c.tier;
        EXPECT_EQ(rig.frontQuality, c.tier);
    }
    SteeringRig other;
    auto steering = other.make();
    steering->sendTier("fast", "another-mac");
    EXPECT_EQ(other.frontQuality, "") << "a device that is not in front leaves the front record alone";
}

TEST(QualitySteering, RememberedQualityGoesOutInThreePassesAndOnlyTheBudgetIsReadAgain)
{
    SteeringRig rig;
    rig.quality.set("balanced", "mac-1");
    rig.metered = true; // no stored budget, not picked by hand: the metered ceiling
    auto steering = rig.make();
    steering->reapplyRememberedQuality("rejoin");
    ASSERT_EQ(rig.lines.size(), 1u);
    EXPECT_EQ(rig.lines[0],
        "viewer: quality re-applied on rejoin → balanced (maxDim 1920, fps host default, chroma444 true, "
        "budget 10 "
        "Mbps (metered network)) for Studio");
    EXPECT_TRUE(rig.sent.empty());
    rig.timers.advance(0.1);
    rig.metered = false; // the network turns unmetered between passes
    rig.quality.set("fast", "mac-1"); // the tier was fixed at the call
    rig.timers.advance(3.0);
    rig.timers.advance(9.0);
    const std::vector<std::string> pass
        = { R"({"t":"quality","maxDim":1920,"cropDim":1600})", R"({"t":"fps","target":0})",
              R"({"t":"chroma444","on":true})", "budget", "viewSize", R"({"t":"constantFps","on":false})" };
    ASSERT_EQ(rig.sent.size(), 18u);
    const double dueAt[] = { 1000.1, 1003.1, 1012.1 };
    for (size_t p = 0; p < 3; ++p) {
        for (size_t i = 0; i < pass.size(); ++i) {
            const auto& [at, text] = rig.sent[p * 6 + i];
            EXPECT_NEAR(at, dueAt[p], 1e-6);
            if (pass[i] == "budget")
                EXPECT_EQ(text, p == 0 ? R"({"t":"budget","mbps":10})" : R"({"t":"budget","mbps":0})") << p;
            else
                EXPECT_EQ(text, pass[i]) << p << "/" << i;
        }
    }
    EXPECT_EQ(rig.timers.pending(), 0u);
}

TEST(QualitySteering, TierFrameRateOverrideIsCheckedAtEveryCall)
{
    const struct {
        std::optional<std::string> env;
        int target;
        const char* fpsPart;
        bool rejected;
    } cases[] = {
        { "60", 60, "fps 60 [KOVRA_TIER_FPS override applied]", false },
        { "+30", 30, "fps 30 [KOVRA_TIER_FPS override applied]", false },
        { "0", 0, "fps host default [KOVRA_TIER_FPS override applied]", false },
        { "240", 240, "fps 240 [KOVRA_TIER_FPS override applied]", false },
        { "241", 0, "fps host default,", true },
        { "-1", 0, "fps host default,", true },
        { "sixty", 0, "fps host default,", true },
        { "", 0, "fps host default,", true },
        { std::nullopt, 0, "fps host default,", false },
    };
    for (const auto& c : cases) {
        SteeringRig rig;
        rig.tierFps = c.env;
        auto steering = rig.make();
        steering->reapplyRememberedQuality("connect");
        rig.timers.advance(0.2);
        const std::string label = c.env.value_or("(absent)");
        ASSERT_FALSE(rig.sent.empty()) << label;
        EXPECT_EQ(rig.sent[1].second, R"({"t":"fps","target":)" + std::to_string(c.target) + "}") << label;
        EXPECT_NE(rig.lines.back().find(c.fpsPart), std::string::npos) << label << ": " << rig.lines.back();
        EXPECT_EQ(rig.lines.size(), c.rejected ? 2u : 1u) << label;
        if (c.rejected) {
            EXPECT_EQ(rig.lines[0],
                "viewer: KOVRA_TIER_FPS='" + *c.env + "' rejected (want 0...240); tier frame rate unchanged");
        }
    }
}

TEST(QualitySteering, BudgetIsAskedAgainAtZeroThreeAndNineSecondsWithOneLine)
{
    SteeringRig rig;
    rig.metered = true;
    auto steering = rig.make();
    steering->reapplyBudget("taking control");
    rig.timers.advance(3.0);
    kovra::MeteredBudget::noteHandPicked("mac-1"); // picked by hand: the stored 0 (host default) wins
    rig.timers.advance(6.0);
    ASSERT_EQ(rig.sent.size(), 3u);
    EXPECT_EQ(rig.sent[0], std::make_pair(1000.0, std::string(R"({"t":"budget","mbps":10})")));
    EXPECT_EQ(rig.sent[1], std::make_pair(1003.0, std::string(R"({"t":"budget","mbps":10})")));
    EXPECT_EQ(rig.sent[2], std::make_pair(1009.0, std::string(R"({"t":"budget","mbps":0})")));
    EXPECT_EQ(rig.lines,
        (std::vector<std::string> {
            "metered: budget re-asked on taking control → 10 Mbps (metered cap) for Studio" }));
}

TEST(QualitySteering, RoadStepsRememberTheTierFromBeforeTheFirstStep)
{
    SteeringRig rig;
    rig.quality.set("full", "mac-1");
    auto steering = rig.make();
    steering->roadStep("down", "loss 9%");
    EXPECT_EQ(rig.quality.resolve("mac-1"), "balanced");
    steering->roadStep("down", "loss 12%");
    EXPECT_EQ(rig.quality.resolve("mac-1"), "fast");
    EXPECT_EQ(rig.lines.back(),
        "roadlink: stepped Studio down to fast (loss 12%); back to full after 3 clean minutes");
    steering->roadStep("down", "loss 15%");
    EXPECT_EQ(rig.lines.back(), "roadlink: Studio is already on Low Bandwidth (loss 15%); nothing to step");
    rig.sent.clear();
    steering->roadStep("up", "clean");
    EXPECT_EQ(rig.quality.resolve("mac-1"), "full");
    EXPECT_EQ(rig.texts().front(), R"({"t":"quality","maxDim":0,"cropDim":8192})");
    EXPECT_EQ(rig.lines.back(), "roadlink: link clean for 3 minutes; Studio back to full");

    // Changed by hand after the step down: the memory goes, nothing is sent.
    steering->roadStep("down", "loss");
    rig.quality.set("autoSharp", "mac-1");
    rig.sent.clear();
    steering->roadStep("up", "clean");
    EXPECT_TRUE(rig.sent.empty());
    EXPECT_EQ(rig.lines.back(), "roadlink: link clean, but Studio's tier is autoSharp by hand; leaving it");
    const size_t before = rig.lines.size();
    steering->roadStep("up", "clean");
    steering->roadStep("sideways", "?");
    EXPECT_EQ(rig.lines.size(), before) << "no memory left: a second up does nothing at all";
}

TEST(QualitySteering, AutomaticRungsGoOutWholeOrNotAtAll)
{
    const nlohmann::json good = { { "maxDim", 2560 }, { "cropDim", 8192 }, { "fps", 30 },
        { "chroma444", false }, { "rung", "r2" }, { "action", "down" } };
    SteeringRig rig;
    rig.quality.set("autoSharp", "mac-1");
    auto steering = rig.make();
    steering->autoQualityStep(good);
    EXPECT_EQ(rig.texts(),
        (std::vector<std::string> { R"({"t":"quality","maxDim":2560,"cropDim":8192})",
            R"({"t":"fps","target":30})", R"({"t":"chroma444","on":false})" }));
    EXPECT_EQ(rig.frontRung, "r2");

    const std::vector<std::pair<const char*, nlohmann::json>> broken = { { "fps", 29.97 },
        { "chroma444", "no" }, { "maxDim", nullptr }, { "rung", 3 }, { "cropDim", 1e12 } };
    for (const auto& [key, value] : broken) {
        nlohmann::json info = good;
        info[key] = value;
        rig.sent.clear();
        steering->autoQualityStep(info);
        EXPECT_TRUE(rig.sent.empty()) << key;
    }
    rig.quality.set("balanced", "mac-1");
    steering->autoQualityStep(good);
    EXPECT_TRUE(rig.sent.empty()) << "only while the tier is autoSharp";
}

TEST(QualitySteering, WithoutADeviceOnlySendTierActs)
{
    for (const auto& device : { std::optional<std::string>(), std::optional<std::string>("") }) {
        SteeringRig rig;
        auto steering = rig.make(device);
        steering->reapplyRememberedQuality("connect");
        steering->reapplyBudget("taking control");
        steering->roadStep("down", "x");
        steering->autoQualityStep({ { "maxDim", 1 } });
        rig.timers.advance(20);
        EXPECT_TRUE(rig.sent.empty());
        EXPECT_TRUE(rig.lines.empty());
        steering->sendTier("fast", "x");
        EXPECT_EQ(rig.sent.size(), 3u);
    }
}

// A screen going away mid-wait: the passes still due go out at once, and the timers that fire
// later find nothing (they must not touch the destroyed steering).
TEST(QualitySteering, GoingAwayMidWaitSendsTheRestOnceAndNothingLater)
{
    SteeringRig rig;
    auto steering = rig.make();
    steering->reapplyRememberedQuality("connect");
    rig.timers.advance(0.1);
    EXPECT_EQ(rig.sent.size(), 6u);
    steering.reset();
    EXPECT_EQ(rig.sent.size(), 18u);
    EXPECT_DOUBLE_EQ(rig.sent.back().first, 1000.1);
    rig.timers.advance(20);
    EXPECT_EQ(rig.sent.size(), 18u);
}
