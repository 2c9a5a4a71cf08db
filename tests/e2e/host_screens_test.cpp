// kovra-desktop hosting on an X server that really switches screen modes (Xorg with the dummy
// driver, kovra-test-pattern drawing on it): a viewer on the real media server lists the larger
// modes of the screen it watches, sets one (the pictures then arrive at the new size), asks for
// the original back, and leaving puts a changed mode back. Road mode folds a second output into
// the watched one and back. A host killed while a mode is changed or the screens are folded
// leaves them so; the next launch puts them back, and a quit puts a changed mode back at once.
// A screen of the program's own that a killed run left up goes at the next launch too.
// Where Xorg does not start here the cases say
// so and are skipped (the sim cases of tests/engine/displays cover the rules).
#include "host_role_fixture.h"
#include "platform/display_configuration.h"
#include "platform/paths.h"
#include "platform/x11/x11_virtual_displays.h"
#include "support/x_root_size.h"
#include "support/xorg_dummy_server.h"

#include <csignal>
#include <sys/wait.h>

namespace {

using namespace host_role;

class HostOnScreenModesTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        xorg_ = new kovra::test::XorgDummyServer;
        std::printf("[ where    ] the host's screen modes run on %s\n", xorg_->where().c_str());
        if (xorg_->ok()) {
            hostDisplay_ = xorg_->display();
            kovra::platform::ProcessSpec job;
            job.program = KOVRA_TEST_PATTERN_PATH;
            job.arguments = { "--fps", "30" };
            job.environment = kovra::platform::currentEnvironment();
            (*job.environment)["DISPLAY"] = xorg_->display();
            job.dieWithParent = true;
            try {
                pattern_ = kovra::platform::ChildProcess::start(job).release();
            } catch (const kovra::platform::ProcessError&) {
            }
        }
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        if (pattern_)
            pattern_->stop(std::chrono::seconds(3));
        delete pattern_;
        pattern_ = nullptr;
        hostDisplay_.clear();
        delete xorg_;
        xorg_ = nullptr;
    }
    void SetUp() override
    {
        if (!xorg_->ok())
            GTEST_SKIP() << "no X server that switches modes here";
        HostRoleTest::SetUp();
        screens_ = kovra::platform::makeDisplayConfiguration(
            kovra::platform::DisplayConfigurationBackend::x11, xorg_->display());
        ASSERT_TRUE(screens_);
        main_ = screens_->mainDisplay();
        ASSERT_NE(main_, 0u);
    }

    int mainWidth() const
    {
        const auto mode = screens_->currentMode(main_);
        return mode ? mode->width : 0;
    }
    bool picturesAt(int width, std::chrono::milliseconds limit)
    {
        return pumpUntil([&] { return viewer_->pictures().width == width; }, limit);
    }
    std::optional<nlohmann::json> lastListing() const
    {
        const auto all = received(*viewer_, "dmodes");
        if (all.empty())
            return std::nullopt;
        return all.back();
    }
    static std::filesystem::path stateFile(const char* name)
    {
        return kovra::platform::Paths::sharedConfig() / name;
    }
    // The host writes its files and lines a moment after the screens changed.
    static bool fileComes(const char* name)
    {
        return pumpUntil([&] { return std::filesystem::exists(stateFile(name)); }, 10s);
    }
    static bool fileGoes(const char* name)
    {
        return pumpUntil([&] { return !std::filesystem::exists(stateFile(name)); }, 10s);
    }
    static bool logged(const std::string& text)
    {
        return pumpUntil([&] { return hostOutput().find(text) != std::string::npos; }, 10s);
    }
    void killHost()
    {
        ::kill(pid_t(host_->processId()), SIGKILL);
        ASSERT_TRUE(host_->waitForFinished(10000));
    }

    inline static kovra::test::XorgDummyServer* xorg_ = nullptr;
    inline static kovra::platform::ChildProcess* pattern_ = nullptr;
    std::shared_ptr<kovra::platform::DisplayConfiguration> screens_;
    uint32_t main_ = 0;
};

