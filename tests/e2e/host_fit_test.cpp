// kovra-desktop hosting on Xvfb, a Mac viewer on its real media server asking for More Space: the
// host builds the fit screen (at its own desktop's shape, as for every Mac viewer) on its virtual
// displays, records the size in its fit profiles, tells the viewer, and when the viewer leaves
// keeps the screen for the Mac's next seat and puts it back when nobody claims it. On the
// simulated display layer the capture stays on the real screen; where the X server can widen its
// framebuffer the fit screen is a RandR monitor and the viewer's picture moves onto it and back.
#include "host_role_fixture.h"
#include "platform/paths.h"
#include "support/xvfb_room.h"
#include "support/xvfb_server.h"

#include <filesystem>

namespace {

using namespace host_role;

// The host's virtual displays on the simulated layer: this Xvfb cannot widen its framebuffer for
// a viewer-sized monitor.
class HostFitTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        HostRoleTest::SetUpTestSuite();
        kovra::platform::Defaults::standard().setString("host.virtualDisplays", "sim");
        startHost();
    }
};

TEST_F(HostFitTest, AMacViewersFitScreenIsBuiltRecordedAndPutBackAfterItsSeatMoveTime)
{
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();
    const auto heard = [&] { return received(*viewer_, "displays").size(); };
    const auto before = heard();
    send(*viewer_,
        { { "t", "fitScreen" }, { "pxW", 1600 }, { "pxH", 1000 }, { "scale", 2 }, { "disp", "main" },
            { "dispName", "Studio Display" }, { "dev", "ABCD" } });
    const auto logged = [](const std::string& text, std::chrono::milliseconds limit = 20s) {
        return pumpUntil([&] { return hostOutput().find(text) != std::string::npos; }, limit);
    };
    ASSERT_TRUE(logged("fitScreen: built the 1730x1080 fit screen for lan-viewer")) << hostOutput();
    EXPECT_TRUE(logged("device-abcd has had 1600x1000 1 time(s); Studio Display is new here"))
        << hostOutput();
    EXPECT_TRUE(pumpUntil([&] { return heard() > before; }, 20s)) << "the viewer hears of the new screen";
    const auto profiles = kovra::platform::Paths::applicationSupport() / "fit-profiles.json";
    EXPECT_TRUE(pumpUntil([&] { return std::filesystem::exists(profiles); }, 5s)) << profiles;

    const std::string seat = identityOf(*viewer_);
    await(viewer_->leave(), 10s);
    viewer_.reset();
    EXPECT_TRUE(logged("fitScreen: " + seat + " left; keeping the display up to 12s")) << hostOutput();
    EXPECT_TRUE(logged("fitScreen: no computer claimed the display " + seat + " left within 12s", 40s))
        << hostOutput();
    EXPECT_TRUE(logged("put back the 1730x1080 fit screen of " + seat)) << hostOutput();
}

// The extra screen is built beside the host's and put back when the viewer turns it off; a host
// with a screen of its own refuses a client screen (a virtual one would be an empty desktop).
TEST_F(HostFitTest, AnExtraScreenComesAndGoesAndAClientScreenIsRefusedBesideARealOne)
{
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();
    const auto logged = [](const std::string& text) {
        return pumpUntil([&] { return hostOutput().find(text) != std::string::npos; }, 20s);
    };
    send(*viewer_,
        { { "t", "extendScreen" }, { "pxW", 2048 }, { "pxH", 1536 }, { "scale", 2 }, { "model", "iPad" },
            { "idiom", "pad" } });
    ASSERT_TRUE(logged("extendScreen: built the 2048x1536 extra screen for lan-viewer")) << hostOutput();
    send(*viewer_, { { "t", "extendScreen" }, { "on", false } });
    EXPECT_TRUE(logged("extendScreen: put back the 2048x1536 extra screen of lan-viewer")) << hostOutput();

    send(*viewer_, { { "t", "clientScreen" }, { "pxW", 1600 }, { "pxH", 1000 }, { "scale", 2 } });
    ASSERT_TRUE(pumpUntil([&] { return !received(*viewer_, "refused").empty(); }, 20s)) << hostOutput();
    const auto refusal = received(*viewer_, "refused").back();
    EXPECT_EQ(refusal.value("verb", ""), "clientScreen") << refusal.dump();
    EXPECT_EQ(refusal.value("reason", ""), "hasRealScreen") << refusal.dump();
}

