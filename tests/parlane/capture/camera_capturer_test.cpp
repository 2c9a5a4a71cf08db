// The camera capturer over simulated cameras: device and format choice at start, the frame path with
// its centre crop, options and position changes, failures.

#include "parlane/support/device_manager.h"
#include "parlane/support/parlane_error.h"
#include "parlane/track/capturers/camera_capturer.h"
#include "parlane/track/capturers/cropped_frame_buffer.h"
#include "parlane/track/local_video_track.h"
#include "platform/sim/sim_camera.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <mutex>

using namespace parlane;
using kovra::platform::CameraDevice;
using kovra::platform::CameraFormat;
namespace kp = kovra::platform;
using kovra::platform::CaptureError;
using kovra::platform::PixelBuffer;
using kovra::platform::PixelFormat;
using kovra::platform::SimCameraCapture;

namespace {

class CameraFrameSink : public kovra::webrtc::VideoRenderer {
public:
    void renderFrame(const kovra::webrtc::VideoFrame& frame) override
    {
        std::lock_guard lock(mutex);
        frames.push_back(frame);
    }
    size_t count()
    {
        std::lock_guard lock(mutex);
        return frames.size();
    }
    kovra::webrtc::VideoFrame last()
    {
        std::lock_guard lock(mutex);
        return frames.back();
    }
    std::mutex mutex;
    std::vector<kovra::webrtc::VideoFrame> frames;
};

CameraDevice device(const char* id, kp::CameraPosition position)
{
    CameraDevice d;
    d.uniqueId = id;
    d.localizedName = id;
    d.position = position;
    return d;
}

CameraFormat format(int w, int h, double maxFps)
{
    return CameraFormat { w, h, 0x4e563132, { { 5, maxFps } } };
}

} // namespace

class CameraCapturerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_ = std::make_shared<SimCameraCapture>();
        sim_->setAutomaticFrames(false);
        sim_->setDevices({
            { device("rear", kp::CameraPosition::back), { format(640, 480, 30), format(1920, 1080, 25) } },
            { device("face", kp::CameraPosition::front), { format(1280, 720, 30) } },
        });
        manager_ = std::make_unique<DeviceManager>(sim_);
        source_ = std::make_shared<kovra::webrtc::VideoSource>(false);
        source_->broadcaster().addRenderer(&sink_);
    }
    void TearDown() override { source_->broadcaster().removeRenderer(&sink_); }

    std::shared_ptr<CameraCapturer> capturerWith(CameraCaptureOptions options)
    {
        return std::make_shared<CameraCapturer>(
            source_, std::move(options), std::weak_ptr<VideoProcessor>(), sim_, manager_.get());
    }

    std::shared_ptr<SimCameraCapture> sim_;
    std::unique_ptr<DeviceManager> manager_;
    std::shared_ptr<kovra::webrtc::VideoSource> source_;
    CameraFrameSink sink_;
};

TEST_F(CameraCapturerTest, StartChoosesDeviceFormatAndClampedRateAndCorrectsPosition)
{
    CameraCaptureOptions options;
    options.position = int(kp::CameraPosition::back);
    options.dimensions = Dimensions(1920, 1080);
    options.fps = 30;
    auto capturer = capturerWith(options);
    ASSERT_TRUE(test::waitFor(capturer->startCapture()));
    auto start = sim_->lastStart();
    ASSERT_TRUE(start);
    EXPECT_EQ(start->device.uniqueId, "rear");
    EXPECT_EQ(start->format.width, 1920);
    EXPECT_EQ(start->fps, 25); // clamped to the format's range
    EXPECT_EQ(capturer->device()->uniqueId, "rear");
    EXPECT_EQ(capturer->position(), int(kp::CameraPosition::back));
    EXPECT_FALSE(test::waitFor(capturer->startCapture())); // counted only
    EXPECT_FALSE(test::waitFor(capturer->stopCapture()));
    EXPECT_TRUE(test::waitFor(capturer->stopCapture()));
    EXPECT_FALSE(capturer->device());
    EXPECT_EQ(sim_->runningSessionCount(), 0);

    // Options saying unspecified, on the front camera named by its id: the options learn "front".
    CameraCaptureOptions named;
    named.device = "face";
    auto second = capturerWith(named);
    ASSERT_TRUE(test::waitFor(second->startCapture()));
    EXPECT_EQ(sim_->lastStart()->device.uniqueId, "face");
    EXPECT_EQ(second->options().position, int(kp::CameraPosition::front));
    EXPECT_TRUE(test::waitFor(second->stopCapture()));
    EXPECT_EQ(second->position(), int(kp::CameraPosition::front)); // the options' position after a stop
}

