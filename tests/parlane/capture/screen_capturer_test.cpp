// The client's screen capturer over the simulated desktop: start and stop counting, the filter and
// configuration it asks for, frames cut to the content without copying, resending while the screen is
// still, and a stream that the system ends.

#include "parlane/audio/audio_manager.h"
#include "parlane/support/parlane_error.h"
#include "parlane/track/capturers/cropped_frame_buffer.h"
#include "parlane/track/capturers/macos_screen_capturer.h"
#include "parlane/track/local_video_track.h"
#include "platform/sim/sim_screen_capture.h"
#include "support/xvfb_server.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>
#include <xcb/xcb.h>

using namespace parlane;
using kovra::platform::CaptureError;
using kovra::platform::CaptureRect;
using kovra::platform::ContentFilter;
using kovra::platform::DisplayInfo;
using kovra::platform::PixelRect;
using kovra::platform::RunningApplicationInfo;
using kovra::platform::SimScreenCapture;
using kovra::platform::WindowInfo;

namespace {

// Collects what reaches a video source.
class FrameSink : public kovra::webrtc::VideoRenderer {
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
    kovra::webrtc::VideoFrame at(size_t i)
    {
        std::lock_guard lock(mutex);
        return frames.at(i);
    }
    std::mutex mutex;
    std::vector<kovra::webrtc::VideoFrame> frames;
};

} // namespace

TEST(ScreenFrameGeometry, CropsContentAndFitsTheLongerSide)
{
    struct Case {
        CaptureRect content;
        double scale;
        Dimensions requested;
        std::optional<ScreenFrameGeometry> expected;
    };
    const Case cases[] = {
        { { 0, 0, 1440, 900 }, 2, Dimensions(1920, 1080),
            ScreenFrameGeometry { { 0, 0, 2880, 1800 }, Dimensions(1920, 1200) } },
        { { 0, 0, 1000, 333 }, 1, Dimensions(1920, 1080),
            ScreenFrameGeometry { { 0, 0, 1000, 333 }, Dimensions(1920, 640) } },
        { { 0, 0, 800, 1200 }, 1, Dimensions(1920, 1080),
            ScreenFrameGeometry { { 0, 0, 800, 1200 }, Dimensions(1280, 1920) } },
        { { 0, 0, 1000.7, 700.9 }, 1, Dimensions(1920, 1080),
            ScreenFrameGeometry { { 0, 0, 1000, 700 }, Dimensions(1920, 1344) } },
        { { 10.6, 20.4, 300, 300 }, 1, Dimensions(1280, 720),
            ScreenFrameGeometry { { 10, 20, 300, 300 }, Dimensions(1280, 1280) } },
        { { 0, 0, 0, 100 }, 1, Dimensions(1920, 1080), std::nullopt }, // empty content
        { { 0, 0, 1e12, 100 }, 1, Dimensions(1920, 1080), std::nullopt }, // beyond 32 bits
        { { 0, 0, 100, 100 }, std::nan(""), Dimensions(1920, 1080), std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(screenFrameGeometry(c.content, c.scale, c.requested), c.expected)
            << c.content.width << "x" << c.content.height << " @" << c.scale;
}

class ScreenCapturerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_ = std::make_shared<SimScreenCapture>();
        sim_->setDisplays({ DisplayInfo { 1, 640, 360, { 0, 0, 640, 360 }, "main" } }, 1);
        sim_->setCurrentApplicationIdentifier("kovra-desktop");
        WindowInfo own { 10, { 0, 0, 200, 200 }, "own", 0,
            RunningApplicationInfo { 100, "kovra-desktop", "Kovra" }, true };
        WindowInfo other { 11, { 50, 50, 200, 200 }, "other", 0,
            RunningApplicationInfo { 200, "editor", "Editor" }, true };
        sim_->setWindows({ own, other });
        source_ = std::make_shared<kovra::webrtc::VideoSource>(true);
        source_->broadcaster().addRenderer(&sink_);
    }
    void TearDown() override { source_->broadcaster().removeRenderer(&sink_); }

    std::shared_ptr<MacOSDisplay> mainDisplay()
    {
        return test::waitFor(MacOSScreenCaptureListing::mainDisplaySource(sim_));
    }
    std::shared_ptr<MacOSScreenCapturer> capturerOf(
        std::shared_ptr<MacOSScreenCaptureSource> source, ScreenShareCaptureOptions options = {})
    {
        return std::make_shared<MacOSScreenCapturer>(source_, std::move(source), std::move(options));
    }

    std::shared_ptr<SimScreenCapture> sim_;
    std::shared_ptr<kovra::webrtc::VideoSource> source_;
    FrameSink sink_;
};

