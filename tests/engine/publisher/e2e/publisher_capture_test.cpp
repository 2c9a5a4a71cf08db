// A host leg's capture end to end: a capture moved to one application's windows and back is
// announced to the viewer and heard in its picture, and goes back when the last viewer leaves;
// view-all publishes the other display as its own track.
#include "engine/access/host_state_watch.h"
#include "engine/admission/admission_leg.h"
#include "engine/admission/host_lease.h"
#include "engine/control/sound_verb.h"
#include "engine/displays/fit_state.h"
#include "engine/input/clipboard_rules.h"
#include "engine/input/clipboard_test_support.h"
#include "engine/input/clipboard_watch.h"
#include "engine/input/input_injector.h"
#include "engine/publisher/agent_watch.h"
#include "engine/publisher/front_app_watch.h"
#include "engine/publisher/publisher.h"
#include "engine/streamer/screen_streamer.h"
#include "leg_fixture.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/track_publication.h"
#include "parlane/track/remote_audio_track.h"
#include "platform/event_poster.h"
#include "platform/private_sound_server.h"
#include "platform/process_runner.h"
#include "platform/sim/sim_event_poster.h"
#include "platform/system_audio_capture.h"
#include "platform/workspace.h"
#include "platform/x11/x11_virtual_displays.h"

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

// The leg's desktop: an editor with one window over the top-left quarter of the captured screen.
std::shared_ptr<platform::SimWorkspace> editorDesk(const ScreenStreamer& streamer)
{
    auto desk = std::make_shared<platform::SimWorkspace>();
    platform::DisplayInfo screen;
    screen.displayId = streamer.capturedDisplayID();
    screen.width = 640;
    screen.height = 480;
    screen.frame = { 0, 0, 640, 480 };
    desk->setDisplays({ screen });
    platform::WorkspaceApp editor;
    editor.processId = 41;
    editor.bundleId = "org.example.Editor";
    desk->setRunning({ editor });
    platform::WindowInfo window;
    window.frame = { 0, 0, 320, 240 };
    window.isOnScreen = true;
    window.owningApplication = platform::RunningApplicationInfo { 41, "editor", "Editor" };
    desk->setWindows({ window });
    return desk;
}

TEST_F(PublisherLegTest, TheViewerHearsWhatTheCaptureShowsWhenItMovesToAnAppAndBack)
{
    auto desk = editorDesk(*streamer_);
    tuneLeg_ = [desk](PublisherOptions& options) { options.workspace = desk; };

    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    auto send
        = [&](const nlohmann::json& verb) { await(watcher->sendJson(verb, true, { "mac-host-lan" }), 10s); };
    send({ { "t", "floor" }, { "a", "take" } });
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));
    auto notices = [&] {
        std::vector<nlohmann::json> out;
        for (const auto& m : watcher->messages()) {
            if (m.type == "captureTarget")
                out.push_back(nlohmann::json::parse(m.data));
        }
        return out;
    };

    send({ { "t", "captureApp" }, { "bundle", "org.example.Editor" } });
    ASSERT_TRUE(pumpUntil([&] { return notices().size() == 1; }, 20s)) << lines("lan").dump();
    const auto app = notices().front();
    EXPECT_EQ(app["mode"], "app");
    EXPECT_EQ(app["ok"], true);
    EXPECT_DOUBLE_EQ(app["w"].get<double>(), 0.5);
    EXPECT_DOUBLE_EQ(app["h"].get<double>(), 0.5);
    EXPECT_EQ(streamer_->captureAppBundleID(), std::optional<std::string>("editor"));

    send({ { "t", "captureDisplay" } });
    ASSERT_TRUE(pumpUntil([&] { return notices().size() == 2; }, 20s)) << lines("lan").dump();
    EXPECT_EQ(notices().back(),
        (nlohmann::json {
            { "t", "captureTarget" }, { "mode", "display" }, { "bundle", "" }, { "ok", false } }));
    EXPECT_EQ(streamer_->captureAppBundleID(), std::nullopt);
    EXPECT_TRUE(lines("lan").has("capture: back to whole display")) << lines("lan").dump();
    EXPECT_TRUE(test::picturesFollowTheScreen(*watcher, 5, 2, 30s)) << "the picture goes on after both moves";
}

