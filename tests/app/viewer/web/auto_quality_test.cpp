// The web seat's automatic picture size on manual timers: one send per settled size, the three
// re-sends on entering "auto", nothing while another quality holds, and the teardown restore.
#include "app/viewer/web/auto_quality_controller.h"

#include <gtest/gtest.h>

#include <map>

namespace kovra::viewer::web {
namespace {

struct Fixture {
    ManualClock clock;
    control::ManualTimers timers { clock };
    std::map<std::string, std::string> env;
    std::optional<bool> stored = true;
    std::string quality = "auto";
    std::optional<AutoQualityController::Geometry> geometry
        = AutoQualityController::Geometry { 1440, 900, 2 };
    std::vector<std::string> sent, logs;
    int resizes = 0, quits = 0;

    AutoQualitySwitches switches()
    {
        return { [this](const char* n) -> std::optional<std::string> {
                    if (auto it = env.find(n); it != env.end())
                        return it->second;
                    return std::nullopt;
                },
            [this] { return stored; } };
    }
    AutoQualityController::Ports ports()
    {
        AutoQualityController::Ports p;
        p.inject = [this](const std::string& j) { sent.push_back(j); };
        p.log = [this](const std::string& l) { logs.push_back(l); };
        p.quality = [this] { return quality; };
        p.setQuality = [this](const std::string& q) { quality = q; };
        p.measure = [this] { return geometry; };
        p.resizeWindow = [this](int, int) { ++resizes; };
        p.quit = [this] { ++quits; };
        return p;
    }
};

const std::string k2880 = R"({"t":"quality","maxDim":2880,"cropDim":8192})";
const std::string kNative = R"({"t":"quality","maxDim":0,"cropDim":8192})";

TEST(AutoQualityController, SettledSizesAreSentOnce)
{
    Fixture f;
    AutoQualityController aq(f.switches(), f.ports(), f.timers);
    aq.recompute(false);
    f.geometry = AutoQualityController::Geometry { 1445, 900, 2 }; // 2890 pixels: 2944
    aq.recompute(false); // replaces the pending send within the 0.5 s
    f.timers.advance(0.49);
    EXPECT_TRUE(f.sent.empty());
    f.timers.advance(0.02);
    EXPECT_EQ(f.sent, std::vector<std::string> { R"({"t":"quality","maxDim":2944,"cropDim":8192})" });
    EXPECT_EQ(f.logs.back(), "autoQuality: window long edge → maxDim 2944 (cropDim 8192)");

    f.geometry = AutoQualityController::Geometry { 1460, 900, 2 }; // 2920: the same multiple of 64
    aq.recompute(false);
    f.timers.advance(1);
    EXPECT_EQ(f.sent.size(), 1u);
    f.geometry = AutoQualityController::Geometry { 90, 900, 2 }; // too small to measure
    aq.recompute(true);
    f.timers.advance(1);
    EXPECT_EQ(f.sent.size(), 1u);

    aq.restoreForTeardown();
    EXPECT_EQ(f.sent.back(), kNative);
    EXPECT_EQ(f.logs.back(), "autoQuality: teardown → restored native (maxDim 0)");
}

TEST(AutoQualityController, EnteringAutoResendsThreeTimesAndLeavingCancels)
{
    Fixture f;
    AutoQualityController aq(f.switches(), f.ports(), f.timers);
    aq.qualityChanged("auto");
    f.timers.advance(10);
    EXPECT_EQ(f.sent, (std::vector<std::string> { k2880, k2880, k2880 }));

    f.sent.clear();
    aq.recompute(false);
    f.geometry = AutoQualityController::Geometry { 1000, 900, 1 };
    aq.recompute(false);
    f.quality = "balanced";
    aq.qualityChanged("balanced"); // cancels the pending send
    f.timers.advance(10);
    EXPECT_TRUE(f.sent.empty());
    aq.restoreForTeardown();
    EXPECT_TRUE(f.sent.empty());
}

TEST(AutoQualityController, SwitchesAndTheTestCell)
{
    {
        Fixture f;
        f.stored = false;
        AutoQualityController aq(f.switches(), f.ports(), f.timers);
        aq.recompute(true);
        f.timers.advance(1);
        aq.restoreForTeardown();
        EXPECT_TRUE(f.sent.empty()) << "off: nothing measured or sent";
    }
    Fixture f;
    f.stored = false;
    f.quality = "balanced";
    f.env = { { "KOVRA_AUTO_QUALITY_CELL", "" } };
    AutoQualityController aq(f.switches(), f.ports(), f.timers);
    f.timers.advance(0);
    EXPECT_EQ(f.quality, "auto") << "the cell switches the quality itself";
    aq.qualityChanged("auto");
    f.timers.advance(0.2);
    ASSERT_EQ(f.sent.size(), 1u);
    f.timers.advance(25);
    EXPECT_EQ(f.resizes, 2);
    EXPECT_EQ(f.quits, 1);
    EXPECT_NE(std::find(f.sent.begin(), f.sent.end(), kNative), f.sent.end());
    EXPECT_NE(
        std::find(f.logs.begin(), f.logs.end(), "autoQuality cell: COMPLETE — native restored (maxDim 0)"),
        f.logs.end());
}

} // namespace
} // namespace kovra::viewer::web