TEST_F(ScreenCapturerTest, StartsOneStreamForNestedStartsAndStopsItWithTheLast)
{
    auto capturer = capturerOf(mainDisplay());
    EXPECT_FALSE(test::waitFor(capturer->stopCapture())); // nothing started: no failure
    EXPECT_TRUE(test::waitFor(capturer->startCapture()));
    EXPECT_FALSE(test::waitFor(capturer->startCapture()));
    EXPECT_EQ(sim_->runningStreamCount(), 1);
    EXPECT_FALSE(test::waitFor(capturer->stopCapture()));
    EXPECT_EQ(sim_->runningStreamCount(), 1);
    EXPECT_TRUE(test::waitFor(capturer->stopCapture()));
    EXPECT_EQ(sim_->runningStreamCount(), 0);
    EXPECT_FALSE(capturer->_screenCapturerState.get(&MacOSScreenCapturer::State::scStream));
    EXPECT_FALSE(capturer->_screenCapturerState.get(&MacOSScreenCapturer::State::resendTimer));

    // The completion forms call back later, once, with the result.
    std::vector<bool> results;
    capturer->startCaptureWith([&](bool started, std::exception_ptr error) {
        EXPECT_FALSE(error);
        results.push_back(started);
    });
    EXPECT_TRUE(results.empty());
    ASSERT_TRUE(test::pumpUntil([&] { return results.size() == 1; }));
    capturer->stopCaptureWith([&](bool stopped, std::exception_ptr) { results.push_back(stopped); });
    ASSERT_TRUE(test::pumpUntil([&] { return results.size() == 2; }));
    EXPECT_EQ(results, (std::vector<bool> { true, true }));
    EXPECT_EQ(sim_->runningStreamCount(), 0);
}

TEST_F(ScreenCapturerTest, SourcesWithoutNativeObjectsCannotBeCaptured)
{
    struct Case {
        const char* name;
        std::shared_ptr<MacOSScreenCaptureSource> source;
        const char* message;
    };
    const Case cases[] = {
        { "no source", nullptr, "No capture source" },
        { "display by identifier", std::make_shared<MacOSDisplay>(1, *sim_),
            "Unable to find that screen or window on the X server" },
        { "window by identifier", MacOSWindow::from(11, *sim_), "Unable to find that screen or window on the X server" },
    };
    for (const auto& c : cases) {
        auto capturer = capturerOf(c.source);
        try {
            test::waitFor(capturer->startCapture());
            ADD_FAILURE() << c.name << ": expected an error";
        } catch (const ParlaneError& e) {
            EXPECT_EQ(e.type(), ParlaneErrorType::invalidState) << c.name;
            EXPECT_EQ(e.message(), c.message) << c.name;
        }
        // The failed start still counts; the stop that balances it finds no stream.
        EXPECT_EQ(capturer->captureState(), VideoCapturer::CapturerState::started) << c.name;
        try {
            test::waitFor(capturer->stopCapture());
            ADD_FAILURE() << c.name << ": expected an error";
        } catch (const ParlaneError& e) {
            EXPECT_EQ(e.message(), "no capture stream") << c.name;
        }
        EXPECT_EQ(capturer->captureState(), VideoCapturer::CapturerState::stopped) << c.name;
    }
}