// The last viewer leaving gives the capture back to the whole display: the next viewer does not
// meet the application the last one narrowed it to.
TEST_F(PublisherLegTest, TheLastViewerLeavingGivesTheCaptureBackToTheWholeDisplay)
{
    auto desk = editorDesk(*streamer_);
    tuneLeg_ = [desk](PublisherOptions& options) { options.workspace = desk; };
    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().size() == 1; }, 20s));
    await(watcher->sendJson({ { "t", "floor" }, { "a", "take" } }, true, { "mac-host-lan" }), 10s);
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));
    await(watcher->sendJson(
              { { "t", "captureApp" }, { "bundle", "org.example.Editor" } }, true, { "mac-host-lan" }),
        10s);
    ASSERT_TRUE(pumpUntil([&] { return streamer_->captureAppBundleID().has_value(); }, 20s))
        << lines("lan").dump();

    await(watcher->leave(), 10s);
    ASSERT_TRUE(pumpUntil([&] { return lan->viewerIDs().empty(); }, 20s));
    EXPECT_TRUE(pumpUntil([&] { return !streamer_->captureAppBundleID().has_value(); }, 20s))
        << "still narrowed to " << streamer_->captureAppBundleID().value_or("") << "\n"
        << lines("lan").dump();
    EXPECT_TRUE(pumpUntil([&] { return lines("lan").has("capture: back to whole display"); }, 10s))
        << lines("lan").dump();
}

// View-all on a desktop of two monitors: the display the capture does not show gets its own
// "display:<id>" track after its second frame; the viewer receives it beside the screen track.
TEST_F(PublisherLegTest, ViewAllPublishesTheOtherDisplayAsItsOwnTrackOnce)
{
    auto xrandr = [&](const QStringList& arguments) {
        platform::ProcessSpec job;
        job.program = "xrandr";
        job.arguments = { "-d", display_->display() };
        for (const QString& argument : arguments)
            job.arguments.push_back(argument.toStdString());
        return platform::runProcess(job, std::chrono::seconds(10), 1 << 16).status.succeeded();
    };
    if (QStandardPaths::findExecutable("xrandr").isEmpty())
        GTEST_SKIP() << "no xrandr";
    ASSERT_TRUE(xrandr({ "--setmonitor", "SIDE", "320/100x240/75+320+240", "none" }));
    struct DropMonitor {
        std::function<bool(const QStringList&)> run;
        ~DropMonitor() { run({ "--delmonitor", "SIDE" }); }
    } dropMonitor { xrandr };
    const std::string x11 = display_->display();
    tuneLeg_ = [x11](PublisherOptions& options) {
        options.makeSecondaryStreamer = [x11] {
            ScreenStreamerOptions own;
            std::shared_ptr<platform::ScreenCapture> capture = platform::X11ScreenCapture::open(x11);
            own.capture = capture;
            own.displays = std::shared_ptr<platform::Displays>(platform::X11Displays::open(x11));
            own.contentCache = ShareableContentCache::make(capture, std::chrono::milliseconds(0));
            return ScreenStreamer::create(true, own);
        };
    };
    const uint32_t primary = streamer_->capturedDisplayID();
    const auto listed = await(streamer_->listDisplays(), 10s);
    ASSERT_EQ(listed.size(), 2u);
    const uint32_t side = listed[0].id == primary ? listed[1].id : listed[0].id;

    auto lan = leg("lan");
    await(lan->run(server_.url(), server_.token("mac-host-lan")), 30s);
    auto watcher = viewer("viewer-1", R"({"device":"d1"})");
    auto send
        = [&](const nlohmann::json& verb) { await(watcher->sendJson(verb, true, { "mac-host-lan" }), 10s); };
    send({ { "t", "floor" }, { "a", "take" } });
    ASSERT_TRUE(pumpUntil([&] { return Publisher::hostFloor().holder() == "viewer-1"; }, 10s));
    send({ { "t", "viewAll" } });
    send({ { "t", "viewAll" } });
    const std::string trackName = "display:" + std::to_string(side);
    ASSERT_TRUE(
        pumpUntil([&] { return lines("lan").hasPrefix("viewAll: PUBLISHED " + trackName + " sid="); }, 20s))
        << lines("lan").dump();
    EXPECT_EQ(
        lines("lan").count("viewAll: 1 secondary stream(s) up (primary " + std::to_string(primary) + ")"), 1)
        << "a second viewAll does nothing\n"
        << lines("lan").dump();
    auto hasSideTrack = [&] {
        for (const auto& [identity, participant] : watcher->room()->remoteParticipants()) {
            for (const auto& publication : participant->videoTracks()) {
                if (identity.stringValue() == "mac-host-lan" && publication->name() == trackName)
                    return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(pumpUntil(hasSideTrack, 20s));

    // "display" ends view-all: the side track goes, the capture moves to that display and the
    // viewer is told the displays again.
    const auto displaysCount = [&] {
        const auto types = watcher->types();
        return std::count(types.begin(), types.end(), "displays");
    };
    const auto displaysBefore = displaysCount();
    send({ { "t", "display" }, { "id", side } });
    EXPECT_TRUE(pumpUntil([&] { return !hasSideTrack(); }, 20s));
    EXPECT_TRUE(pumpUntil([&] { return streamer_->capturedDisplayID() == side; }, 20s));
    EXPECT_TRUE(pumpUntil([&] { return displaysCount() > displaysBefore; }, 20s));
}

} // namespace
} // namespace kovra
