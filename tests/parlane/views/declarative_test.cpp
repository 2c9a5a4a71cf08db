// The declarative pieces: the wrapper's binding follows the view, the track observer announces
// each change before it on the main thread, and LocalMedia mirrors devices, reports failures and
// removes only its own audio device callback when it goes.
#include "parlane/participant/local_participant.h"
#include "parlane/support/device_manager.h"
#include "parlane/track/remote_video_track.h"
#include "parlane/views/declarative/audio_route_picker_button.h"
#include "parlane/views/declarative/local_media.h"
#include "parlane/views/declarative/track_delegate_observer.h"
#include "parlane/views/declarative/video_view_wrapper.h"
#include "platform/sim/sim_camera.h"
#include "support/async_wait.h"
#include "view_test_support.h"

#include <QMenu>
#include <gtest/gtest.h>

#include <memory>

using namespace parlane;
using parlane::test::quadrants;
using parlane::test::rtcFrame;
using parlane::test::spinFor;
using parlane::test::spinUntil;

namespace {

const bool kSimulatedAudio = (qputenv("KOVRA_AUDIO_BACKEND", "sim"), true);

std::shared_ptr<AudioManager> simAudio()
{
    return AudioManager::create(
        std::make_shared<kovra::webrtc::AudioDeviceModule>(kovra::webrtc::AudioDeviceModule::Options {}));
}

std::shared_ptr<RemoteVideoTrack> videoTrack(const std::shared_ptr<kovra::webrtc::VideoSource>& source)
{
    return std::make_shared<RemoteVideoTrack>("screen", Track::Source::screenShareVideo,
        std::make_shared<kovra::webrtc::VideoTrack>("w", source), false);
}

} // namespace

TEST(VideoViewWrapper, TheBindingFollowsTheViewsRenderingStatus)
{
    auto source = std::make_shared<kovra::webrtc::VideoSource>();
    auto track = videoTrack(source);
    bool isRendering = false;
    VideoViewWrapper wrapper(track, VideoView::LayoutMode::fit, VideoView::MirrorMode::off,
        VideoView::RenderMode::sampleBuffer, std::nullopt, {}, false,
        Binding { [&] { return isRendering; }, [&](bool v) { isRendering = v; } });
    std::unique_ptr<VideoView> view(wrapper.makeView(nullptr));
    EXPECT_EQ(view->layoutMode(), VideoView::LayoutMode::fit);
    ASSERT_TRUE(spinUntil([&] { return view->sampleBufferRenderer() != nullptr; }));
    view->flushRegistrations();
    source->pushFrame(rtcFrame(quadrants(32, 32), 1));
    EXPECT_TRUE(spinUntil([&] { return isRendering; })) << "the receiver writes the new status";
    // Updating again (as a host UI does) keeps the binding in step; dismantling detaches the track.
    wrapper.updateView(*view);
    spinFor(20);
    EXPECT_TRUE(isRendering);
    VideoViewWrapper::dismantleView(*view);
    EXPECT_EQ(view->track(), nullptr);

    // Without a binding the view still works and writes go nowhere.
    VideoViewWrapper unbound(track);
    std::unique_ptr<VideoView> other(unbound.makeView(nullptr));
    spinFor(20);
    EXPECT_EQ(other->track(), track);
}

TEST(TrackDelegateObserver, ChangesArriveOnTheMainThreadAnnouncedBeforehand)
{
    auto source = std::make_shared<kovra::webrtc::VideoSource>();
    auto track = videoTrack(source);
    track->setDimensions(Dimensions(640, 360));
    auto observer = TrackDelegateObserver::create(track);
    EXPECT_EQ(observer->dimensions(), Dimensions(640, 360));
    EXPECT_TRUE(observer->allStatisticts().empty());
    std::vector<std::optional<Dimensions>> seenBefore;
    observer->objectWillChange().connect([&] { seenBefore.push_back(observer->dimensions()); });
    track->setDimensions(Dimensions(1280, 720));
    ASSERT_TRUE(spinUntil([&] { return observer->dimensions() == Dimensions(1280, 720); }));
    spinFor(10);
    ASSERT_FALSE(seenBefore.empty());
    EXPECT_EQ(seenBefore.front(), Dimensions(640, 360)) << "announced before the value changed";
}

TEST(AudioRoutePickerButton, ListsTheOutputsAfterTheDefaultEntry)
{
    auto audio = simAudio();
    AudioRoutePickerButton button;
    button.manager = audio;
    std::unique_ptr<AudioRoutePickerView> view(button.makeView(nullptr));
    const auto actions = view->menu()->actions();
    ASSERT_EQ(actions.size(), qsizetype(audio->outputDevices().size() + 1));
    EXPECT_TRUE(actions.front()->isChecked()) << "the system default is in use";
    if (actions.size() > 1) {
        actions[1]->trigger();
        ASSERT_TRUE(audio->outputDevice());
        EXPECT_EQ(audio->outputDevice()->id, audio->outputDevices().front().id);
    }
}

class LocalMediaTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        kovra::platform::CameraDevice face;
        face.uniqueId = "face";
        face.localizedName = "Face";
        face.position = kovra::platform::CameraPosition::front;
        kovra::platform::CameraDevice rear = face;
        rear.uniqueId = "rear";
        rear.position = kovra::platform::CameraPosition::back;
        camera_ = std::make_shared<kovra::platform::SimCameraCapture>();
        camera_->setAutomaticFrames(false);
        camera_->setDevices({ { face, {} }, { rear, {} } });
        devices_ = std::make_unique<DeviceManager>(camera_);
    }

    std::shared_ptr<kovra::platform::SimCameraCapture> camera_;
    std::unique_ptr<DeviceManager> devices_;
    std::shared_ptr<AudioManager> audio_ = simAudio();
};

TEST_F(LocalMediaTest, MirrorsCamerasAndReportsFailures)
{
    auto participant = LocalParticipant::create({});
    auto media = LocalMedia::create(participant, audio_, devices_.get());
    EXPECT_FALSE(media->isCameraEnabled());
    ASSERT_TRUE(spinUntil([&] { return media->videoDevices().size() == 2; }));
    EXPECT_EQ(media->selectedVideoDeviceID(), "face");
    EXPECT_TRUE(spinUntil([&] { return media->canSwitchCamera(); }));

    // Without a room the participant refuses: the failure is kept for display until dismissed.
    int announcements = 0;
    media->objectWillChange().connect([&] { ++announcements; });
    kovra::test::await(media->toggleCamera(true));
    ASSERT_TRUE(media->error());
    EXPECT_EQ(media->error()->description().rfind("Media device error: ", 0), 0u);
    media->dismissError();
    EXPECT_FALSE(media->error());
    media->dismissError();
    EXPECT_GE(announcements, 3) << "every assignment is announced, also an unchanged one";

    // A camera choice while no camera track is live changes nothing.
    kovra::test::await(media->select(camera_->devices().back()));
    EXPECT_EQ(media->selectedVideoDeviceID(), "face");
    EXPECT_FALSE(media->error());
}

TEST_F(LocalMediaTest, DestroyingOneClearsOnlyItsOwnDeviceCallback)
{
    auto participant = LocalParticipant::create({});
    auto older = LocalMedia::create(participant, audio_, devices_.get());
    auto newer = LocalMedia::create(participant, audio_, devices_.get());
    older.reset();
    spinFor(20);
    EXPECT_TRUE(bool(audio_->onDeviceUpdate())) << "the newer object's callback stays";
    newer.reset();
    spinFor(20);
    EXPECT_FALSE(bool(audio_->onDeviceUpdate()));
}