TEST_F(ScreenCapturerTest, FilterAndConfigurationFollowTheOptions)
{
    sim_->setDisplays({ DisplayInfo { 1, 1440, 900, { 0, 0, 1440, 900 }, "main" } }, 1);
    ScreenShareCaptureOptions options;
    options.fps = 15;
    options.showCursor = false;
    options.excludeWindowIDs = { 11, 999 };
    auto capturer = capturerOf(mainDisplay(), options);
    ASSERT_TRUE(test::waitFor(capturer->startCapture()));
    const auto filter = sim_->lastStartedFilter();
    ASSERT_TRUE(filter);
    EXPECT_EQ(filter->kind, ContentFilter::Kind::display);
    EXPECT_EQ(filter->includedProcessIds, (std::vector<int32_t> { 200 })); // not our own application
    EXPECT_EQ(filter->exceptedWindowIds, (std::vector<uint32_t> { 11 }));
    const auto config = sim_->lastStartedConfiguration();
    ASSERT_TRUE(config);
    EXPECT_EQ(config->width, 2880);
    EXPECT_EQ(config->height, 1800);
    EXPECT_FALSE(config->scalesToFit);
    EXPECT_EQ(config->queueDepth, 5);
    EXPECT_EQ(config->pixelFormat, kovra::platform::PixelFormat::Nv12Video);
    EXPECT_EQ(config->minimumFrameInterval, std::chrono::nanoseconds(66'666'666));
    EXPECT_FALSE(config->showsCursor);
    EXPECT_TRUE(test::waitFor(capturer->stopCapture()));

    options.includeCurrentApplication = true;
    auto withOwn = capturerOf(mainDisplay(), options);
    ASSERT_TRUE(test::waitFor(withOwn->startCapture()));
    EXPECT_EQ(sim_->lastStartedFilter()->includedProcessIds, (std::vector<int32_t> { 100, 200 }));
    EXPECT_TRUE(test::waitFor(withOwn->stopCapture()));

    // A window alone; the excluded windows play no part; the size is still twice the main display's.
    auto windows = test::waitFor(MacOSScreenCaptureListing::windowSources(sim_));
    ASSERT_EQ(windows.size(), 1u);
    auto windowCapturer = capturerOf(windows[0], options);
    ASSERT_TRUE(test::waitFor(windowCapturer->startCapture()));
    EXPECT_EQ(sim_->lastStartedFilter()->kind, ContentFilter::Kind::window);
    EXPECT_EQ(sim_->lastStartedFilter()->windowId, 11u);
    EXPECT_EQ(sim_->lastStartedConfiguration()->width, 2880);
    EXPECT_TRUE(test::waitFor(windowCapturer->stopCapture()));
}

TEST_F(ScreenCapturerTest, FramesCarryTheCutWithoutCopyingAndAreResentWhileStill)
{
    ScreenShareCaptureOptions options;
    options.dimensions = Dimensions(1280, 720);
    auto capturer = capturerOf(mainDisplay(), options);
    ASSERT_TRUE(test::waitFor(capturer->startCapture()));
    ASSERT_TRUE(test::pumpUntil([&] { return sink_.count() >= 1; }));
    const auto first = sink_.at(0);
    // 640 x 360 content (not scaled up into the 1280 x 720 picture), fitted to 1280 on its longer side.
    EXPECT_EQ(first.width(), 1280);
    EXPECT_EQ(first.height(), 720);
    auto cut = std::dynamic_pointer_cast<const CroppedFrameBuffer>(first.buffer());
    ASSERT_TRUE(cut);
    EXPECT_EQ(cut->crop(), (PixelRect { 0, 0, 640, 360 }));
    EXPECT_EQ(cut->source()->width(), 1280); // the sample's own picture, shared
    ASSERT_TRUE(cut->pixelBuffer());
    EXPECT_EQ(cut->pixelBuffer()->width(), 1280);
    EXPECT_EQ(capturer->dimensions(), Dimensions(1280, 720));

    // Nothing changes on screen: the last frame goes out again with a new timestamp.
    ASSERT_TRUE(test::pumpUntil([&] { return sink_.count() >= 2; }, std::chrono::seconds(4)));
    const auto resent = sink_.at(1);
    EXPECT_EQ(resent.buffer(), first.buffer());
    EXPECT_NE(resent.timeStampNs(), first.timeStampNs());

    EXPECT_TRUE(test::waitFor(capturer->stopCapture()));
    EXPECT_TRUE(capturer->_screenCapturerState.get(&MacOSScreenCapturer::State::lastFrame)); // kept
}

