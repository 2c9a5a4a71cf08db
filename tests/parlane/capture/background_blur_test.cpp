// Background blur: the blur scale, the Gaussian blur and mask blend on small synthetic pictures, and
// the processor's frame path with the simulated segmentation.

#include "parlane/track/buffer_capturer.h"
#include "parlane/track/processors/background_blur_video_processor.h"
#include "parlane/track/processors/blur_compositing.h"
#include "platform/sim/sim_person_segmentation.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <cstring>
#include <mutex>

using namespace parlane;
using kovra::platform::PersonMask;
using kovra::platform::PixelBuffer;
using kovra::platform::PixelFormat;
using kovra::platform::SegmentationQuality;
using kovra::platform::SimPersonSegmentation;

namespace {

// Black and white columns two pixels wide: the blur turns them grey, the blend keeps them where sharp.
PixelBuffer::Ptr stripes(int w, int h)
{
    auto p = PixelBuffer::create(w, h, PixelFormat::Bgra);
    for (int y = 0; y < h; ++y) {
        uint8_t* row = p->planeData(0) + size_t(y) * size_t(p->planeStride(0));
        for (int x = 0; x < w; ++x) {
            const uint8_t v = (x / 2) % 2 ? 255 : 0;
            row[x * 4 + 0] = v;
            row[x * 4 + 1] = v;
            row[x * 4 + 2] = v;
            row[x * 4 + 3] = 255;
        }
    }
    return p;
}

uint8_t blueAt(const PixelBuffer& p, int x, int y)
{
    return p.planeData(0)[size_t(y) * size_t(p.planeStride(0)) + size_t(x) * 4];
}

VideoFrame frameOf(PixelBuffer::Ptr p, int64_t ts = 1000)
{
    const Dimensions size(p->width(), p->height());
    return VideoFrame(size, VideoRotation::_90, ts, std::make_shared<const CVPixelVideoBuffer>(std::move(p)));
}

PixelBuffer::Ptr pixelsOf(const VideoFrame& f)
{
    return f.toCVPixelBuffer();
}

} // namespace

TEST(BlurCompositing, BlurScaleKeepsTheShortSideAt540)
{
    struct Case {
        double w, h, scale;
    };
    const Case cases[] = { { 1920, 1080, 0.5 }, { 1280, 720, 0.75 }, { 1080, 1920, 0.5 }, { 960, 540, 1.0 },
        { 640, 360, 1.0 }, { 3840, 2160, 0.25 } };
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(blurScale(c.w, c.h), c.scale) << c.w << "x" << c.h;
}

TEST(BlurCompositing, GaussianBlurSmoothsStripesAndKeepsFlatAreas)
{
    auto p = stripes(40, 20);
    gaussianBlurBgra(*p, 3.0);
    for (int x = 10; x < 30; ++x)
        EXPECT_NEAR(blueAt(*p, x, 10), 128, 12) << x;
    EXPECT_EQ(p->planeData(0)[3], 255); // alpha stays opaque

    auto flat = PixelBuffer::create(16, 16, PixelFormat::Bgra);
    std::memset(flat->planeData(0), 77, size_t(flat->planeStride(0)) * 16);
    gaussianBlurBgra(*flat, 3.0);
    EXPECT_EQ(blueAt(*flat, 0, 0), 77); // clamped edges add no dark border
    EXPECT_EQ(blueAt(*flat, 15, 15), 77);
}

TEST(BlurCompositing, BlendTakesThePersonFromTheSharpPicture)
{
    auto sharp = PixelBuffer::create(4, 1, PixelFormat::Bgra);
    auto back = PixelBuffer::create(4, 1, PixelFormat::Bgra);
    auto out = PixelBuffer::create(4, 1, PixelFormat::Bgra);
    std::memset(sharp->planeData(0), 200, 16);
    std::memset(back->planeData(0), 100, 16);
    const PersonMask mask { 4, 1, { 255, 0, 128, 255 } };
    ASSERT_TRUE(blendWithMask(*sharp, *back, mask, *out));
    EXPECT_EQ(blueAt(*out, 0, 0), 200);
    EXPECT_EQ(blueAt(*out, 1, 0), 100);
    EXPECT_EQ(blueAt(*out, 2, 0), 150);

    const PersonMask wrongSize { 3, 1, { 0, 0, 0 } };
    EXPECT_FALSE(blendWithMask(*sharp, *back, wrongSize, *out));

    const PersonMask half { 2, 1, { 255, 0 } };
    const auto scaled = scaleMask(half, 8, 2);
    EXPECT_EQ(scaled.width, 8);
    EXPECT_EQ(scaled.at(0, 0), 255);
    EXPECT_EQ(scaled.at(7, 1), 0);
}

class BlurProcessorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_ = std::make_shared<SimPersonSegmentation>();
        // The person fills the left half.
        sim_->setShape([](double u, double) { return uint8_t(u < 0.5 ? 255 : 0); });
    }
    std::shared_ptr<SimPersonSegmentation> sim_;
};

