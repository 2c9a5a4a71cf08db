// The machine's own screens kept as they were around a display change (the drift comparison and
// the restore's one sentence) and an extra screen laid flush beside them, over a scripted
// arrangement.
#include "engine/displays/road_displays.h"
#include "engine/displays/viewer_display.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using Screen = platform::SimDisplayConfiguration::Screen;
using Mode = platform::ScreenMode;

const Mode retina { 1, 1512, 982, 3024, 1964, 120, true };
const Mode small { 2, 1024, 665, 2048, 1330, 60, true };
const Mode twin { 3, 1512, 982, 3024, 1964, 120.005, true }; // another id, the same look

class DisplayGuard : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_ = std::make_shared<platform::SimDisplayConfiguration>();
        config_->setScreens({ { 1, { retina, small, twin }, 1, 0, 0, 0, true, 0, true },
            { 2, { retina, small }, 1, 1512, 0, 0, false, 0x10AC, true } });
        ViewerDisplay::useConfiguration(config_);
        RoadDisplays::useConfiguration(config_);
        RoadDisplays::useLog([](const std::string&) {});
        RoadDisplays::useSnapshotFile(std::filesystem::temp_directory_path() / "kovra-guard-road.json");
        RoadDisplays::resetForTests();
    }
    void TearDown() override
    {
        RoadDisplays::resetForTests();
        RoadDisplays::useConfiguration(nullptr);
        RoadDisplays::useLog({});
        ViewerDisplay::useConfiguration(nullptr);
    }
    std::shared_ptr<platform::SimDisplayConfiguration> config_;
};

TEST_F(DisplayGuard, ModesAreDescribedAndDriftIsMeasured)
{
    EXPECT_EQ(ViewerDisplay::describe(retina), "3024x1964px/1512x982pt@120.00Hz");
    const auto snapshot = ViewerDisplay::snapshotModes(0);
    EXPECT_EQ(snapshot.modes.size(), 2u);
    EXPECT_TRUE(snapshot.masters.empty());
    EXPECT_EQ(ViewerDisplay::snapshotModes(2).modes.count(2), 0u) << "the excluded display";

    struct Case {
        const char* what;
        std::function<void()> change;
        std::vector<uint32_t> moved, unreadable;
    };
    const Case cases[] = {
        { "nothing changed", [] {}, {}, {} },
        { "another id, same sizes, 0.005 Hz apart", [&] { config_->setCurrent(1, 3); }, {}, {} },
        { "another mode", [&] { config_->setCurrent(1, 2); }, { 1 }, {} },
        { "unreadable", [&] { config_->setCurrent(2, std::nullopt); }, {}, { 2 } },
        { "mirrors now",
            [&] {
                config_->apply({ { { 2, 1 } }, {}, {} });
            },
            { 2 }, {} },
    };
    for (const auto& c : cases) {
        SetUp();
        const auto before = ViewerDisplay::snapshotModes(0);
        c.change();
        const auto drift = ViewerDisplay::drift(before);
        EXPECT_EQ(drift.moved, c.moved) << c.what;
        EXPECT_EQ(drift.unreadable, c.unreadable) << c.what;
    }
}

TEST_F(DisplayGuard, TheRestoreSaysWhatMovedAndWhetherItCameBack)
{
    auto snapshot = ViewerDisplay::snapshotModes(0);
    EXPECT_EQ(ViewerDisplay::restoreModes(snapshot, "the build"), "");
    EXPECT_TRUE(config_->applied().empty()) << "nothing moved: nothing configured";

    config_->setCurrent(1, 2);
    EXPECT_EQ(ViewerDisplay::restoreModes(snapshot, "the build"),
        "modeguard: observed after the build: display 1 2048x1330px/1024x665pt@60.00Hz (was "
        "3024x1964px/1512x982pt@120.00Hz); RESTORED (every display read back)");
    EXPECT_EQ(config_->currentMode(1), retina);

    config_->setCurrent(1, 2);
    config_->setStageError(1, 1001);
    EXPECT_EQ(ViewerDisplay::restoreModes(snapshot, "the release"),
        "modeguard: observed after the release: display 1 2048x1330px/1024x665pt@60.00Hz (was "
        "3024x1964px/1512x982pt@120.00Hz); restore did NOT take for display(s) [1] — now "
        "2048x1330px/1024x665pt@60.00Hz [mode for 1 refused (1001); mode for 1 refused (1001)]");
    config_->setStageError(1, 0);

    config_->setCurrent(1, 1);
    config_->setCurrent(2, std::nullopt);
    EXPECT_EQ(ViewerDisplay::restoreModes(snapshot, "the build"),
        "modeguard: after the build; NOT MEASURED for display(s) [2] (no mode to read back)");
}

