// A host leg's screens end to end: More Space builds a (simulated) screen of the viewer's size,
// remembers its display, refuses a second device and names someone at the machine in its log; on
// a monitor it moves the picture there and back; a Mac's fit screen waits for its next seat;
// another Mac joining gives the host its screen; a second viewer clears a crop; More Space off
// leaves an extra screen up; another seat of a device turns its extra screen off on another leg;
// a leg that shuts down takes its screen down, and the last one puts a changed screen mode back.
#include "engine/access/host_state_watch.h"
#include "engine/admission/admission_leg.h"
#include "engine/admission/host_lease.h"
#include "engine/control/sound_verb.h"
#include "engine/displays/display_mode_controller.h"
#include "engine/displays/fit_state.h"
#include "engine/displays/viewer_display.h"
#include "engine/input/clipboard_rules.h"
#include "engine/input/clipboard_test_support.h"
#include "engine/input/clipboard_watch.h"
#include "engine/input/input_clocks.h"
#include "engine/input/input_injector.h"
#include "engine/publisher/agent_watch.h"
#include "engine/publisher/front_app_watch.h"
#include "engine/publisher/publisher.h"
#include "engine/streamer/screen_streamer.h"
#include "leg_fixture.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/track_publication.h"
#include "parlane/track/remote_audio_track.h"
#include "platform/display_configuration.h"
#include "platform/event_poster.h"
#include "platform/private_sound_server.h"
#include "platform/process_runner.h"
#include "platform/sim/sim_event_poster.h"
#include "platform/system_audio_capture.h"
#include "platform/workspace.h"
#include "platform/x11/x11_virtual_displays.h"
#include "publisher_leg_checks.h"

#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <xcb/xcb.h>

