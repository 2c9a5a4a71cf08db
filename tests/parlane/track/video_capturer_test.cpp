// The capturer base and the buffer capturer: start counting, the first-size completer, and the frame path
// from a producer's pixel buffer to the WebRTC video source (direct or through the processing queue).
#include "parlane/track/buffer_capturer.h"
#include "support/async_wait.h"
#include "track_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>

using namespace parlane;
using parlane::test::bgra;
using parlane::test::FrameSink;
using parlane::test::ScopedEnv;
using PF = kovra::platform::PixelFormat;

namespace {

class RecordingCapturerDelegate : public VideoCapturerDelegate {
public:
    void capturerDidUpdateDimensions(VideoCapturer&, std::optional<Dimensions> dimensions) override
    {
        std::lock_guard lock(mutex);
        sizes.push_back(dimensions);
    }
    void capturerDidUpdateState(VideoCapturer&, VideoCapturerState state) override
    {
        std::lock_guard lock(mutex);
        states.push_back(state);
    }
    std::mutex mutex;
    std::vector<std::optional<Dimensions>> sizes;
    std::vector<VideoCapturerState> states;
};

struct Rig {
    std::shared_ptr<kovra::webrtc::VideoSource> source = std::make_shared<kovra::webrtc::VideoSource>();
    std::shared_ptr<FrameSink> sink = std::make_shared<FrameSink>();
    std::shared_ptr<BufferCapturer> capturer
        = std::make_shared<BufferCapturer>(source, BufferCaptureOptions(Dimensions(1920, 1080), 15));
    std::shared_ptr<RecordingCapturerDelegate> events = std::make_shared<RecordingCapturerDelegate>();

    Rig()
    {
        source->broadcaster().addRenderer(sink.get());
        capturer->add(events);
    }
    ~Rig() { source->broadcaster().removeRenderer(sink.get()); }

    // Waits until `n` frames reached the source (bounded).
    bool waitFrames(std::size_t n)
    {
        return parlane::test::pumpUntil([&] { return sink->count() >= n; }, std::chrono::seconds(5));
    }
};

// Counts calls of the capture probe hook.
std::atomic<int> probeMarks { 0 };
void countMark(const kovra::platform::PixelBuffer::Ptr&, std::int64_t)
{
    ++probeMarks;
}

} // namespace

TEST(VideoCapturerTest, DirectPathDeliversTheProducersBufferOnTheCallingThreadBeforeReturning)
{
    ScopedEnv env("KOVRA_CAPTURE_QUEUE", nullptr);
    Rig rig;
    // Fed before any start: the producer, not the capture state, decides when frames flow.
    const auto picture = bgra(2560, 1440);
    rig.capturer->capture(picture, 123456789, VideoRotation::_0);

    const auto frames = rig.sink->frames();
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].thread, std::this_thread::get_id());
    // No copy: the frame handed on holds the very pixel buffer that was fed.
    ASSERT_TRUE(frames[0].buffer);
    EXPECT_EQ(frames[0].buffer->pixelBuffer(), picture);
    EXPECT_EQ(frames[0].timeStampNs, 123456789);
    // The options never change the frames: the reported size follows what was fed.
    EXPECT_EQ(rig.capturer->dimensions(), Dimensions(2560, 1440));
    EXPECT_EQ(rig.capturer->captureState(), VideoCapturerState::stopped);
}

TEST(VideoCapturerTest, CaptureQueueVariableChoosesThePathOnlyForExactlyOn)
{
    struct Case {
        const char* value;
        bool queued;
    };
    for (const Case& c : { Case { "on", true }, Case { "ON", false }, Case { "1", false }, Case { "", false },
             Case { nullptr, false } }) {
        ScopedEnv env("KOVRA_CAPTURE_QUEUE", c.value);
        Rig rig;
        rig.capturer->capture(bgra(64, 64), 1, VideoRotation::_0);
        ASSERT_TRUE(rig.waitFrames(1)) << (c.value ? c.value : "unset");
        EXPECT_EQ(rig.sink->frames()[0].thread != std::this_thread::get_id(), c.queued)
            << (c.value ? c.value : "unset");
    }
}