TEST_F(HostOnScreenModesTest, ARungIsSetThePictureFollowsAndTheOriginalComesBack)
{
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(picturesAt(1440, 60s)) << viewer_->pictures().width << "\n" << hostOutput();

    send(*viewer_, { { "t", "dmode" }, { "op", "list" } });
    ASSERT_TRUE(pumpUntil([&] { return lastListing().has_value(); }, 20s)) << hostOutput();
    std::optional<uint32_t> rung;
    for (const auto& step : lastListing()->value("steps", nlohmann::json::array())) {
        if (step.value("w", 0) == 1680 && step.value("h", 0) == 1050)
            rung = step.value("id", 0u);
    }
    ASSERT_TRUE(rung) << lastListing()->dump();
    EXPECT_EQ((*lastListing())["current"]["w"], 1440);

    send(*viewer_, { { "t", "dmode" }, { "op", "set" }, { "id", *rung } });
    ASSERT_TRUE(pumpUntil([&] { return lastListing()->value("changed", false); }, 30s)) << hostOutput();
    EXPECT_EQ(mainWidth(), 1680);
    EXPECT_TRUE(picturesAt(1680, 60s))
        << "the capture was re-armed at the new size: " << viewer_->pictures().width;
    EXPECT_TRUE(fileComes("display-mode.json"));

    send(*viewer_, { { "t", "dmode" }, { "op", "restore" } });
    ASSERT_TRUE(pumpUntil([&] { return !lastListing()->value("changed", true); }, 30s)) << hostOutput();
    EXPECT_EQ(mainWidth(), 1440);
    EXPECT_TRUE(picturesAt(1440, 60s));
    EXPECT_TRUE(fileGoes("display-mode.json"));

    // Changed again, then the only viewer leaves: the mode goes back.
    send(*viewer_, { { "t", "dmode" }, { "op", "set" }, { "id", *rung } });
    ASSERT_TRUE(pumpUntil([&] { return mainWidth() == 1680; }, 30s)) << hostOutput();
    await(viewer_->leave(), 10s);
    viewer_.reset();
    EXPECT_TRUE(pumpUntil([&] { return mainWidth() == 1440; }, 30s)) << hostOutput();
    EXPECT_TRUE(logged("(the last viewer left)")) << hostOutput();
}

TEST_F(HostOnScreenModesTest, AKillLeavesTheChangedModeUntilTheNextLaunchPutsItBack)
{
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(picturesAt(1440, 60s)) << hostOutput();
    send(*viewer_, { { "t", "dmode" }, { "op", "list" } });
    ASSERT_TRUE(pumpUntil([&] { return lastListing().has_value(); }, 20s)) << hostOutput();
    const auto steps = lastListing()->value("steps", nlohmann::json::array());
    ASSERT_GE(steps.size(), 2u);
    send(*viewer_, { { "t", "dmode" }, { "op", "set" }, { "id", steps.back()["id"] } });
    ASSERT_TRUE(pumpUntil([&] { return mainWidth() > 1440; }, 30s)) << hostOutput();
    ASSERT_TRUE(fileComes("display-mode.json"));

    killHost();
    viewer_.reset();
    EXPECT_GT(mainWidth(), 1440) << "nothing undoes it when the app dies";
    ASSERT_TRUE(std::filesystem::exists(stateFile("display-mode.json")));
    startHost();
    EXPECT_TRUE(pumpUntil([&] { return mainWidth() == 1440; }, 60s)) << hostOutput();
    EXPECT_TRUE(fileGoes("display-mode.json"));
    EXPECT_TRUE(logged("left by a previous run; put 1440x900 back")) << hostOutput();

    // Changed again and the app quits as a person quits it: the mode goes back at quit.
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(picturesAt(1440, 60s)) << hostOutput();
    send(*viewer_, { { "t", "dmode" }, { "op", "set" }, { "id", steps.back()["id"] } });
    ASSERT_TRUE(pumpUntil([&] { return mainWidth() > 1440; }, 30s)) << hostOutput();
    ::kill(pid_t(host_->processId()), SIGTERM);
    ASSERT_TRUE(host_->waitForFinished(20000));
    viewer_.reset();
    EXPECT_EQ(mainWidth(), 1440) << hostOutput();
    EXPECT_FALSE(std::filesystem::exists(stateFile("display-mode.json")));
}