namespace kovra {
namespace {

using test::await;
using test::PublisherLegTest;
using test::pumpUntil;
using test::ScriptedViewer;
using test::viewerGot;

TEST_F(PublisherLegTest, MoreSpaceBuildsTheViewersSizeRemembersItsDisplayAndRefusesASecondDevice)
{
    auto displays = std::make_shared<platform::SimVirtualDisplays>();
    FitState::shared().useDisplays(displays);
    struct BackToDefault {
        ~BackToDefault() { FitState::shared().useDisplays(nullptr); }
    } restore;
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs() == std::vector<std::string> { "viewer-1" }; }, 20s));
    await(watcher->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));
    auto shapes = [&] {
        std::vector<std::string> out;
        for (const auto& [id, shape] : displays->displays())
            out.push_back(std::to_string(shape.pixelW) + "x" + std::to_string(shape.pixelH));
        return out;
    };

    const auto displaysHeard = [](const ScriptedViewer& v) {
        const auto heard = v.messages();
        return std::count_if(heard.begin(), heard.end(), [](const auto& m) { return m.type == "displays"; });
    };
    const auto heardBefore = displaysHeard(*watcher);
    await(watcher->sendJson({ { "t", "fitScreen" }, { "pxW", 2560 }, { "pxH", 1600 }, { "scale", 2 },
                                { "disp", "studio-1" }, { "dev", "Studio" } },
              true, { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return shapes() == std::vector<std::string> { "2560x1600" }; }, 20s))
        << lines("lan").dump();
    EXPECT_TRUE(lines("lan").contains("fitScreen: built the 2560x1600 fit screen for viewer-1"))
        << lines("lan").dump();
    // The build is timed from the ask and its size recorded under the declared device.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return lines("lan").contains(
                "device-studio has had 2560x1600 1 time(s); its display is new here");
        },
        10s))
        << lines("lan").dump();
    EXPECT_TRUE(lines("lan").contains("fitScreen: built in ")) << lines("lan").dump();
    EXPECT_TRUE(pumpUntil([&] { return displaysHeard(*watcher) > heardBefore; }, 10s))
        << "the leg's viewers hear of the new screen";

    await(watcher->sendJson({ { "t", "fitScreen" }, { "on", false } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return shapes().empty(); }, 20s)) << lines("lan").dump();
    EXPECT_TRUE(
        lines("lan").has("fitScreen: put back the 2560x1600 fit screen of viewer-1 (the viewer turned More "
                         "Space off)"))
        << lines("lan").dump();

    auto lastRefusal = [&] {
        nlohmann::json reply;
        for (const auto& m : watcher->messages())
            if (m.type == "refused")
                reply = nlohmann::json::parse(m.data);
        return reply;
    };

    // The device as an extra screen instead: More Space waits until that is turned off.
    await(watcher->sendJson({ { "t", "extendScreen" }, { "pxW", 2732 }, { "pxH", 2048 }, { "model", "iPad" },
                                { "idiom", "pad" } },
              true, { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return shapes() == std::vector<std::string> { "2732x2048" }; }, 20s))
        << lines("lan").dump();
    await(watcher->sendJson(
              { { "t", "fitScreen" }, { "pxW", 2560 }, { "pxH", 1600 } }, true, { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return viewerGot(*watcher, "refused"); }, 20s)) << lines("lan").dump();
    EXPECT_EQ(lastRefusal()["reason"], "extendScreen");
    // Turning More Space off finds no fit screen: the extra screen stays up.
    await(watcher->sendJson({ { "t", "fitScreen" }, { "on", false } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(
        pumpUntil([&] { return lines("lan").contains("fitScreen: off asked with no fit screen up"); }, 20s))
        << lines("lan").dump();
    EXPECT_EQ(shapes(), std::vector<std::string> { "2732x2048" });
    await(watcher->sendJson({ { "t", "extendScreen" }, { "on", false } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return shapes().empty(); }, 20s)) << lines("lan").dump();
    // The put-back is logged once the display operation has finished, just after the screen went;
    // an "off" that arrives while the build still moves the capture is the build's own release.
    EXPECT_TRUE(pumpUntil(
        [&] {
            return lines("lan").contains("extendScreen: put back the 2732x2048 extra screen of viewer-1 (the "
                                         "viewer turned its extra screen off");
        },
        5s))
        << lines("lan").dump();

    // The display was remembered: naming it without a size builds its size at once.
    await(watcher->sendJson({ { "t", "fitScreen" }, { "disp", "studio-1" }, { "dev", "Studio" } }, true,
              { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return shapes() == std::vector<std::string> { "2560x1600" }; }, 20s))
        << lines("lan").dump();
    EXPECT_TRUE(lines("lan").contains("fitScreen: viewer-1 named a saved display (studio-1"))
        << lines("lan").dump();

    // With a second device watching, one display has one size: a new size is refused.
    auto other = viewer("viewer-2", R"({"device":"d2"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 2; }, 20s));
    await(watcher->sendJson(
              { { "t", "fitScreen" }, { "pxW", 1920 }, { "pxH", 1080 } }, true, { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return lastRefusal()["reason"] == "multipleViewers"; }, 20s))
        << lines("lan").dump();
    EXPECT_EQ(lastRefusal()["verb"], "fitScreen");
    EXPECT_EQ(shapes(), std::vector<std::string> { "2560x1600" });

    // Once the other device's person has been away five minutes, it no longer holds the shape.
    await(other->sendJson({ { "t", "hereIdle" }, { "idle", 400 } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").contains("hereIdle: viewer-2"); }, 10s))
        << lines("lan").dump();
    await(watcher->sendJson(
              { { "t", "fitScreen" }, { "pxW", 1920 }, { "pxH", 1080 } }, true, { "mac-host-lan" }),
        10s);
    EXPECT_TRUE(pumpUntil([&] { return shapes() == std::vector<std::string> { "1920x1080" }; }, 20s))
        << lines("lan").dump();
}

// A screen the system took away is no longer "already showing": the same ask builds it again,
// on the fit road and on the extra-screen road.
TEST_F(PublisherLegTest, AScreenTheSystemDroppedIsBuiltAgainForTheSameAsk)
{
    auto displays = std::make_shared<platform::SimVirtualDisplays>();
    FitState::shared().useDisplays(displays);
    struct BackToDefault {
        ~BackToDefault() { FitState::shared().useDisplays(nullptr); }
    } restore;
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs() == std::vector<std::string> { "viewer-1" }; }, 20s));
    await(watcher->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));
    auto shapes = [&] {
        std::vector<std::string> out;
        for (const auto& [id, shape] : displays->displays())
            out.push_back(std::to_string(shape.pixelW) + "x" + std::to_string(shape.pixelH));
        return out;
    };
    const struct {
        const char* verb;
        nlohmann::json ask;
        const char* size;
        const char* built;
    } roads[] = {
        { "fitScreen", { { "t", "fitScreen" }, { "pxW", 2560 }, { "pxH", 1600 }, { "scale", 2 } }, "2560x1600",
            "fitScreen: built the 2560x1600 fit screen for viewer-1" },
        { "extendScreen",
            { { "t", "extendScreen" }, { "pxW", 2732 }, { "pxH", 2048 }, { "model", "iPad" }, { "idiom", "pad" } },
            "2732x2048", "extendScreen: built the 2732x2048 extra screen for viewer-1" },
    };
    for (const auto& road : roads) {
        SCOPED_TRACE(road.verb);
        await(watcher->sendJson(road.ask, true, { "mac-host-lan" }), 10s);
        ASSERT_TRUE(pumpUntil([&] { return shapes() == std::vector<std::string> { road.size }; }, 20s))
            << lines("lan").dump();
        ASSERT_TRUE(pumpUntil([&] { return lines("lan").contains(road.built); }, 10s)) << lines("lan").dump();
        displays->destroy(displays->displays().front().first); // the system drops it
        await(watcher->sendJson(road.ask, true, { "mac-host-lan" }), 10s);
        EXPECT_TRUE(pumpUntil([&] { return shapes() == std::vector<std::string> { road.size }; }, 20s))
            << lines("lan").dump();
        EXPECT_FALSE(lines("lan").contains(std::string(road.verb) + ": already showing")) << lines("lan").dump();
        await(watcher->sendJson({ { "t", road.verb }, { "on", false } }, true, { "mac-host-lan" }), 10s);
        ASSERT_TRUE(pumpUntil([&] { return shapes().empty(); }, 20s)) << lines("lan").dump();
    }
}

// Someone's own hands on this machine a moment ago do not stop More Space: the build goes on and
// the leg's log says what the person did and when.
TEST_F(PublisherLegTest, MoreSpaceWithSomeoneAtTheMachineSaysWhoIsThere)
{
    auto displays = std::make_shared<platform::SimVirtualDisplays>();
    FitState::shared().useDisplays(displays);
    HardwareInputClock::resetForTest(true);
    KovraActivityClock::resetForTest(); // a viewer's input of an earlier case is not this person's
    struct BackToDefault {
        ~BackToDefault()
        {
            FitState::shared().useDisplays(nullptr);
            HardwareInputClock::resetForTest(false);
        }
    } restore;
    HardwareInputClock::note(HardwareInputClock::EventType::mouseMoved, 0, 0, uptimeSeconds(),
        [](int64_t) -> std::optional<std::string> { return std::nullopt; });
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 1; }, 20s));
    await(watcher->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));
    await(watcher->sendJson(
              { { "t", "fitScreen" }, { "pxW", 1920 }, { "pxH", 1200 } }, true, { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return displays->displays().size() == 1; }, 20s)) << lines("lan").dump();
    EXPECT_TRUE(lines("lan").contains("fitScreen: applying with someone at this computer (move "))
        << lines("lan").dump();
    EXPECT_TRUE(lines("lan").contains("; hardware input only); the welcome-back offer is their way back"))
        << lines("lan").dump();
}