TEST(VideoCapturerTest, RendererSwitchesToTheQueueAndGetsBothEntriesWithTheOptions)
{
    ScopedEnv env("KOVRA_CAPTURE_QUEUE", nullptr);
    Rig rig;
    auto renderer = std::make_shared<parlane::test::CountingRenderer>();
    rig.capturer->rendererDelegates().add(renderer);
    rig.capturer->capture(bgra(320, 180), 1, VideoRotation::_0);
    ASSERT_TRUE(rig.waitFrames(1));
    EXPECT_NE(rig.sink->frames()[0].thread, std::this_thread::get_id());
    ASSERT_TRUE(parlane::test::pumpUntil([&] { return renderer->withCaptureCount() == 1; }));
    EXPECT_EQ(renderer->plainCount(), 1);
    EXPECT_EQ(renderer->lastDimensions(), Dimensions(320, 180));
    EXPECT_TRUE(renderer->hadOptions);

    rig.capturer->rendererDelegates().remove(renderer);
    rig.capturer->capture(bgra(320, 180), 2, VideoRotation::_0);
    const auto frames = rig.sink->frames();
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[1].thread, std::this_thread::get_id());
}

TEST(VideoCapturerTest, RejectedBuffersAreDroppedAndDisplayedSizeFollowsRotation)
{
    ScopedEnv env("KOVRA_CAPTURE_QUEUE", nullptr);
    struct Case {
        int width, height;
        PF format;
        VideoRotation rotation;
        std::optional<Dimensions> reported; // none: dropped
    };
    const Case cases[] = {
        { 16, 16, PF::Bgra, VideoRotation::_0, Dimensions(16, 16) },
        { 15, 1080, PF::Bgra, VideoRotation::_0, std::nullopt },
        { 1920, 15, PF::Bgra, VideoRotation::_0, std::nullopt },
        { 1920, 1080, PF::Bgra, VideoRotation::_90, Dimensions(1080, 1920) },
        { 1920, 1080, PF::Bgra, VideoRotation::_270, Dimensions(1080, 1920) },
        { 1920, 1080, PF::Bgra, VideoRotation::_180, Dimensions(1920, 1080) },
        { 1080, 1920, PF::Nv12Video, VideoRotation::_90, Dimensions(1920, 1080) },
        { 64, 64, PF::P010Video, VideoRotation::_0, std::nullopt }, // no frame buffer shows it as is
    };
    for (const Case& c : cases) {
        Rig rig;
        rig.capturer->capture(
            kovra::platform::PixelBuffer::create(c.width, c.height, c.format), 1, c.rotation);
        EXPECT_EQ(rig.sink->count(), c.reported ? 1u : 0u) << c.width << "x" << c.height;
        EXPECT_EQ(rig.capturer->dimensions(), c.reported) << c.width << "x" << c.height;
    }
}

TEST(VideoCapturerTest, SampleBuffersTakeOrientationAndPresentationTime)
{
    ScopedEnv env("KOVRA_CAPTURE_QUEUE", nullptr);
    struct Case {
        std::optional<int> orientation;
        kovra::webrtc::VideoRotation rotation;
    };
    for (const Case& c : { Case { 6, kovra::webrtc::VideoRotation::rotation270 },
             Case { 8, kovra::webrtc::VideoRotation::rotation90 },
             Case { 3, kovra::webrtc::VideoRotation::rotation0 },
             Case { std::nullopt, kovra::webrtc::VideoRotation::rotation0 },
             Case { 42, kovra::webrtc::VideoRotation::rotation0 } }) {
        Rig rig;
        kovra::platform::CaptureSample sample;
        sample.imageBuffer = bgra(64, 32);
        sample.presentationTimeNs = 987654321;
        rig.capturer->capture(sample, rig.capturer->options(), c.orientation);
        const auto frames = rig.sink->frames();
        ASSERT_EQ(frames.size(), 1u);
        EXPECT_EQ(frames[0].rotation, c.rotation) << c.orientation.value_or(-1);
        EXPECT_EQ(frames[0].timeStampNs, 987654321);
    }
    // Samples that are not ready, or carry no picture, are dropped.
    Rig rig;
    kovra::platform::CaptureSample notReady;
    notReady.imageBuffer = bgra(64, 32);
    notReady.isValid = false;
    rig.capturer->capture(notReady);
    rig.capturer->capture(kovra::platform::CaptureSample {});
    EXPECT_EQ(rig.sink->count(), 0u);
}

