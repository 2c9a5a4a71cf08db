// The painted renderer: a stalled main thread makes it drop frames (newest win) instead of
// queueing them, the probe sees every arrival but only frames handed to the screen, pictures in
// other formats are converted, unusable buffers are dropped, and the transform turns and mirrors.
#include "parlane/views/sample_buffer_video_renderer.h"
#include "view_test_support.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

using namespace parlane;
using parlane::test::quadrants;
using parlane::test::rtcFrame;
using parlane::test::spinUntil;

namespace {

struct ProbeRecorder {
    std::mutex mutex;
    std::vector<std::int64_t> arrived, enqueued;
    ProbeRecorder()
    {
        KovraPresentProbe::setOnArrive([this](std::int64_t key, double) {
            std::lock_guard lock(mutex);
            arrived.push_back(key);
        });
        KovraPresentProbe::setOnEnqueue([this](std::int64_t key, double, bool) {
            std::lock_guard lock(mutex);
            enqueued.push_back(key);
        });
    }
    ~ProbeRecorder()
    {
        KovraPresentProbe::setOnArrive({});
        KovraPresentProbe::setOnEnqueue({});
    }
};

// A buffer that lives in no pixel buffer: nothing can show it.
struct OpaqueBuffer : kovra::webrtc::VideoFrameBuffer {
    int width() const override { return 64; }
    int height() const override { return 64; }
    kovra::webrtc::VideoPixelFormat pixelFormat() const override
    {
        return kovra::webrtc::VideoPixelFormat::bgra;
    }
    const uint8_t* planeData(int) const override { return nullptr; }
    int planeStride(int) const override { return 0; }
};

} // namespace

TEST(SampleBufferVideoRenderer, AStalledMainThreadDropsFramesInsteadOfQueueingThem)
{
    ProbeRecorder probe;
    SampleBufferVideoRenderer renderer;
    renderer.resize(64, 64);
    auto sink = renderer.frameSink();
    // The main thread runs nothing while a decoder thread delivers 30 frames.
    std::thread([&] {
        auto pixels = quadrants(64, 64);
        for (int i = 1; i <= 30; ++i)
            sink->renderFrame(rtcFrame(pixels, i));
    }).join();
    auto counters = renderer.counters();
    EXPECT_EQ(counters.arrived, 30u);
    EXPECT_EQ(counters.dropped, 28u);
    EXPECT_EQ(counters.enqueued, 0u);
    ASSERT_TRUE(spinUntil([&] { return renderer.counters().enqueued == 2; }));
    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.arrived.size(), 30u);
    EXPECT_EQ(probe.enqueued, (std::vector<std::int64_t> { 29, 30 }))
        << "the newest frames are shown, in order";
}

TEST(SampleBufferVideoRenderer, ConvertsOtherFormatsAndDropsUnusableBuffers)
{
    ProbeRecorder probe;
    SampleBufferVideoRenderer renderer;
    renderer.renderFrame(kovra::webrtc::VideoFrame(
        std::make_shared<OpaqueBuffer>(), kovra::webrtc::VideoRotation::rotation0, 5));
    renderer.renderFrame(kovra::webrtc::VideoFrame(nullptr, kovra::webrtc::VideoRotation::rotation0, 6));
    // A black I420 picture goes through a pooled BGRA copy.
    renderer.renderFrame(kovra::webrtc::VideoFrame(
        kovra::webrtc::PlanarBuffer::create(32, 16), kovra::webrtc::VideoRotation::rotation0, 7));
    ASSERT_TRUE(spinUntil([&] { return renderer.counters().enqueued == 1; }));
    const QImage& shown = renderer.displayedImage();
    ASSERT_EQ(shown.size(), QSize(32, 16));
    EXPECT_LT(QColor(shown.pixel(5, 5)).value(), 20);
    std::lock_guard lock(probe.mutex);
    EXPECT_EQ(probe.arrived, (std::vector<std::int64_t> { 5, 7 })) << "an absent buffer is no arrival";
    EXPECT_EQ(probe.enqueued, (std::vector<std::int64_t> { 7 }));
}

TEST(SampleBufferVideoRenderer, TransformTurnsThenMirrors)
{
    struct Case {
        kovra::webrtc::VideoRotation rotation;
        bool mirrored;
        QPointF from, to;
    };
    const Case cases[] = {
        { kovra::webrtc::VideoRotation::rotation0, false, { 1, 0 }, { 1, 0 } },
        { kovra::webrtc::VideoRotation::rotation90, false, { 1, 0 }, { 0, 1 } },
        { kovra::webrtc::VideoRotation::rotation180, false, { 1, 0 }, { -1, 0 } },
        { kovra::webrtc::VideoRotation::rotation270, false, { 1, 0 }, { 0, -1 } },
        { kovra::webrtc::VideoRotation::rotation0, true, { 1, 0 }, { -1, 0 } },
        // Turned first (0,1) -> (-1,0), then flipped -> (1,0).
        { kovra::webrtc::VideoRotation::rotation90, true, { 0, 1 }, { 1, 0 } },
    };
    for (const auto& c : cases) {
        SampleBufferVideoRenderer renderer;
        renderer.setIsMirrored(c.mirrored);
        renderer.renderFrame(rtcFrame(quadrants(16, 16), 1, c.rotation));
        const QPointF p = renderer.layerTransform().map(c.from);
        EXPECT_NEAR(p.x(), c.to.x(), 1e-9) << int(c.rotation) << " mirrored " << c.mirrored;
        EXPECT_NEAR(p.y(), c.to.y(), 1e-9) << int(c.rotation) << " mirrored " << c.mirrored;
    }
}