// Where the fit screen is a RandR monitor, the shared capture moves onto it: the viewer's picture
// is the fit screen until More Space is off, and the host's screen again after.
TEST_F(PublisherLegTest, MoreSpaceOnAMonitorMovesThePictureOntoItAndBack)
{
    auto monitors = platform::X11VirtualDisplays::open(display_->display());
    ASSERT_TRUE(monitors) << "this Xvfb has no room for a monitor";
    FitState::shared().useDisplays(monitors);
    struct BackToDefault {
        ~BackToDefault() { FitState::shared().useDisplays(nullptr); }
    } restore;
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs() == std::vector<std::string> { "viewer-1" }; }, 20s));
    await(watcher->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));
    const auto pictureIs = [&](int w, int h) {
        return pumpUntil(
            [&] {
                const auto p = watcher->pictures();
                return p.frames > 0 && p.width == w && p.height == h;
            },
            20s);
    };
    ASSERT_TRUE(pictureIs(640, 480)) << lines("lan").dump();
    const uint32_t own = streamer_->capturedDisplayID();

    await(watcher->sendJson({ { "t", "fitScreen" }, { "pxW", 1280 }, { "pxH", 800 }, { "scale", 1 } }, true,
              { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(
        pumpUntil([&] { return lines("lan").contains("fitScreen: capture moved onto display "); }, 20s))
        << lines("lan").dump();
    EXPECT_NE(streamer_->capturedDisplayID(), own);
    EXPECT_TRUE(pictureIs(1280, 800)) << watcher->pictures().width << "x" << watcher->pictures().height;

    await(watcher->sendJson({ { "t", "fitScreen" }, { "on", false } }, true, { "mac-host-lan" }), 10s);
    EXPECT_TRUE(pumpUntil([&] { return streamer_->capturedDisplayID() == own; }, 20s)) << lines("lan").dump();
    EXPECT_TRUE(pictureIs(640, 480));
    EXPECT_EQ(monitors->current(), std::nullopt) << "the monitor is gone";
}

// The Mac that turned More Space on leaves: its fit screen waits for the same Mac's next seat,
// which takes it over without a rebuild; when that seat leaves and nobody comes, it is put back.
TEST_F(PublisherLegTest, AMacsFitScreenWaitsForItsNextSeatAndGoesWhenNobodyClaimsIt)
{
    auto displays = std::make_shared<platform::SimVirtualDisplays>();
    FitState::shared().useDisplays(displays);
    FitState::shared().setSeatMoveGrace(3s);
    struct BackToDefault {
        ~BackToDefault()
        {
            FitState::shared().useDisplays(nullptr);
            FitState::shared().setSeatMoveGrace(12s);
        }
    } restore;
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto first = viewer("mac-viewer-aa11-1", R"({"device":"aa11"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 1; }, 20s));
    await(first->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "mac-viewer-aa11-1"; }, 10s));
    await(first->sendJson({ { "t", "fitScreen" }, { "pxW", 2560 }, { "pxH", 1600 }, { "scale", 2 } }, true,
              { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return displays->displays().size() == 1; }, 20s)) << lines("lan").dump();
    const auto built = displays->displays().begin()->first;

    await(first->leave(), 10s);
    ASSERT_TRUE(pumpUntil(
        [&] {
            return lines("lan").has("fitScreen: mac-viewer-aa11-1 left; keeping the display up to 3s for the "
                                  "same computer to claim on its next seat");
        },
        20s))
        << lines("lan").dump();
    auto second = viewer("mac-viewer-aa11-2", R"({"device":"aa11"})");
    // The join's claim hands the kept display over (admission logs it on its own line).
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto held = FitState::shared().holder();
            return held && held->owner == "mac-viewer-aa11-2";
        },
        20s))
        << lines("lan").dump();
    EXPECT_EQ(FitState::shared().transit(), std::nullopt);
    ASSERT_EQ(displays->displays().size(), 1u);
    EXPECT_EQ(displays->displays().begin()->first, built) << "nothing was rebuilt";

    await(second->leave(), 10s);
    ASSERT_TRUE(pumpUntil([&] { return displays->displays().empty(); }, 30s)) << lines("lan").dump();
    EXPECT_TRUE(lines("lan").has("fitScreen: no computer claimed the display mac-viewer-aa11-2 left within 3s"))
        << lines("lan").dump();
    EXPECT_TRUE(
        lines("lan").contains("fit screen of mac-viewer-aa11-2 (the device that turned More Space on left)"))
        << lines("lan").dump();
}