TEST(VideoCapturerTest, StartCountNotifiesOnlyTheOuterTransitions)
{
    Rig rig;
    EXPECT_TRUE(parlane::test::await(rig.capturer->startCapture()));
    EXPECT_FALSE(parlane::test::await(rig.capturer->startCapture()));
    EXPECT_FALSE(parlane::test::await(rig.capturer->stopCapture()));
    EXPECT_EQ(rig.capturer->captureState(), VideoCapturerState::started);
    EXPECT_TRUE(parlane::test::await(rig.capturer->stopCapture()));
    EXPECT_EQ(rig.capturer->captureState(), VideoCapturerState::stopped);
    // A stop at zero changes nothing.
    EXPECT_FALSE(parlane::test::await(rig.capturer->stopCapture()));
    EXPECT_EQ(rig.capturer->_state.get(&VideoCapturer::State::startStopCounter), 0);
    // restart: stop (ignored at zero) then start.
    EXPECT_TRUE(parlane::test::await(rig.capturer->restartCapture()));
    EXPECT_TRUE(parlane::test::await(rig.capturer->stopCapture()));

    rig.capturer->delegates().flush();
    std::lock_guard lock(rig.events->mutex);
    EXPECT_EQ(rig.events->states,
        (std::vector<VideoCapturerState> { VideoCapturerState::started, VideoCapturerState::stopped,
            VideoCapturerState::started, VideoCapturerState::stopped }));
}

TEST(VideoCapturerTest, FirstSizeResolvesWaitersAndTheLastStopFailsThem)
{
    ScopedEnv env("KOVRA_CAPTURE_QUEUE", nullptr);
    Rig rig;
    parlane::test::await(rig.capturer->startCapture());
    // A waiter that started before the first frame gets its size.
    auto waiting = rig.capturer->dimensionsCompleter().wait();
    rig.capturer->capture(bgra(640, 360), 1, VideoRotation::_0);
    EXPECT_EQ(parlane::test::await(std::move(waiting)), Dimensions(640, 360));
    // Repeated frames of one size notify once.
    rig.capturer->capture(bgra(640, 360), 2, VideoRotation::_0);
    rig.capturer->capture(bgra(640, 360), 3, VideoRotation::_0);
    rig.capturer->delegates().flush();
    {
        std::lock_guard lock(rig.events->mutex);
        EXPECT_EQ(rig.events->sizes, (std::vector<std::optional<Dimensions>> { Dimensions(640, 360) }));
    }

    // The last stop makes current waiters fail with a cancellation and forgets the size it had resolved.
    auto pending = [](VideoCapturer& capturer) -> QCoro::Task<void> {
        auto stopped = capturer.stopCapture();
        co_await stopped;
        auto wait = capturer.dimensionsCompleter().wait(0.5);
        co_await wait;
    };
    try {
        parlane::test::await(pending(*rig.capturer));
        ADD_FAILURE() << "the wait succeeded after the stop";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::timedOut);
    }
    // The stop does not clear the size itself.
    EXPECT_EQ(rig.capturer->dimensions(), Dimensions(640, 360));

    auto waiter = rig.capturer->dimensionsCompleter().wait(5);
    auto stopLater = [](VideoCapturer& capturer) -> QCoro::Task<void> {
        auto started = capturer.startCapture();
        co_await started;
        auto stopped = capturer.stopCapture();
        co_await stopped;
    };
    parlane::test::await(stopLater(*rig.capturer));
    try {
        parlane::test::await(std::move(waiter));
        ADD_FAILURE() << "the waiter was not failed by the stop";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::cancelled);
    }

    // Started again (a republish of the track), the next frame resolves a new waiter, though its
    // size is the one the capturer kept.
    parlane::test::await(rig.capturer->startCapture());
    auto again = rig.capturer->dimensionsCompleter().wait(5);
    rig.capturer->capture(bgra(640, 360), 4, VideoRotation::_0);
    EXPECT_EQ(parlane::test::await(std::move(again)), Dimensions(640, 360))
        << "a frame after a stop and a start did not resolve the size";
    rig.capturer->delegates().flush();
    std::lock_guard lock(rig.events->mutex);
    EXPECT_EQ(rig.events->sizes, (std::vector<std::optional<Dimensions>> { Dimensions(640, 360) }))
        << "an unchanged size was told to the delegates again";
}