TEST_F(DisplayGuard, AMirrorThatWentIsPutBackWithItsMastersMode)
{
    config_->apply({ { { 2, 1 } }, {}, {} });
    const auto snapshot = ViewerDisplay::snapshotModes(0);
    EXPECT_EQ(snapshot.masters, (std::map<uint32_t, uint32_t> { { 2, 1 } }));
    config_->apply({ { { 2, 0 } }, { { 1, 2 } }, {} });
    const auto line = ViewerDisplay::restoreModes(snapshot, "the release");
    EXPECT_NE(line.find("RESTORED"), std::string::npos) << line;
    EXPECT_EQ(config_->mirrorOf(2), 1u);
    EXPECT_EQ(config_->currentMode(1), retina);
    const auto last = config_->applied().back();
    EXPECT_EQ(last.mirrors, (std::vector<std::pair<uint32_t, uint32_t>> { { 2, 1 } }));
    EXPECT_EQ(last.modes, (std::vector<std::pair<uint32_t, uint32_t>> { { 1, 1 } }))
        << "the master's mode only";
}

TEST_F(DisplayGuard, RoadModesMirrorsAreLeftToRoadMode)
{
    RoadDisplays::consolidate(1);
    ASSERT_EQ(config_->mirrorOf(2), 1u);
    const auto snapshot = ViewerDisplay::snapshotModes(0);
    EXPECT_TRUE(snapshot.masters.empty()) << "recorded as before road mode: mirroring nothing";
    EXPECT_TRUE(ViewerDisplay::drift(snapshot).moved.empty());
    RoadDisplays::restore();
    EXPECT_EQ(config_->mirrorOf(2), 0u);
}

TEST_F(DisplayGuard, AnExtraScreenIsLaidFlushBesideTheDisplays)
{
    using Rect = platform::CaptureRect;
    const Rect main { 0, 0, 1512, 982 };
    struct Case {
        const char* what;
        Rect r;
        std::vector<Rect> others;
        bool needs;
    };
    const Case cases[] = {
        { "touching the right edge", { 1512, 0, 1366, 1024 }, { main }, false },
        { "overlapping", { 400, 300, 1366, 1024 }, { main }, true },
        { "apart", { 3000, 0, 1366, 1024 }, { main }, true },
        { "a 0.5 point gap counts as touching", { 1512.5, 0, 1366, 1024 }, { main }, false },
        { "a 1 point gap does not", { 1513, 0, 1366, 1024 }, { main }, true },
        { "below", { 0, 982, 800, 600 }, { main }, false },
        { "no others", { 3000, 0, 100, 100 }, {}, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(ViewerDisplay::extendNeedsPlacement(c.r, c.others), c.needs) << c.what;
    const Rect left { -1000, 100, 1000, 800 };
    EXPECT_EQ(ViewerDisplay::extendOrigin(main, { left }, { 1366, 1024 }, true),
        (ViewerDisplay::Point { -2366, 100 }));
    EXPECT_EQ(ViewerDisplay::extendOrigin(main, { left }, { 1366, 1024 }, false),
        (ViewerDisplay::Point { 1512, 0 }));

    // The sentences, over the scripted arrangement: display 3 is the extra screen.
    const Mode extra { 9, 1366, 1024, 1366, 1024, 60, true };
    config_->setScreens({ { 1, { retina }, 1, 0, 0, 0, true, 0, true },
        { 3, { extra }, 9, 1512, 0, 0, false, 0xEEEE, true } });
    EXPECT_EQ(
        ViewerDisplay::placeExtend(3, false), "left where it is (1512,0): already beside another display");
    EXPECT_EQ(ViewerDisplay::placeExtend(3, true),
        "already at (1512,0), to the right of the computer's displays (no reconfiguration)");
    config_->apply({ {}, {}, { { 3, { 400, 300 } } } });
    EXPECT_EQ(ViewerDisplay::placeExtend(3, false),
        "placed at (1512,0), asked (1512,0), to the right of the computer's displays");
    config_->apply({ {}, {}, { { 3, { -3000, 0 } } } });
    EXPECT_EQ(ViewerDisplay::placeExtend(3, false),
        "placed at (1512,0), asked (1512,0), to the right of the computer's displays")
        << "last placed on the right: stays on the right";
    config_->setListFails(true);
    EXPECT_EQ(ViewerDisplay::placeExtend(3, false), "placement NOT MEASURED: could not list displays");
    config_->setListFails(false);
    config_->apply({ {}, {}, { { 3, { 400, 300 } } } });
    config_->setBeginFails(true);
    EXPECT_EQ(
        ViewerDisplay::placeExtend(3, true), "placement failed: could not begin a display configuration");
    config_->setBeginFails(false);
}

} // namespace
} // namespace kovra