TEST_F(CameraCapturerTest, FramesAreCutFromTheCentreToTheRequestedSize)
{
    CameraCaptureOptions options;
    options.position = int(kp::CameraPosition::back);
    options.dimensions = Dimensions(1280, 720);
    auto capturer = capturerWith(options);
    ASSERT_TRUE(test::waitFor(capturer->startCapture()));

    auto picture = PixelBuffer::create(640, 480, PixelFormat::Nv12Video);
    picture->fillBlack();
    sim_->pushFrame(picture);
    ASSERT_TRUE(test::pumpUntil([&] { return sink_.count() >= 1; }));
    auto frame = sink_.last();
    EXPECT_EQ(frame.width(), 640);
    EXPECT_EQ(frame.height(), 360);
    auto cut = std::dynamic_pointer_cast<const CroppedFrameBuffer>(frame.buffer());
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->crop(), (kovra::platform::PixelRect { 0, 60, 640, 360 }));

    // A picture of the requested size passes as it is.
    auto exact = PixelBuffer::create(1280, 720, PixelFormat::Nv12Video);
    exact->fillBlack();
    sim_->pushFrame(exact);
    ASSERT_TRUE(test::pumpUntil([&] { return sink_.count() >= 2; }));
    EXPECT_EQ(sink_.last().buffer()->pixelBuffer(), exact);
    EXPECT_TRUE(test::waitFor(capturer->stopCapture()));
    EXPECT_EQ(capturer->dimensions(), std::nullopt); // cleared by the stop
}

TEST_F(CameraCapturerTest, FailuresAreTyped)
{
    CameraCaptureOptions noSuchType;
    noSuchType.deviceType = "continuityCamera";
    try {
        test::waitFor(capturerWith(noSuchType)->startCapture());
        FAIL() << "expected an error";
    } catch (const ParlaneError& e) {
        EXPECT_EQ(e.type(), ParlaneErrorType::deviceNotFound);
        EXPECT_EQ(e.message(), "No camera video capture devices available");
    }

    sim_->setDevices({ { device("bare", kp::CameraPosition::back), {} },
        { device("still", kp::CameraPosition::front), { CameraFormat { 640, 480, 0, {} } } } });
    manager_->refresh();
    struct Case {
        const char* device;
        ParlaneErrorType type;
    };
    for (const Case c : { Case { "bare", ParlaneErrorType::captureFormatNotFound },
             Case { "still", ParlaneErrorType::unableToResolveFPSRange } }) {
        CameraCaptureOptions options;
        options.device = c.device;
        auto capturer = capturerWith(options);
        try {
            test::waitFor(capturer->startCapture());
            ADD_FAILURE() << c.device << ": expected an error";
        } catch (const ParlaneError& e) {
            EXPECT_EQ(e.type(), c.type) << c.device;
        }
        // The failed start still counts: a second start reports false without touching a camera.
        EXPECT_FALSE(test::waitFor(capturer->startCapture()));
        EXPECT_FALSE(capturer->device());
        EXPECT_FALSE(test::waitFor(capturer->stopCapture()));
        EXPECT_TRUE(test::waitFor(capturer->stopCapture()));
    }

    CameraCaptureOptions unspecified;
    auto capturer = capturerWith(unspecified);
    try {
        test::waitFor(capturer->switchCameraPosition());
        FAIL() << "expected an error";
    } catch (const ParlaneError& e) {
        EXPECT_EQ(e.message(), "Failed to toggle camera position");
    }
}

TEST_F(CameraCapturerTest, SwitchingPositionRestartsOnTheOtherCamera)
{
    CameraCaptureOptions options;
    options.position = int(kp::CameraPosition::front);
    auto capturer = capturerWith(options);
    ASSERT_TRUE(test::waitFor(capturer->startCapture()));
    EXPECT_EQ(capturer->device()->uniqueId, "face");
    EXPECT_TRUE(test::waitFor(capturer->switchCameraPosition()));
    EXPECT_EQ(capturer->device()->uniqueId, "rear");
    EXPECT_EQ(sim_->runningSessionCount(), 1);

    // Started twice: new options are only stored.
    EXPECT_FALSE(test::waitFor(capturer->startCapture()));
    CameraCaptureOptions other = capturer->options();
    other.fps = 10;
    EXPECT_FALSE(test::waitFor(capturer->setOptions(other)));
    EXPECT_EQ(capturer->options().fps, 10);
    EXPECT_EQ(capturer->device()->uniqueId, "rear");
    EXPECT_FALSE(test::waitFor(capturer->stopCapture()));
    EXPECT_TRUE(test::waitFor(capturer->stopCapture()));

    EXPECT_TRUE(test::waitFor(CameraCapturer::canSwitchPosition(manager_.get())));
    EXPECT_EQ(test::waitFor(CameraCapturer::captureDevices(manager_.get())).front().uniqueId, "face");
    EXPECT_FALSE(capturer->isMultitaskingAccessEnabled());
}

TEST_F(CameraCapturerTest, CameraTrackFactory)
{
    auto track = createCameraTrack(std::nullopt, std::nullopt, false, {}, sim_, manager_.get());
    EXPECT_EQ(track->name(), "camera");
    EXPECT_EQ(track->source(), Track::Source::camera);
    EXPECT_FALSE(track->videoSource()->isScreencast());
    EXPECT_TRUE(std::dynamic_pointer_cast<CameraCapturer>(track->capturer()));
}

TEST_F(CameraCapturerTest, DeviceQueriesGiveTheListEveryTime)
{
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(test::waitFor(CameraCapturer::captureDevices(manager_.get())).size(), 2u) << round;
        EXPECT_TRUE(test::waitFor(CameraCapturer::canSwitchPosition(manager_.get()))) << round;
    }
    sim_->setDevices({ { device("only", kp::CameraPosition::unspecified), { format(640, 480, 30) } } });
    manager_->refresh();
    EXPECT_FALSE(test::waitFor(CameraCapturer::canSwitchPosition(manager_.get())));
}
