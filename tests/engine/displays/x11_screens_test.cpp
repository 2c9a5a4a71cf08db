// Screen modes and road mode on a real X server that switches modes (Xorg with the dummy driver):
// a rung is set and read back through RandR and the capture's display list, and put back; two
// outputs fold into one and come back, also after a run that died, and stay flush when a mode
// changes. Where Xorg does not start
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
#include <fstream>
#include <sstream>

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

    // A run that folded the screens and died: only the file is left, and the next launch heals,
    // back to where the screen sat (here: below the main one).
    {
        auto below = platform::DisplayTransaction::begin(config_);
        ASSERT_TRUE(below);
        ASSERT_EQ(below->origin(other, 0, 900), 0);
        ASSERT_EQ(below->complete(), 0);
    }
    ASSERT_EQ(config_->bounds(other)->y, 900);
    RoadDisplays::consolidate(main);
    ASSERT_EQ(config_->mirrorOf(other), main);
    RoadDisplays::resetForTests();
    auto fresh
        = platform::makeDisplayConfiguration(platform::DisplayConfigurationBackend::x11, server_->display());
    RoadDisplays::useConfiguration(fresh);
    RoadDisplays::healFromDiskIfNeeded();
    EXPECT_EQ(fresh->mirrorOf(other), 0u);
    EXPECT_EQ(fresh->bounds(other)->x, 0) << "back where it sat: the X server kept its place";
    EXPECT_EQ(fresh->bounds(other)->y, 900);
    {
        auto beside = platform::DisplayTransaction::begin(fresh);
        ASSERT_TRUE(beside);
        ASSERT_EQ(beside->origin(other, 1440, 0), 0);
        ASSERT_EQ(beside->complete(), 0);
    }
    EXPECT_FALSE(std::filesystem::exists(file));

    RoadDisplays::useConfiguration(nullptr);
    RoadDisplays::useLog({});

    // A larger mode of the main screen keeps the screen beside it flush, and so does the way back.
    ConfigurationDisplayModeBackend backend(config_);
    const auto modeOf = [&](int width) {
        for (const auto& m : backend.modes(main)) {
            if (m.width == width)
                return m.id;
        }
        return 0u;
    };
    ASSERT_EQ(backend.apply(modeOf(1680), main), std::nullopt);
    EXPECT_EQ(config_->bounds(other)->x, 1680);
    ASSERT_EQ(backend.apply(modeOf(1440), main), std::nullopt);
    EXPECT_EQ(config_->bounds(other)->x, 1440);
}

// A second screen at a mode of its own (1680x1050 beside the 1440x900 main one) mirrors the main
// one at its size in road mode; turning road mode off, and the heal after a run that died, give
// it its own mode back, and only then is the arrangement said to be restored.
TEST_F(X11Screens, RoadModeGivesEachScreenItsOwnModeBack)
{
    ASSERT_TRUE(server_->addOutput("DUMMY1", "1680x1050", "DUMMY0"));
    // DUMMY1 offers the main screen's size too, so a mirror of it takes that mode.
    ASSERT_EQ(
        std::system(
            ("DISPLAY=" + server_->display() + " xrandr --addmode DUMMY1 1440x900 >/dev/null 2>&1").c_str()),
        0);
    const uint32_t main = config_->mainDisplay();
    const auto both = config_->activeDisplays().value_or(std::vector<uint32_t> {});
    ASSERT_EQ(both.size(), 2u);
    const uint32_t other = both[0] == main ? both[1] : both[0];
    const platform::CaptureRect beside { 1440, 0, 1680, 1050 };
    ASSERT_EQ(config_->bounds(other), beside);

    QTemporaryDir dir;
    const auto file = std::filesystem::path(dir.path().toStdString()) / "road-displays.json";
    std::vector<std::string> lines;
    RoadDisplays::resetForTests();
    RoadDisplays::useConfiguration(config_);
    RoadDisplays::useSnapshotFile(file);
    RoadDisplays::useLog([&](const std::string& line) { lines.push_back(line); });
    const auto said
        = [&](const std::string& line) { return std::find(lines.begin(), lines.end(), line) != lines.end(); };

    struct Road {
        const char* how;
        bool died;
    };
    for (const Road road : { Road { "turned off", false }, Road { "healed after a run died", true } }) {
        SCOPED_TRACE(road.how);
        lines.clear();
        RoadDisplays::consolidate(main);
        ASSERT_EQ(config_->mirrorOf(other), main);
        EXPECT_EQ(config_->currentMode(other)->pixelWidth, 1440) << "a mirror shows the main screen's size";
        if (road.died) {
            RoadDisplays::resetForTests(); // only the file is left
            RoadDisplays::useConfiguration(platform::makeDisplayConfiguration(
                platform::DisplayConfigurationBackend::x11, server_->display()));
            RoadDisplays::healFromDiskIfNeeded();
        } else {
            RoadDisplays::restore();
        }
        EXPECT_EQ(config_->mirrorOf(other), 0u);
        EXPECT_EQ(config_->bounds(other), beside) << "its place and its own mode";
        EXPECT_TRUE(said("road: display arrangement restored (1 display(s))"));
        EXPECT_FALSE(std::filesystem::exists(file));
        RoadDisplays::useConfiguration(config_);
    }

    // A mode the screen no longer offers is said so, and the arrangement is not called restored.
    lines.clear();
    RoadDisplays::consolidate(main);
    ASSERT_EQ(config_->mirrorOf(other), main);
    {
        std::ifstream in(file);
        std::stringstream text;
        text << in.rdbuf();
        RoadDisplays::Modes kept;
        ASSERT_TRUE(RoadDisplays::decodeSnapshot(text.str(), &kept));
        ASSERT_EQ(kept.count(other), 1u);
        EXPECT_EQ(kept.at(other).width, 1680);
        nlohmann::json doc = nlohmann::json::parse(text.str());
        doc[std::to_string(other)]["width"] = 1681; // a size DUMMY1 has no mode of
        std::ofstream(file) << doc.dump();
    }
    RoadDisplays::resetForTests();
    RoadDisplays::healFromDiskIfNeeded();
    EXPECT_EQ(config_->mirrorOf(other), 0u);
    EXPECT_TRUE(said(
        "road: display " + std::to_string(other) + " no longer offers 1681x1050 — it keeps the mode it has"))
        << (lines.empty() ? "" : lines.back());
    EXPECT_TRUE(said("road: display arrangement put back only in part (1 display(s))"));
    EXPECT_FALSE(said("road: display arrangement restored (1 display(s))"));
    RoadDisplays::useConfiguration(nullptr);
    RoadDisplays::useLog({});
    // Back as the other cases left it.
    auto back = platform::DisplayTransaction::begin(config_);
    ASSERT_TRUE(back);
    for (const auto& m : config_->modes(other)) {
        if (m.pixelWidth == 1680) {
            ASSERT_EQ(back->mode(other, m.id), 0);
        }
    }
    ASSERT_EQ(back->complete(), 0);
}

} // namespace
} // namespace kovra