// A leg that shuts down while its viewer has More Space on takes the screen down the whole way
// (panels unmirrored, the screen put back), naming the shutdown as the reason.
TEST_F(PublisherLegTest, ALegShuttingDownTakesItsFitScreenDownTheWholeWay)
{
    auto displays = std::make_shared<platform::SimVirtualDisplays>();
    FitState::shared().useDisplays(displays);
    struct BackToDefault {
        ~BackToDefault() { FitState::shared().useDisplays(nullptr); }
    } restore;
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 1; }, 20s));
    await(watcher->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));
    await(watcher->sendJson({ { "t", "fitScreen" }, { "pxW", 2560 }, { "pxH", 1600 }, { "scale", 2 } }, true,
              { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return displays->displays().size() == 1; }, 20s)) << lines("lan").dump();
    ASSERT_TRUE(pumpUntil([&] { return lines("lan").contains("fitScreen: built in "); }, 10s))
        << lines("lan").dump();

    await(lan->shutdown(), 30s);
    EXPECT_TRUE(displays->displays().empty()) << lines("lan").dump();
    EXPECT_TRUE(lines("lan").has("fitScreen: displays unmirrored — the host session shut down"))
        << lines("lan").dump();
    EXPECT_TRUE(lines("lan").contains("fit screen of viewer-1 (the host session shut down)"))
        << lines("lan").dump();
    EXPECT_FALSE(FitState::shared().holder().has_value());
}