TEST_F(BlurProcessorTest, FirstFramePassesThroughThenPersonStaysSharpAndBackgroundBlurs)
{
    BackgroundBlurVideoProcessor processor(false, false, sim_);
    EXPECT_EQ(processor.segmentationQuality(), SegmentationQuality::fast);

    const auto input = stripes(64, 32);
    const VideoFrame first = frameOf(input);
    const auto out1 = processor.process(first);
    ASSERT_TRUE(out1);
    EXPECT_EQ(out1->buffer(), first.buffer()); // no mask yet: the very same frame
    processor.waitUntilIdle();

    const auto out2 = processor.process(frameOf(input, 2000));
    ASSERT_TRUE(out2);
    EXPECT_NE(out2->buffer(), first.buffer());
    EXPECT_EQ(out2->dimensions(), Dimensions(64, 32));
    EXPECT_EQ(out2->rotation(), VideoRotation::_90);
    EXPECT_EQ(out2->timeStampNs(), 2000);
    const auto pixels = pixelsOf(*out2);
    ASSERT_TRUE(pixels);
    for (int x = 0; x < 28; ++x)
        EXPECT_EQ(blueAt(*pixels, x, 16), blueAt(*input, x, 16)) << x; // person: untouched
    for (int x = 40; x < 54; ++x) // away from the clamped right edge
        EXPECT_NEAR(blueAt(*pixels, x, 16), 128, 12) << x; // background: stripes blurred away
    EXPECT_EQ(processor.frameCount(), 2);
}

TEST_F(BlurProcessorTest, HighQualityAsksForBalancedSegmentation)
{
    BackgroundBlurVideoProcessor processor(true, true, sim_);
    EXPECT_EQ(processor.segmentationQuality(), SegmentationQuality::balanced);
    processor.process(frameOf(stripes(32, 32)));
    processor.waitUntilIdle();
    ASSERT_FALSE(sim_->requestedQualities().empty());
    EXPECT_EQ(sim_->requestedQualities().front(), SegmentationQuality::balanced);
}

TEST_F(BlurProcessorTest, OutputBufferIsReusedOnlyWhenNobodyHoldsIt)
{
    BackgroundBlurVideoProcessor processor(false, false, sim_);
    const auto input = stripes(32, 32);
    processor.process(frameOf(input));
    processor.waitUntilIdle();

    const uint8_t* firstMemory = nullptr;
    {
        auto out = processor.process(frameOf(input));
        firstMemory = pixelsOf(*out)->planeData(0);
    }
    // Released downstream: the same memory serves the next frame.
    auto again = processor.process(frameOf(input));
    EXPECT_EQ(pixelsOf(*again)->planeData(0), firstMemory);
    // Still held: the next frame gets other memory, so the held one is never overwritten.
    auto held = processor.process(frameOf(input));
    EXPECT_NE(pixelsOf(*held)->planeData(0), pixelsOf(*again)->planeData(0));

    // A new size gets a new buffer of that size, blended with the old mask stretched.
    auto bigger = processor.process(frameOf(stripes(48, 24)));
    ASSERT_TRUE(bigger);
    EXPECT_EQ(pixelsOf(*bigger)->width(), 48);
}

TEST_F(BlurProcessorTest, FailedSegmentationKeepsFramesUnchangedAndNv12InputIsConverted)
{
    sim_->setFailing(true);
    BackgroundBlurVideoProcessor processor(false, false, sim_);
    auto nv12 = PixelBuffer::create(32, 16, PixelFormat::Nv12Video);
    nv12->fillBlack();
    const VideoFrame f = frameOf(nv12);
    processor.process(f);
    processor.waitUntilIdle();
    const auto out = processor.process(f);
    EXPECT_EQ(out->buffer(), f.buffer());

    sim_->setFailing(false);
    processor.process(f);
    processor.waitUntilIdle();
    const auto blurred = processor.process(f);
    ASSERT_NE(blurred->buffer(), f.buffer());
    EXPECT_EQ(pixelsOf(*blurred)->format(), PixelFormat::Bgra);

    // A frame without pixels comes back as it is.
    const VideoFrame empty(Dimensions(32, 16), VideoRotation::_0, 5, nullptr);
    EXPECT_EQ(processor.process(empty)->buffer(), nullptr);
}

// Set on a capturer, the processor's blurred frames are what reaches the video source.
TEST_F(BlurProcessorTest, OnACapturerTheVideoSourceGetsTheBlurredFrames)
{
    struct Sink : kovra::webrtc::VideoRenderer {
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
        std::mutex mutex;
        std::vector<kovra::webrtc::VideoFrame> frames;
    } sink;
    auto source = std::make_shared<kovra::webrtc::VideoSource>(false);
    source->broadcaster().addRenderer(&sink);
    auto processor = std::make_shared<BackgroundBlurVideoProcessor>(false, false, sim_);
    auto capturer = std::make_shared<BufferCapturer>(source, BufferCaptureOptions(Dimensions(64, 32), 30));
    capturer->setProcessor(processor);

    const auto input = stripes(64, 32);
    capturer->capture(input, 1, VideoRotation::_0);
    ASSERT_TRUE(test::pumpUntil([&] { return sink.count() >= 1; }));
    processor->waitUntilIdle();
    // The queue path drops a frame that comes while one is processed: offer until one is blurred.
    bool blurred = false;
    for (int attempt = 0; attempt < 50 && !blurred; ++attempt) {
        const size_t before = sink.count();
        capturer->capture(input, 2 + attempt, VideoRotation::_0);
        if (!test::pumpUntil([&] { return sink.count() > before; }, std::chrono::milliseconds(500)))
            continue;
        std::lock_guard lock(sink.mutex);
        blurred = sink.frames.back().buffer()->pixelBuffer() != input;
    }
    EXPECT_TRUE(blurred);
    source->broadcaster().removeRenderer(&sink);
}
