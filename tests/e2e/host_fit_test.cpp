// kovra-desktop hosting on Xvfb, a Mac viewer on its real media server asking for More Space: the
// host builds the fit screen (at its own desktop's shape, as for every Mac viewer) on its virtual
// displays (capture stays on the real screen), records
// the size in its fit profiles, tells the viewer, and when the viewer leaves keeps the screen for
// the Mac's next seat and puts it back when nobody claims it.
#include "host_role_fixture.h"
#include "platform/paths.h"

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

    await(viewer_->leave(), 10s);
    viewer_.reset();
    EXPECT_TRUE(logged("fitScreen: lan-viewer left; keeping the display up to 12s")) << hostOutput();
    EXPECT_TRUE(logged("fitScreen: no Mac claimed the display lan-viewer left within 12s", 40s))
        << hostOutput();
    EXPECT_TRUE(logged("put back the 1730x1080 fit screen of lan-viewer")) << hostOutput();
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

} // namespace