// The last leg shutting down puts back a screen mode changed for a viewer, and the capture's next
// look at the displays is a fresh one (the cached reading knew the changed size).
TEST_F(PublisherLegTest, TheLastLegShuttingDownPutsTheScreenModeBackAndReadsTheDisplaysAfresh)
{
    using SMode = platform::ScreenMode;
    auto screens = std::make_shared<platform::SimDisplayConfiguration>();
    screens->setScreens({ { 1,
        { SMode { 11, 1440, 900, 1440, 900, 60, true }, SMode { 12, 1680, 1050, 1680, 1050, 60, true } }, 11,
        0, 0, 0, false, 0, true } });
    ViewerDisplay::useConfiguration(screens);
    struct BackToDefault {
        ~BackToDefault() { ViewerDisplay::useConfiguration(nullptr); }
    } back;
    // The leg's capture keeps its reading of the displays until told otherwise.
    await(streamer_->stop(), 10s);
    ScreenStreamerOptions options;
    options.capture = capture_;
    options.displays = std::shared_ptr<platform::Displays>(platform::X11Displays::open(display_->display()));
    auto cache = ShareableContentCache::make(capture_, std::chrono::hours(1));
    options.contentCache = cache;
    streamer_ = ScreenStreamer::create(true, options);
    await(streamer_->start(), 10s);

    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    ASSERT_EQ(DisplayModeController::shared().set(12, 1, "viewer-1").kind,
        DisplayModeController::Outcome::Kind::changed);
    ASSERT_EQ(screens->currentMode(1)->id, 12u);
    await(cache->current(), 10s);
    const auto fetched = cache->fetchCount();

    await(lan->shutdown(), 30s);
    EXPECT_EQ(screens->currentMode(1)->id, 11u) << lines("lan").dump();
    EXPECT_FALSE(DisplayModeController::shared().isChanged());
    await(cache->current(), 10s);
    EXPECT_EQ(cache->fetchCount(), fetched + 1) << "the reading from before the mode went back was used";
}