namespace {

// Blocks in process() until released; returns the frame unchanged, or nothing when told to drop.
class GateProcessor : public VideoProcessor {
public:
    std::optional<VideoFrame> process(const VideoFrame& frame) override
    {
        std::unique_lock lock(mutex);
        entered = true;
        ++calls;
        changed.notify_all();
        changed.wait_for(lock, std::chrono::seconds(5), [&] { return open; });
        if (drop)
            return std::nullopt;
        return frame;
    }
    void release()
    {
        std::lock_guard lock(mutex);
        open = true;
        changed.notify_all();
    }
    bool waitEntered()
    {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(5), [&] { return entered; });
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    int calls = 0;
    bool open = false;
    bool drop = false;
};

} // namespace

TEST(VideoCapturerTest, BusyProcessingDropsFramesAndTheProbeMarksOnlyFramesThatEnterTheStep)
{
    ScopedEnv env("KOVRA_CAPTURE_QUEUE", nullptr);
    Rig rig;
    auto processor = std::make_shared<GateProcessor>();
    rig.capturer->setProcessor(processor);
    probeMarks = 0;
    VideoCapturer::setCaptureProbeHook(&countMark);

    rig.capturer->capture(bgra(15, 15), 1, VideoRotation::_0); // dropped for its size: no mark
    EXPECT_EQ(probeMarks.load(), 0);
    rig.capturer->capture(bgra(64, 64), 2, VideoRotation::_0);
    ASSERT_TRUE(processor->waitEntered());
    rig.capturer->capture(bgra(64, 64), 3, VideoRotation::_0); // busy: dropped, but marked
    EXPECT_EQ(probeMarks.load(), 2);
    processor->release();
    ASSERT_TRUE(rig.waitFrames(1));
    VideoCapturer::setCaptureProbeHook(nullptr);
    EXPECT_EQ(rig.sink->frames()[0].timeStampNs, 2);
    ASSERT_TRUE(parlane::test::pumpUntil(
        [&] { return !rig.capturer->_state.get(&VideoCapturer::State::isFrameProcessingBusy); }));
    EXPECT_EQ(rig.sink->count(), 1u);

    // A processor that returns nothing drops the frame; the next one is treated afresh.
    {
        std::lock_guard lock(processor->mutex);
        processor->drop = true;
    }
    rig.capturer->capture(bgra(64, 64), 4, VideoRotation::_0);
    ASSERT_TRUE(parlane::test::pumpUntil([&] {
        std::lock_guard lock(processor->mutex);
        return processor->calls == 2;
    }));
    ASSERT_TRUE(parlane::test::pumpUntil(
        [&] { return !rig.capturer->_state.get(&VideoCapturer::State::isFrameProcessingBusy); }));
    {
        std::lock_guard lock(processor->mutex);
        processor->drop = false;
    }
    rig.capturer->capture(bgra(64, 64), 5, VideoRotation::_0);
    ASSERT_TRUE(rig.waitFrames(2));
    EXPECT_EQ(rig.sink->frames()[1].timeStampNs, 5);
}

TEST(VideoCapturerTest, FramesAfterTheSourceIsGoneStillUpdateTheSize)
{
    ScopedEnv env("KOVRA_CAPTURE_QUEUE", nullptr);
    auto source = std::make_shared<kovra::webrtc::VideoSource>();
    auto capturer = std::make_shared<BufferCapturer>(source, BufferCaptureOptions(Dimensions(64, 64), 15));
    source.reset();
    capturer->capture(bgra(128, 64), 1, VideoRotation::_0);
    EXPECT_EQ(capturer->dimensions(), Dimensions(128, 64));
}

TEST(VideoCapturerTest, TwoCapturersFedFromTwoThreadsDeliverIndependently)
{
    ScopedEnv env("KOVRA_CAPTURE_QUEUE", nullptr);
    Rig first, second;
    constexpr int kFrames = 50;
    auto feed = [](BufferCapturer& capturer, int width) {
        for (int n = 0; n < kFrames; ++n)
            capturer.capture(bgra(width, 64), n, VideoRotation::_0);
    };
    std::thread a(feed, std::ref(*first.capturer), 64);
    std::thread b(feed, std::ref(*second.capturer), 96);
    a.join();
    b.join();
    ASSERT_EQ(first.sink->count(), std::size_t(kFrames));
    ASSERT_EQ(second.sink->count(), std::size_t(kFrames));
    const auto frames = first.sink->frames();
    for (int n = 0; n < kFrames; ++n)
        EXPECT_EQ(frames[n].timeStampNs, n); // in the producer's order
    EXPECT_EQ(second.capturer->dimensions(), Dimensions(96, 64));
}