TEST_F(ScreenCapturerTest, SamplesWhileStoppedAndNonCompleteSamplesGiveNoFrame)
{
    auto capturer = capturerOf(mainDisplay());
    kovra::platform::CaptureSample sample;
    sample.imageBuffer
        = kovra::platform::PixelBuffer::create(64, 64, kovra::platform::PixelFormat::Nv12Video);
    sample.info = kovra::platform::FrameInfo {};
    sample.info->contentRect = { 0, 0, 64, 64 };
    capturer->stream(sample, kovra::platform::StreamOutputType::screen); // not started
    EXPECT_EQ(sink_.count(), 0u);

    sim_->setDisplays({ DisplayInfo { 1, 640, 360, { 0, 0, 640, 360 }, "main" } }, 1);
    ASSERT_TRUE(test::waitFor(capturer->startCapture()));
    ASSERT_TRUE(test::pumpUntil([&] { return sink_.count() >= 1; }));
    const size_t before = sink_.count();
    for (auto status : { kovra::platform::FrameStatus::idle, kovra::platform::FrameStatus::blank,
             kovra::platform::FrameStatus::suspended }) {
        sample.info->status = status;
        capturer->stream(sample, kovra::platform::StreamOutputType::screen);
    }
    sample.info->status = kovra::platform::FrameStatus::complete;
    sample.isValid = false;
    capturer->stream(sample, kovra::platform::StreamOutputType::screen);
    capturer->stream(sample, kovra::platform::StreamOutputType::audio);
    EXPECT_EQ(sink_.count(), before);
    sample.isValid = true;
    capturer->stream(sample, kovra::platform::StreamOutputType::audio);
    EXPECT_EQ(capturer->droppedAudioSamples(), 1u);
    capturer->stream(sample, kovra::platform::StreamOutputType::screen);
    EXPECT_EQ(sink_.count(), before + 1);
    EXPECT_TRUE(test::waitFor(capturer->stopCapture()));
}

namespace {
// Loudness of the published microphone signal.
class RmsSink : public kovra::webrtc::AudioSink {
public:
    void onData(const int16_t* samples, int frames, int, int channels) override
    {
        double sum = 0;
        for (int i = 0; i < frames * channels; ++i)
            sum += (samples[i] / 32767.0) * (samples[i] / 32767.0);
        lastRms = frames > 0 ? std::sqrt(sum / (frames * channels)) : 0;
    }
    std::atomic<double> lastRms { 0 };
};
} // namespace

TEST_F(ScreenCapturerTest, ApplicationAudioJoinsTheMicrophoneMix)
{
    auto manager = AudioManager::create(
        std::make_shared<kovra::webrtc::AudioDeviceModule>(kovra::webrtc::AudioDeviceModule::Options {}));
    auto source = std::make_shared<kovra::webrtc::AudioSource>();
    RmsSink sink;
    source->addSink(&sink);
    manager->audioDeviceModule()->addRecordingSource(source);
    manager->setMicrophoneMuted(true); // only the application audio is heard
    manager->startLocalRecording();
    ASSERT_TRUE(manager->mixer()->isInputConnected());

    // The stream records the (simulated) system audio: a tone, handed on as audio samples.
    sim_->setSystemAudioMaker([](kovra::platform::SystemAudioCaptureOptions options) {
        options.simToneHz = 1000;
        return kovra::platform::makeSystemAudioCapture(kovra::platform::SystemAudioBackend::sim, options);
    });
    ScreenShareCaptureOptions options;
    options.appAudio = true;
    auto capturer = capturerOf(mainDisplay(), options);
    capturer->setAppAudioMixer(manager->mixer());
    ASSERT_TRUE(test::waitFor(capturer->startCapture()));
    ASSERT_TRUE(sim_->lastStartedConfiguration()->capturesAudio);
    EXPECT_TRUE(test::pumpUntil([&] { return sink.lastRms > 0.1; })) << "no application audio in the mix";
    EXPECT_EQ(capturer->droppedAudioSamples(), 0u);

    // A sample without PCM is dropped and counted.
    kovra::platform::CaptureSample empty;
    capturer->stream(empty, kovra::platform::StreamOutputType::audio);
    EXPECT_EQ(capturer->droppedAudioSamples(), 1u);
    EXPECT_TRUE(test::waitFor(capturer->stopCapture()));
    manager->stopLocalRecording();
    manager->audioDeviceModule()->removeRecordingSource(source);
    source->removeSink(&sink);
}

