// Larger screen modes for a viewer: the ladder of rungs, and the controller that changes one
// display and always puts it back (never over somebody else's change), with its snapshot file
// healed at the next start. The controller runs over a scripted display configuration and a real
// file in a temporary folder.
#include "engine/displays/display_mode_controller.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>

namespace kovra {
namespace {

using D = DisplayModeDescriptor;

D mode(uint32_t id, int w, int h, int pw, int ph, double hz = 60, bool usable = true)
{
    return D { id, w, h, pw, ph, hz, usable };
}

std::vector<std::string> labels(const std::vector<DisplayModeStep>& steps)
{
    std::vector<std::string> out;
    for (const auto& s : steps)
        out.push_back(std::to_string(s.w) + "x" + std::to_string(s.h) + "#" + std::to_string(s.id));
    return out;
}

TEST(DisplayModeLadder, RungsKeepTheLookAndOnlyGrow)
{
    const D base = mode(1, 1440, 900, 2880, 1800);
    struct Case {
        const char* what;
        std::vector<D> modes;
        std::optional<D> baseline;
        std::vector<std::string> rungs;
    };
    const Case cases[] = {
        { "no baseline", { mode(2, 1680, 1050, 3360, 2100) }, std::nullopt, {} },
        { "a baseline of width 0", { mode(2, 1680, 1050, 3360, 2100) }, mode(1, 0, 900, 0, 1800), {} },
        { "nothing larger", { mode(2, 1280, 800, 2560, 1600), base }, base, { "1440x900#1" } },
        { "same look only",
            { mode(2, 1680, 1050, 3360, 2100), mode(3, 1680, 1050, 1680, 1050),
                mode(4, 1920, 1200, 3840, 2400), mode(5, 1600, 1200, 3200, 2400) },
            base, { "1440x900#1", "1680x1050#2", "1920x1200#4" } },
        { "wider but not taller", { mode(2, 1680, 900, 3360, 1800), mode(3, 1440, 1050, 2880, 2100) }, base,
            { "1440x900#1" } },
        { "the faster twin", { mode(2, 1680, 1050, 3360, 2100, 60), mode(3, 1680, 1050, 3360, 2100, 120) },
            base, { "1440x900#1", "1680x1050#3" } },
        { "more pixels at equal rates", { mode(2, 1680, 1050, 3360, 2100), mode(3, 1680, 1050, 3400, 2125) },
            base, { "1440x900#1", "1680x1050#3" } },
        { "the lower id at equal pixels",
            { mode(7, 1680, 1050, 3360, 2100), mode(6, 1680, 1050, 3360, 2100) }, base,
            { "1440x900#1", "1680x1050#6" } },
        { "never a mode unusable for the desktop",
            { mode(2, 1680, 1050, 3360, 2100, 60), mode(3, 1680, 1050, 3360, 2100, 120, false) }, base,
            { "1440x900#1", "1680x1050#2" } },
        { "ordered by area",
            { mode(4, 2048, 1280, 4096, 2560), mode(3, 1920, 1200, 3840, 2400),
                mode(2, 1680, 1050, 3360, 2100) },
            base, { "1440x900#1", "1680x1050#2", "1920x1200#3", "2048x1280#4" } },
        { "a 1x baseline grows into 1x modes",
            { mode(2, 1680, 1050, 1680, 1050), mode(3, 1920, 1200, 3840, 2400) },
            mode(1, 1440, 900, 1440, 900), { "1440x900#1", "1680x1050#2" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(labels(DisplayModePolicy::steps(c.modes, c.baseline)), c.rungs) << c.what;

    EXPECT_EQ(DisplayModeStep::from(mode(1, 1, 1, 1, 1, 59.999)).hz, 60);
    EXPECT_EQ(DisplayModeStep::from(mode(1, 1, 1, 1, 1, 59.94)).hz, 59.94);
    EXPECT_EQ(DisplayModeStep::from(mode(1, 1, 1, 1, 1, 0)).hz, 0);
    const auto ladder = DisplayModePolicy::steps({ mode(2, 1680, 1050, 3360, 2100) }, base);
    EXPECT_EQ(DisplayModePolicy::step(2, ladder)->w, 1680);
    EXPECT_EQ(DisplayModePolicy::step(5, ladder), std::nullopt);
    EXPECT_EQ(ladder.front().json().dump(), R"({"h":900,"hz":60.0,"id":1,"ph":1800,"pw":2880,"w":1440})");
}

using Screen = platform::SimDisplayConfiguration::Screen;
using SMode = platform::ScreenMode;

class DisplayModes : public ::testing::Test {
protected:
    void SetUp() override
    {
        config_ = std::make_shared<platform::SimDisplayConfiguration>();
        config_->setScreens({ { 1, { base_, mid_, big_, tall_ }, 11, 0, 0, 0, false, 0, true },
            { 2, { base_, mid_ }, 11, 1440, 0, 0, false, 0, true } });
        file_ = std::filesystem::path(dir_.path().toStdString()) / ".config" / "kovramymac"
            / "display-mode.json";
        store_ = std::make_shared<FileDisplayModeSnapshotStore>(file_);
        controller_ = std::make_unique<DisplayModeController>(
            std::make_shared<ConfigurationDisplayModeBackend>(config_), store_,
            [this](const std::string& line) { lines_.push_back(line); });
    }
    nlohmann::json file() const
    {
        std::ifstream in(file_);
        return nlohmann::json::parse(in, nullptr, false);
    }
    const SMode base_ { 11, 1440, 900, 1440, 900, 60, true };
    const SMode mid_ { 12, 1680, 1050, 1680, 1050, 60, true };
    const SMode big_ { 13, 1920, 1200, 1920, 1200, 60, true };
    const SMode tall_ { 14, 1920, 1440, 1920, 1440, 60, true };
    QTemporaryDir dir_;
    std::filesystem::path file_;
    std::shared_ptr<platform::SimDisplayConfiguration> config_;
    std::shared_ptr<FileDisplayModeSnapshotStore> store_;
    std::unique_ptr<DisplayModeController> controller_;
    std::vector<std::string> lines_;
};

using Kind = DisplayModeController::Outcome::Kind;
using Refusal = DisplayModeController::Refusal;

TEST_F(DisplayModes, ASetIsRecordedAndPutBackInOneStep)
{
    EXPECT_EQ(controller_->listing(1).json().dump(),
        R"({"changed":false,"current":{"h":900,"hz":60.0,"id":11,"ph":900,"pw":1440,"w":1440},"display":1,"mirrored":false,"steps":[{"h":900,"hz":60.0,"id":11,"ph":900,"pw":1440,"w":1440},{"h":1050,"hz":60.0,"id":12,"ph":1050,"pw":1680,"w":1680},{"h":1200,"hz":60.0,"id":13,"ph":1200,"pw":1920,"w":1920}],"t":"dmodes"})");
    EXPECT_EQ(controller_->set(11, 1, "v").kind, Kind::unchanged) << "the first rung while idle";
    EXPECT_TRUE(config_->applied().empty());

    const auto first = controller_->set(12, 1, "lan-viewer-1");
    ASSERT_EQ(first.kind, Kind::changed);
    EXPECT_EQ(first.to.width, 1680);
    EXPECT_EQ(
        lines_.back(), "display: mode 1440x900 -> 1680x1050 for lan-viewer-1, will restore on disconnect");
    ASSERT_TRUE(std::filesystem::exists(file_));
    EXPECT_EQ(file()["original"]["id"], 11);
    EXPECT_EQ(file()["applied"]["width"], 1680);
    EXPECT_TRUE(controller_->listing(1).changed);
    EXPECT_EQ(controller_->listing(1).steps.front().id, 11u) << "the ladder starts at the original";

    ASSERT_EQ(controller_->set(13, 1, std::nullopt).kind, Kind::changed);
    EXPECT_EQ(lines_.back(),
        "display: mode 1680x1050 -> 1920x1200 for a viewer, will restore on disconnect (original 1440x900 "
        "unchanged)");
    EXPECT_EQ(controller_->owner(), "lan-viewer-1") << "no new owner given: the old one stays";
    EXPECT_EQ(controller_->viewerLeft("someone-else", "left").kind, Kind::unchanged);
    const auto back = controller_->viewerLeft("lan-viewer-1", "lan-viewer-1, who asked for it, left");
    EXPECT_EQ(back.kind, Kind::restored);
    EXPECT_EQ(config_->currentMode(1)->id, 11u);
    EXPECT_EQ(
        lines_.back(), "display: mode 1920x1200 -> 1440x900 restored (lan-viewer-1, who asked for it, left)");
    EXPECT_FALSE(std::filesystem::exists(file_));
    EXPECT_EQ(controller_->restore("again").kind, Kind::unchanged);
}

TEST_F(DisplayModes, RefusalsAndRestoresThatMustNotTouchTheDisplay)
{
    struct Case {
        const char* what;
        std::function<void()> arrange;
        uint32_t id;
        uint32_t display;
        Refusal refusal;
        const char* message;
    };
    const Case cases[] = {
        { "no current mode", [&] { config_->setCurrent(1, std::nullopt); }, 12, 1, Refusal::noDisplay,
            "display 1 is not available" },
        { "mirrored",
            [&] {
                config_->apply({ { { 2, 1 } }, {}, {} });
            },
            12, 1, Refusal::mirrored, "display 1 is part of a hardware mirror set" },
        { "not on the ladder", [] {}, 14, 1, Refusal::notOffered,
            "mode 14 is not on the ladder for display 1" },
        { "the mode did not take", [&] { config_->setCompleteError(1000); }, 12, 1, Refusal::failed,
            "the configuration did not complete (1000)" },
        { "read back as another size", [&] { config_->setReadBack(12, 13); }, 12, 1, Refusal::failed,
            "the display did not take 1680x1050" },
    };
    for (const auto& c : cases) {
        SetUp();
        c.arrange();
        const auto outcome = controller_->set(c.id, c.display, "v");
        EXPECT_EQ(outcome.kind, Kind::refused) << c.what;
        EXPECT_EQ(outcome.refusal, c.refusal) << c.what;
        EXPECT_EQ(outcome.text, c.message) << c.what;
        EXPECT_FALSE(controller_->isChanged()) << c.what;
        EXPECT_FALSE(std::filesystem::exists(file_)) << c.what;
    }
    EXPECT_EQ(config_->currentMode(1)->id, 11u) << "the original is put back after a wrong read-back";

    SetUp();
    ASSERT_EQ(controller_->set(12, 1, "v").kind, Kind::changed);
    config_->setCurrent(1, 14); // the person chose another mode meanwhile
    const auto other = controller_->restore("the last viewer left");
    EXPECT_EQ(other.kind, Kind::leftAlone);
    EXPECT_EQ(other.text, "the display was changed by someone else");
    EXPECT_EQ(config_->currentMode(1)->id, 14u);
    EXPECT_FALSE(std::filesystem::exists(file_));

    SetUp();
    ASSERT_EQ(controller_->set(12, 1, "v").kind, Kind::changed);
    config_->setOnline(1, false);
    EXPECT_EQ(controller_->restore("quit").text, "the display is gone");
    EXPECT_FALSE(std::filesystem::exists(file_));

    SetUp();
    ASSERT_EQ(controller_->set(12, 1, "v").kind, Kind::changed);
    config_->setStageError(1, 1001);
    const auto stuck = controller_->restore("quit");
    EXPECT_EQ(stuck.kind, Kind::refused);
    EXPECT_TRUE(controller_->isChanged()) << "a failed restore keeps the change";
    EXPECT_TRUE(std::filesystem::exists(file_)) << "and its file, for the next start";
    config_->setStageError(1, 0);
    EXPECT_EQ(controller_->set(11, 1, "v").kind, Kind::restored) << "the original rung puts it back";

    SetUp();
    ASSERT_EQ(controller_->set(12, 1, "v").kind, Kind::changed);
    config_->setStageError(1, 1001);
    const auto moved = controller_->set(12, 2, "v");
    EXPECT_EQ(moved.kind, Kind::refused) << "display 1 could not go back: display 2 is not touched";
    EXPECT_EQ(config_->currentMode(2)->id, 11u);
    config_->setStageError(1, 0);
    EXPECT_EQ(controller_->set(12, 2, "v").kind, Kind::changed);
    EXPECT_EQ(config_->currentMode(1)->id, 11u) << "capture moved: the first display went back first";
}

TEST_F(DisplayModes, TheNextStartHealsWhatADeadRunLeft)
{
    ASSERT_EQ(controller_->set(13, 1, "v").kind, Kind::changed);
    // The run dies here: a new controller over the same file and the same machine.
    DisplayModeController next(std::make_shared<ConfigurationDisplayModeBackend>(config_), store_,
        [this](const std::string& line) { lines_.push_back(line); });
    next.healFromDiskIfNeeded();
    EXPECT_EQ(config_->currentMode(1)->id, 11u);
    EXPECT_EQ(lines_.back(), "display: found 1920x1200 left by a previous run; put 1440x900 back");
    EXPECT_FALSE(std::filesystem::exists(file_));

    ASSERT_EQ(controller_->set(12, 1, "v").kind, Kind::changed);
    config_->setCurrent(1, 13);
    DisplayModeController third(std::make_shared<ConfigurationDisplayModeBackend>(config_), store_,
        [this](const std::string& line) { lines_.push_back(line); });
    third.healFromDiskIfNeeded();
    EXPECT_EQ(lines_.back(),
        "display: a leftover mode snapshot was ignored (the display is at 1920x1200, not 1680x1050; nothing "
        "to heal)");
    EXPECT_EQ(config_->currentMode(1)->id, 13u);

    {
        std::filesystem::create_directories(file_.parent_path());
        std::ofstream(file_) << R"({"display": 1, "original": {"id": 11}})";
    }
    DisplayModeController fourth(std::make_shared<ConfigurationDisplayModeBackend>(config_), store_, {});
    fourth.healFromDiskIfNeeded();
    EXPECT_TRUE(std::filesystem::exists(file_)) << "an undecodable file is left where it is";
}

} // namespace
} // namespace kovra