// One display has one shape: a Mac of another device joining a Mac's fit screen gives the host
// its own screen back (the fit return watch), and the second viewer's own fit ask is refused.
TEST_F(PublisherLegTest, AnotherMacJoiningGivesTheHostItsOwnScreenBack)
{
    auto displays = std::make_shared<platform::SimVirtualDisplays>();
    FitState::shared().useDisplays(displays);
    struct BackToDefault {
        ~BackToDefault() { FitState::shared().useDisplays(nullptr); }
    } restore;
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto first = viewer("mac-viewer-aa11-1", R"({"device":"aa11"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 1; }, 20s));
    await(first->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "mac-viewer-aa11-1"; }, 10s));
    await(first->sendJson({ { "t", "fitScreen" }, { "pxW", 2560 }, { "pxH", 1600 }, { "scale", 2 } }, true,
              { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return displays->displays().size() == 1; }, 20s)) << lines("lan").dump();

    auto other = viewer("lan-viewer-bb22-1", R"({"device":"bb22"})");
    ASSERT_TRUE(pumpUntil([&] { return displays->displays().empty(); }, 20s)) << lines("lan").dump();
    EXPECT_TRUE(
        lines("lan").has("fitScreen: another viewer joined a computer's fit screen — putting this computer's own "
                         "screen back (one display has one shape)"))
        << lines("lan").dump();
    EXPECT_TRUE(lines("lan").contains("(another desktop viewer joined)")) << lines("lan").dump();
    EXPECT_FALSE(FitState::shared().holder().has_value());
}

// A crop suits one viewer: a second viewer arriving takes it away at once, with no viewport asked.
TEST_F(PublisherLegTest, ASecondViewerArrivingClearsALiveCrop)
{
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto first = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 1; }, 20s));
    await(first->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));
    await(first->sendJson({ { "t", "viewport" }, { "x", 0 }, { "y", 0 }, { "w", 0.5 }, { "h", 0.5 }, { "v", 1 } },
              true, { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return streamer_->appliedCrop().width < 0.75; }, 10s)) << lines("lan").dump();

    auto second = viewer("viewer-2", R"({"device":"d2"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 2; }, 20s));
    EXPECT_TRUE(pumpUntil(
        [&] {
            const auto crop = streamer_->appliedCrop();
            return crop.width == 1 && crop.height == 1;
        },
        10s))
        << "the crop stayed " << streamer_->appliedCrop().width << " wide\n"
        << lines("lan").dump();
}

// An extra screen belongs to the device that made it: another seat of that device, on another
// leg, turns it off.
TEST_F(PublisherLegTest, AnotherSeatOfTheDeviceTurnsItsExtraScreenOffFromAnotherLeg)
{
    auto displays = std::make_shared<platform::SimVirtualDisplays>();
    FitState::shared().useDisplays(displays);
    struct BackToDefault {
        ~BackToDefault() { FitState::shared().useDisplays(nullptr); }
    } restore;
    tuneLeg_ = [](PublisherOptions& options) { options.admission.multiViewer = [] { return true; }; };
    auto lan = leg("lan");
    auto relay = leg("relay");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    await(relay->run(server_.url(), server_.token("mac-host-relay")), 30s);
    auto first = viewer("ana-viewer-ipad-s1", R"({"device":"ipad"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 1; }, 20s));
    await(first->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "ana-viewer-ipad-s1"; }, 10s));
    await(first->sendJson({ { "t", "extendScreen" }, { "pxW", 2732 }, { "pxH", 2048 }, { "model", "iPad" },
                              { "idiom", "pad" } },
              true, { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return displays->displays().size() == 1; }, 20s)) << lines("lan").dump();

    auto second = viewer("ana-viewer-ipad-s2", R"({"device":"ipad"})");
    ASSERT_TRUE(pumpUntil([&] { return relay->viewerIDs().size() == 2; }, 20s));
    await(second->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-relay" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "ana-viewer-ipad-s2"; }, 10s));
    await(second->sendJson({ { "t", "extendScreen" }, { "on", false } }, true, { "mac-host-relay" }), 10s);
    EXPECT_TRUE(pumpUntil([&] { return displays->displays().empty(); }, 20s))
        << lines("lan").dump() << lines("relay").dump();
    EXPECT_FALSE(lines("relay").contains("extendScreen: off asked with no extra screen up"));
}

} // namespace
} // namespace kovra
