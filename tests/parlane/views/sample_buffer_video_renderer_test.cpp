// The painted renderer: a stalled main thread makes it drop frames (newest win) instead of
// queueing them, the probe sees every arrival but only frames handed to the screen, pictures in
// other formats are converted (YUV ones only when painted), unusable buffers are dropped, and the
// transform turns and mirrors.
#include "parlane/codec/bgra_conversion.h"
#include "parlane/codec/lazy_bgra_frame.h"
#include "parlane/views/sample_buffer_video_renderer.h"
#include "view_test_support.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

using namespace parlane;
using kovra::platform::PixelBuffer;
using kovra::platform::PixelBufferPool;
using kovra::platform::PixelFormat;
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

// Decoded YUV pictures reach the screen as they came: only the one a paint takes is turned into
// BGRA, once, with the colours of the reference conversion; a picture replaced before a paint and
// the lazy BGRA copy a decoder offers are never converted (not by the track's adapter either).
TEST(SampleBufferVideoRenderer, ConvertsOnlyThePaintedYuvPictureOnce)
{
    struct Case {
        PixelFormat format;
        bool lazy; // handed on as the decoder does for formats other than 8-bit 4:2:0
    };
    const Case cases[] = {
        { PixelFormat::I420Video, false },
        { PixelFormat::I444Video, true },
        { PixelFormat::I420P10Video, true },
        { PixelFormat::I444P10Video, true },
    };
    constexpr int width = 33, height = 17;
    for (const auto& c : cases) {
        SCOPED_TRACE(kovra::platform::fourCCString(uint32_t(c.format)));
        auto lazyPool = PixelBufferPool::create(width, height, PixelFormat::Bgra, 0, 3);
        std::vector<PixelBuffer::Ptr> pictures;
        for (int n = 0; n < 6; ++n) {
            auto yuv = PixelBuffer::create(width, height, c.format);
            const auto& info = yuv->info();
            const int unit = 1 << (info.bitDepth - 8);
            for (int p = 0; p < yuv->planeCount(); ++p)
                for (int y = 0; y < (p == 0 ? height : (height + info.chromaShiftY) >> info.chromaShiftY);
                     ++y)
                    for (int x = 0; x < (p == 0 ? width : (width + info.chromaShiftX) >> info.chromaShiftX);
                         ++x) {
                        const int v = (p == 0 ? 40 + 30 * n + (x + y) % 7 : 90 + 20 * p + x % 5) * unit;
                        uint8_t* row = yuv->planeData(p) + size_t(y) * yuv->planeStride(p);
                        if (info.bytesPerSample == 1)
                            row[x] = uint8_t(v);
                        else
                            reinterpret_cast<uint16_t*>(row)[x] = uint16_t(v);
                    }
            pictures.push_back(yuv);
        }
        SampleBufferVideoRenderer renderer;
        renderer.resize(width, height);
        auto sink = renderer.frameSink();
        std::thread([&] {
            for (size_t n = 0; n < pictures.size(); ++n) {
                std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> buffer;
                if (c.lazy)
                    buffer = std::make_shared<LazyBgraFrame>(pictures[n], lazyPool);
                else
                    buffer = kovra::webrtc::PlanarBuffer::wrap(pictures[n]);
                const kovra::webrtc::VideoFrame frame(
                    buffer, kovra::webrtc::VideoRotation::rotation0, int64_t(n + 1));
                // The track's adapter for client renderers (a video view's) sees each frame first.
                EXPECT_TRUE(toParlaneType(frame));
                sink->renderFrame(frame);
            }
        }).join();
        ASSERT_TRUE(spinUntil([&] { return renderer.counters().enqueued == 2; }));
        EXPECT_EQ(renderer.counters().converted, 0u) << "nothing painted yet";
        (void)renderer.grab();
        const QImage shown = renderer.displayedImage();
        EXPECT_EQ(renderer.counters().converted, 1u) << "the painted picture, once";
        EXPECT_EQ(lazyPool->buffersInUse(), 0) << "the decoder's lazy copy stays unmade";
        auto expected = PixelBuffer::create(width, height, PixelFormat::Bgra);
        ASSERT_TRUE(convertToBgra(*pictures.back(), *expected));
        ASSERT_EQ(shown.size(), QSize(width, height));
        int differing = 0;
        for (int y = 0; y < height; ++y)
            differing += std::memcmp(shown.constScanLine(y),
                             expected->planeData(0) + size_t(y) * expected->planeStride(0), size_t(width) * 4)
                != 0;
        EXPECT_EQ(differing, 0) << "rows differing from the newest picture's reference conversion";
    }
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