TEST_F(HostOnScreenModesTest, AScreenOfOursAKilledRunLeftGoesAtTheNextLaunch)
{
    if (host_ && host_->state() != QProcess::NotRunning)
        killHost();
    const int width = kovra::test::xRootSize(xorg_->display()).first;
    // A run of the program makes a teleport's monitor and is killed before it can take it down.
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        auto theirs = kovra::platform::X11VirtualDisplays::open(xorg_->display());
        ::_exit(theirs && theirs->create({ 640, 400, true, 60, "Kovra Teleport", 0x1AE5 }) ? (::raise(SIGKILL), 0)
                                                                                           : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run could not make its monitor";
    ASSERT_EQ(kovra::test::xRootSize(xorg_->display()).first, width + 640) << "the X server keeps it";

    startHost();
    EXPECT_TRUE(pumpUntil([&] { return kovra::test::xRootSize(xorg_->display()).first == width; }, 60s))
        << hostOutput();
    EXPECT_TRUE(logged("displays: took down the screen \"Kovra Teleport\" that a run which ended left"))
        << hostOutput();
}

TEST_F(HostOnScreenModesTest, RoadModeFoldsTheScreensAndALaunchHealsWhatAKillLeft)
{
    if (screens_->activeDisplays().value_or(std::vector<uint32_t> {}).size() < 2) {
        ASSERT_TRUE(xorg_->addOutput("DUMMY1", "1280x800", "DUMMY0"));
    }
    const auto both = screens_->activeDisplays().value_or(std::vector<uint32_t> {});
    ASSERT_EQ(both.size(), 2u);
    const uint32_t other = both[0] == main_ ? both[1] : both[0];
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(pumpUntil([&] { return viewer_->pictures().frames > 0; }, 60s)) << hostOutput();

    send(*viewer_, { { "t", "roadMode" }, { "on", true } });
    ASSERT_TRUE(pumpUntil([&] { return screens_->mirrorOf(other) == main_; }, 30s)) << hostOutput();
    EXPECT_TRUE(fileComes("road-displays.json"));
    send(*viewer_, { { "t", "roadMode" }, { "on", false } });
    ASSERT_TRUE(pumpUntil([&] { return screens_->mirrorOf(other) == 0; }, 30s)) << hostOutput();
    EXPECT_EQ(screens_->bounds(other)->x, 1440) << "back where it sat";
    EXPECT_TRUE(fileGoes("road-displays.json"));

    send(*viewer_, { { "t", "roadMode" }, { "on", true } });
    ASSERT_TRUE(pumpUntil([&] { return screens_->mirrorOf(other) == main_; }, 30s)) << hostOutput();
    ASSERT_TRUE(fileComes("road-displays.json"));
    killHost();
    viewer_.reset();
    EXPECT_EQ(screens_->mirrorOf(other), main_) << "nothing undoes it when the app dies";
    startHost();
    EXPECT_TRUE(pumpUntil([&] { return screens_->mirrorOf(other) == 0; }, 60s)) << hostOutput();
    EXPECT_EQ(screens_->bounds(other)->x, 1440) << "back where it sat before the crash";
    EXPECT_TRUE(fileGoes("road-displays.json"));
    EXPECT_TRUE(logged("road: found a leftover consolidation snapshot (1 display(s)) — self-healing"))
        << hostOutput();
}

} // namespace
