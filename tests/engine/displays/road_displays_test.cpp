// Road mode over a scripted arrangement: every other display mirrors the kept one, the snapshot
// file says what each mirrored before, a restore puts that back, and the next launch heals what a
// run that died left.
#include "engine/displays/road_displays.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace kovra {
namespace {

using Screen = platform::SimDisplayConfiguration::Screen;

class RoadMode : public ::testing::Test {
protected:
    void SetUp() override
    {
        const platform::ScreenMode m { 1, 1920, 1080, 1920, 1080, 60, true };
        config_ = std::make_shared<platform::SimDisplayConfiguration>();
        config_->setScreens({ { 1, { m }, 1, 0, 0, 0, false, 0, true },
            { 2, { m }, 1, 1920, 0, 0, false, 0, true }, { 3, { m }, 1, 3840, 0, 0, false, 0, true } });
        file_ = std::filesystem::path(dir_.path().toStdString()) / "road-displays.json";
        RoadDisplays::resetForTests();
        RoadDisplays::useConfiguration(config_);
        RoadDisplays::useSnapshotFile(file_);
        RoadDisplays::useLog([this](const std::string& line) { lines_.push_back(line); });
    }
    void TearDown() override
    {
        RoadDisplays::resetForTests();
        RoadDisplays::useConfiguration(nullptr);
        RoadDisplays::useLog({});
    }
    std::string file() const
    {
        std::ifstream in(file_);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    QTemporaryDir dir_;
    std::filesystem::path file_;
    std::shared_ptr<platform::SimDisplayConfiguration> config_;
    std::vector<std::string> lines_;
};

TEST_F(RoadMode, ConsolidatesIntoTheKeptDisplayAndPutsItBack)
{
    config_->apply({ { { 3, 1 } }, {}, {} }); // 3 already mirrors 1
    RoadDisplays::consolidate(1);
    EXPECT_EQ(config_->mirrorOf(2), 1u);
    EXPECT_EQ(RoadDisplays::priorMasterBeforeRoad(2), 0u);
    EXPECT_EQ(RoadDisplays::priorMasterBeforeRoad(3), std::nullopt) << "already mirroring: not recorded";
    EXPECT_EQ(file(), R"({"2":{"height":1080,"hz":60.0,"master":0,"width":1920}})")
        << "its master and its own mode";
    EXPECT_EQ(lines_.back().rfind("road: consolidated 1 display(s) into 1 (", 0), 0u) << lines_.back();

    RoadDisplays::consolidate(1); // again: restored first, then consolidated afresh
    EXPECT_EQ(config_->mirrorOf(2), 1u);
    EXPECT_EQ(file(), R"({"2":{"height":1080,"hz":60.0,"master":0,"width":1920}})")
        << "its master and its own mode";

    RoadDisplays::restore();
    EXPECT_EQ(config_->mirrorOf(2), 0u);
    EXPECT_EQ(config_->mirrorOf(3), 1u) << "it mirrored before road mode and still does";
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_EQ(lines_.back(), "road: display arrangement restored (1 display(s))");

    const auto before = lines_.size();
    std::ofstream(file_) << "{}";
    RoadDisplays::restore();
    EXPECT_EQ(lines_.size(), before) << "road mode off: nothing at all";
    EXPECT_TRUE(std::filesystem::exists(file_));
}

TEST_F(RoadMode, WhatCannotBeDoneIsSaidAndLeavesTheArrangement)
{
    config_->setScreens({ { 1, { { 1, 1920, 1080, 1920, 1080, 60, true } }, 1, 0, 0, 0, false, 0, true } });
    RoadDisplays::consolidate(1);
    EXPECT_EQ(lines_.back(), "road: single display — nothing to consolidate");
    SetUp();
    RoadDisplays::consolidate(9);
    EXPECT_EQ(lines_.back(), "road: keep display 9 not active — skipping");
    config_->setStageError(2, 1001);
    RoadDisplays::consolidate(1);
    EXPECT_EQ(lines_[lines_.size() - 2], "road: mirror 2 → 1 stage failed (1001)");
    EXPECT_EQ(file(), R"({"3":{"height":1080,"hz":60.0,"master":0,"width":1920}})");
    RoadDisplays::restore();
    config_->setStageError(2, 0);
    config_->setCompleteError(1000);
    RoadDisplays::consolidate(1);
    EXPECT_EQ(
        lines_.back(), "road: completing the display configuration failed (1000) — arrangement unchanged");
    EXPECT_FALSE(RoadDisplays::active());
    EXPECT_FALSE(std::filesystem::exists(file_));
}

TEST_F(RoadMode, TheNextLaunchHealsWhatADeadRunLeft)
{
    RoadDisplays::consolidate(1);
    ASSERT_EQ(config_->mirrorOf(3), 1u);
    // The run dies: its memory is gone, the file stays.
    RoadDisplays::resetForTests();
    config_->setOnline(2, false); // unplugged meanwhile
    RoadDisplays::healFromDiskIfNeeded();
    EXPECT_EQ(config_->mirrorOf(3), 0u);
    const std::vector<std::string> expected {
        "road: found a leftover consolidation snapshot (2 display(s)) — self-healing",
        "road: display 2 no longer exists — nothing to restore for it",
        "road: display arrangement restored (1 display(s))"
    };
    EXPECT_EQ(std::vector<std::string>(lines_.end() - 3, lines_.end()), expected);
    EXPECT_FALSE(std::filesystem::exists(file_));

    std::ofstream(file_) << R"({"x": 4, "y": 1})";
    RoadDisplays::healFromDiskIfNeeded();
    EXPECT_EQ(lines_.back(), "road: found a leftover consolidation snapshot (0 display(s)) — self-healing");
    EXPECT_TRUE(std::filesystem::exists(file_)) << "nothing to restore: the file stays";
    std::ofstream(file_) << R"({"2": 0)";
    const auto before = lines_.size();
    RoadDisplays::healFromDiskIfNeeded();
    EXPECT_EQ(lines_.size(), before) << "a truncated file: silent";
}

TEST(RoadModeRules, EntriesSplitIntoLiveAndGone)
{
    const auto parts
        = RoadDisplays::partitionRestorable({ { 2, 0 }, { 3, 1 }, { 4, 9 }, { 5, 1 } }, { 1, 2, 3, 4 });
    EXPECT_EQ(parts.live, (RoadDisplays::Map { { 2, 0 }, { 3, 1 }, { 4, 0 } }));
    EXPECT_EQ(parts.gone, (std::vector<uint32_t> { 5 }));
    EXPECT_EQ(
        RoadDisplays::decodeSnapshot(R"({"2":0,"3":1,"x":5})"), (RoadDisplays::Map { { 2, 0 }, { 3, 1 } }));
    EXPECT_EQ(RoadDisplays::decodeSnapshot(R"({"2":-1})"), std::nullopt);
    EXPECT_EQ(RoadDisplays::decodeSnapshot("[]"), std::nullopt);
    // The form with the mode; the first form (a bare master) still reads, without one.
    RoadDisplays::Modes modes;
    EXPECT_EQ(
        RoadDisplays::decodeSnapshot(
            R"({"2":{"master":0,"width":1680,"height":1050,"hz":59.95},"3":1,"4":{"master":0,"width":0}})",
            &modes),
        (RoadDisplays::Map { { 2, 0 }, { 3, 1 }, { 4, 0 } }));
    EXPECT_EQ(modes, (RoadDisplays::Modes { { 2, { 1680, 1050, 59.95 } } }));
    EXPECT_EQ(RoadDisplays::decodeSnapshot(R"({"2":{"width":1680}})"), std::nullopt) << "no master";
    const std::vector<platform::ScreenMode> offered { { 7, 1680, 1050, 1680, 1050, 75 },
        { 8, 1680, 1050, 1680, 1050, 60 }, { 9, 1440, 900, 1440, 900, 60 } };
    EXPECT_EQ(RoadDisplays::modeFor({ 1680, 1050, 59.95 }, offered), 8u);
    EXPECT_EQ(RoadDisplays::modeFor({ 1680, 1050, 0 }, offered), 8u);
    EXPECT_EQ(RoadDisplays::modeFor({ 1280, 800, 60 }, offered), 0u);
    EXPECT_EQ(RoadDisplays::ownMaster(4, std::nullopt), 4u);
    EXPECT_EQ(RoadDisplays::ownMaster(4, 0u), 0u);
}

} // namespace
} // namespace kovra