TEST_F(ScreenCapturerTest, StreamEndedBySystemStopsTheCapturer)
{
    auto capturer = capturerOf(mainDisplay());
    ASSERT_TRUE(test::waitFor(capturer->startCapture()));
    sim_->stopStreamsWithError(CaptureError(CaptureError::Kind::sourceGone, "display went away"));
    ASSERT_TRUE(
        test::pumpUntil([&] { return capturer->captureState() == VideoCapturer::CapturerState::stopped; }));
    EXPECT_FALSE(capturer->_screenCapturerState.get(&MacOSScreenCapturer::State::scStream));
}

TEST_F(ScreenCapturerTest, TrackFactoryBuildsAScreenShareTrack)
{
    auto track = createMacOSScreenShareTrack("screen", mainDisplay());
    ASSERT_TRUE(track);
    EXPECT_EQ(track->source(), Track::Source::screenShareVideo);
    EXPECT_TRUE(track->videoSource()->isScreencast());
    EXPECT_TRUE(std::dynamic_pointer_cast<MacOSScreenCapturer>(track->capturer()));
}

// The same capturer over a real X server: a display of Xvfb with one green window on black.
TEST(X11ScreenCapturerTest, CapturesTheXvfbDisplayIntoFramesOfTheRequestedSize)
{
    kovra::test::XvfbServer server(640, 480);
    if (!server.ok())
        GTEST_SKIP() << "Xvfb did not start";
    std::shared_ptr<kovra::platform::ScreenCapture> facility
        = kovra::platform::makeScreenCapture(kovra::platform::ScreenCaptureBackend::x11, server.display());
    xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_window_t window = xcb_generate_id(c);
    const uint32_t green = 0x00ff00;
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, 320, 0, 320, 480, 0,
        XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_BACK_PIXEL, &green);
    xcb_map_window(c, window);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    auto source = std::make_shared<kovra::webrtc::VideoSource>(true);
    FrameSink sink;
    source->broadcaster().addRenderer(&sink);
    ScreenShareCaptureOptions options;
    options.dimensions = Dimensions(320, 240);
    options.showCursor = false;
    auto display = test::waitFor(MacOSScreenCaptureListing::mainDisplaySource(facility));
    auto capturer = std::make_shared<MacOSScreenCapturer>(source, display, options);
    ASSERT_TRUE(test::waitFor(capturer->startCapture()));
    ASSERT_TRUE(test::pumpUntil([&] { return sink.count() >= 1; }));
    const auto frame = sink.at(0);
    EXPECT_EQ(frame.width(), 320);
    EXPECT_EQ(frame.height(), 240);
    // Luma of the scaled picture: black on the left half, green on the right.
    const uint8_t* y = frame.buffer()->planeData(0);
    const int stride = frame.buffer()->planeStride(0);
    ASSERT_TRUE(y);
    EXPECT_LT(y[120 * stride + 40], 40);
    EXPECT_GT(y[120 * stride + 280], 140);
    EXPECT_TRUE(test::waitFor(capturer->stopCapture()));
    source->broadcaster().removeRenderer(&sink);
    xcb_disconnect(c);
}