// The host on an Xvfb whose framebuffer may grow (started large, its screen shrunk to 1280x800):
// virtual displays are RandR monitors the capture can show.
class HostFitOnMonitorsTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        xvfb_ = new kovra::test::XvfbServer(6000, 3000);
        grown_ = xvfb_->ok() && kovra::test::shrinkXvfb(xvfb_->display(), 1280, 800);
        hostDisplay_ = xvfb_->display();
        if (grown_) {
            kovra::platform::ProcessSpec job;
            job.program = KOVRA_TEST_PATTERN_PATH;
            job.arguments = { "--fps", "30" };
            job.environment = kovra::platform::currentEnvironment();
            (*job.environment)["DISPLAY"] = xvfb_->display();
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
        delete xvfb_;
        xvfb_ = nullptr;
    }
    void SetUp() override
    {
        ASSERT_TRUE(grown_) << "Xvfb with room to grow did not start";
        HostRoleTest::SetUp();
    }
    inline static kovra::test::XvfbServer* xvfb_ = nullptr;
    inline static bool grown_ = false;
    inline static kovra::platform::ChildProcess* pattern_ = nullptr;
};

// The picture the viewer gets is the fit screen once it is built, and the host's own screen again
// once More Space is off; each move is told in a "displays" message naming the captured display.
TEST_F(HostFitOnMonitorsTest, TheViewersPictureMovesOntoTheFitScreenAndBack)
{
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();
    const auto pictureIs = [&](int w, int h) {
        return pumpUntil(
            [&] {
                const auto p = viewer_->pictures();
                return p.frames > 0 && p.width == w && p.height == h;
            },
            30s);
    };
    ASSERT_TRUE(pictureIs(1280, 800)) << "the host's own screen first";
#ifdef KOVRA_TEST_WINDOW_PATH
    // A window of the person's: it goes onto the fit screen and comes back.
    QProcess app;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), QString::fromStdString(hostDisplay()));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    app.setProcessEnvironment(env);
    app.start(QStringLiteral(KOVRA_TEST_WINDOW_PATH), { "--title", "Kept", "--size", "400x300" });
    ASSERT_TRUE(app.waitForStarted(5000));
    struct Stop {
        QProcess& p;
        ~Stop()
        {
            p.kill();
            p.waitForFinished(5000);
        }
    } stop { app };
    pumpUntil([] { return false; }, 1500ms); // the window is mapped
#endif
    const auto current = [&]() -> int64_t {
        const auto all = received(*viewer_, "displays");
        return all.empty() ? -1 : all.back().value("current", int64_t(-1));
    };
    const int64_t own = current();

    send(*viewer_,
        { { "t", "fitScreen" }, { "pxW", 1600 }, { "pxH", 1000 }, { "scale", 2 }, { "disp", "main" },
            { "dispName", "Studio Display" }, { "dev", "ABCD" } });
    const auto logged = [](const std::string& text) {
        return pumpUntil([&] { return hostOutput().find(text) != std::string::npos; }, 30s);
    };
    ASSERT_TRUE(logged("fitScreen: capture moved onto display ")) << hostOutput();
    const std::string out = hostOutput();
    const auto at = out.find("fitScreen: built the ");
    ASSERT_NE(at, std::string::npos) << out;
    int w = 0, h = 0;
    ASSERT_EQ(std::sscanf(out.c_str() + at, "fitScreen: built the %dx%d", &w, &h), 2) << out;
    EXPECT_TRUE(pictureIs(w, h)) << "the picture is the fit screen: " << viewer_->pictures().width << "x"
                                 << viewer_->pictures().height << ", built " << w << "x" << h;
    EXPECT_TRUE(pumpUntil([&] { return current() != own && current() > 0; }, 10s))
        << "told of the new display";
    EXPECT_TRUE(logged("the displays now mirror it (read back: ")) << hostOutput();
#ifdef KOVRA_TEST_WINDOW_PATH
    EXPECT_TRUE(logged("fitScreen: 1 window(s) moved onto the fit screen")) << hostOutput();
#endif

    // A new shape replaces the fit screen; the host's own display stays the one to go back to.
    send(*viewer_, { { "t", "fitScreen" }, { "pxW", 1400 }, { "pxH", 1050 }, { "scale", 1 } });
    ASSERT_TRUE(logged("released — a new fit size was asked for")) << hostOutput();
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto p = viewer_->pictures();
            return p.width != w && p.width != 1280;
        },
        30s))
        << "the picture is the second fit screen";

    send(*viewer_, { { "t", "fitScreen" }, { "on", false } });
    EXPECT_TRUE(logged("released — the viewer turned More Space off")) << hostOutput();
    EXPECT_TRUE(pictureIs(1280, 800)) << "the host's own screen again";
#ifdef KOVRA_TEST_WINDOW_PATH
    EXPECT_TRUE(logged("fitScreen: windows put back: 1 moved, 0 not found")) << hostOutput();
#endif
    EXPECT_TRUE(pumpUntil([&] { return current() == own; }, 10s)) << "told of the host's own display";
}

} // namespace
