// Screen modes and road mode on a real X server that switches modes (Xorg with the dummy driver):
// a rung is set and read back through RandR and the capture's display list, and put back; two
// outputs fold into one and come back, also after a run that died. Where Xorg does not start
// here the cases say so and are skipped (their sim twins run in the other display tests).
#include "engine/displays/display_mode_controller.h"
#include "engine/displays/road_displays.h"
#include "engine/displays/viewer_display.h"
#include "platform/displays.h"
#include "support/xorg_dummy_server.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>

namespace kovra {
namespace {

class X11Screens : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new test::XorgDummyServer; }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        std::printf("[ where    ] screen modes run on %s\n", server_->where().c_str());
        if (!server_->ok())
            GTEST_SKIP() << "no X server that switches modes here; the sim cases cover the rules";
        config_ = platform::makeDisplayConfiguration(
            platform::DisplayConfigurationBackend::x11, server_->display());
        ASSERT_TRUE(config_);
        displays_ = platform::makeDisplays(platform::DisplaysBackend::x11, server_->display());
    }
    static test::XorgDummyServer* server_;
    std::shared_ptr<platform::DisplayConfiguration> config_;
    std::unique_ptr<platform::Displays> displays_;
};

test::XorgDummyServer* X11Screens::server_ = nullptr;

TEST_F(X11Screens, ARungIsSetReadBackAndPutBack)
{
    const uint32_t main = config_->mainDisplay();
    ASSERT_NE(main, 0u);
    EXPECT_EQ(displays_->mainDisplayId(), main) << "the capture's display ids are the configuration's";
    QTemporaryDir dir;
    std::vector<std::string> lines;
    DisplayModeController controller(std::make_shared<ConfigurationDisplayModeBackend>(config_),
        std::make_shared<FileDisplayModeSnapshotStore>(
            std::filesystem::path(dir.path().toStdString()) / "m.json"),
        [&](const std::string& line) { lines.push_back(line); });
    const auto listing = controller.listing(main);
    ASSERT_TRUE(listing.current);
    ASSERT_EQ(listing.current->pointLabel(), "1440x900");
    std::optional<DisplayModeStep> wider;
    for (const auto& s : listing.steps) {
        if (s.w == 1680 && s.h == 1050)
            wider = s;
    }
    ASSERT_TRUE(wider) << listing.json().dump();
    const auto set = controller.set(wider->id, main, "lan-viewer-1");
    ASSERT_EQ(set.kind, DisplayModeController::Outcome::Kind::changed) << set.text;
    EXPECT_EQ(config_->currentMode(main)->width, 1680);
    EXPECT_EQ(displays_->bounds(main)->width, 1680) << "the capture sees the new size";
    const auto back = controller.restore("the last viewer left");
    EXPECT_EQ(back.kind, DisplayModeController::Outcome::Kind::restored) << back.text;
    EXPECT_EQ(displays_->bounds(main)->width, 1440);
}

TEST_F(X11Screens, TwoOutputsFoldIntoOneAndComeBackAlsoAfterARunDied)
{
    const uint32_t main = config_->mainDisplay();
    const auto active = config_->activeDisplays().value_or(std::vector<uint32_t> {});
    if (active.size() < 2) {
        ASSERT_TRUE(server_->addOutput("DUMMY1", "1280x800", "DUMMY0"));
    }
    const auto both = config_->activeDisplays().value_or(std::vector<uint32_t> {});
    ASSERT_EQ(both.size(), 2u);
    const uint32_t other = both[0] == main ? both[1] : both[0];
    const auto before = config_->bounds(other);
    ASSERT_TRUE(before);
    EXPECT_EQ(before->x, 1440);

    QTemporaryDir dir;
    const auto file = std::filesystem::path(dir.path().toStdString()) / "road-displays.json";
    std::vector<std::string> lines;
    RoadDisplays::resetForTests();
    RoadDisplays::useConfiguration(config_);
    RoadDisplays::useSnapshotFile(file);
    RoadDisplays::useLog([&](const std::string& line) { lines.push_back(line); });

    RoadDisplays::consolidate(main);
    EXPECT_EQ(config_->mirrorOf(other), main) << (lines.empty() ? "" : lines.back());
    EXPECT_EQ(config_->bounds(other)->x, 0);
    EXPECT_TRUE(std::filesystem::exists(file));
    RoadDisplays::restore();
    EXPECT_EQ(config_->mirrorOf(other), 0u);
    EXPECT_EQ(config_->bounds(other)->x, 1440) << "back where it sat";
    EXPECT_FALSE(std::filesystem::exists(file));

    // A run that folded the screens and died: only the file is left, and the next launch heals.
    RoadDisplays::consolidate(main);
    ASSERT_EQ(config_->mirrorOf(other), main);
    RoadDisplays::resetForTests();
    auto fresh
        = platform::makeDisplayConfiguration(platform::DisplayConfigurationBackend::x11, server_->display());
    RoadDisplays::useConfiguration(fresh);
    RoadDisplays::healFromDiskIfNeeded();
    EXPECT_EQ(fresh->mirrorOf(other), 0u);
    EXPECT_GE(fresh->bounds(other)->x, 1440) << "beside the others again";
    EXPECT_FALSE(std::filesystem::exists(file));

    RoadDisplays::useConfiguration(nullptr);
    RoadDisplays::useLog({});
}

} // namespace
} // namespace kovra
