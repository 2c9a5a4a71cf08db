// Stamps survive the way to the viewer: written into a BGRA capture, read back from the pictures a
// decoder hands out (other formats, scaled down), refused when unreadable; and the percentiles the
// figures print.
#include "frame_stamp.h"
#include "glass_figures.h"
#include "rate_meter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

using namespace kovra::glass;
using kovra::platform::PixelBuffer;
using kovra::platform::PixelFormat;
using kovra::platform::PixelTransfer;

namespace {

constexpr int kW = 640;
constexpr int kH = 360;

// A mid-grey capture with `n` stamped into it.
PixelBuffer::Ptr stampedCapture(uint16_t n)
{
    auto picture = PixelBuffer::create(kW, kH, PixelFormat::Bgra);
    std::memset(picture->planeData(0), 0x80, size_t(picture->planeStride(0)) * kH);
    EXPECT_TRUE(writeStamp(*picture, n));
    return picture;
}

} // namespace

TEST(FrameStampTest, ReadsBackThroughFormatsAndScales)
{
    struct Case {
        PixelFormat format;
        int width;
        int height;
    };
    const Case cases[] = {
        { PixelFormat::Bgra, kW, kH },
        { PixelFormat::I420Video, kW, kH },
        { PixelFormat::Nv12Full, kW / 2, kH / 2 },
        { PixelFormat::I420Video, kW / 4, kH / 4 },
        { PixelFormat::Nv24Video, kW, kH },
        { PixelFormat::I444Video, kW * 3 / 4, kH * 3 / 4 },
        { PixelFormat::P010Video, kW, kH },
        { PixelFormat::I420P10Video, kW / 2, kH / 2 },
        { PixelFormat::Bgra, kW * 2, kH * 2 },
    };
    PixelTransfer transfer;
    for (const uint16_t n : { uint16_t(1), uint16_t(0xA5C3), uint16_t(0xFFFF) }) {
        const auto capture = stampedCapture(n);
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << kovra::platform::fourCCString(uint32_t(c.format)) << " "
                                              << c.width << "x" << c.height << " n=" << n);
            const auto picture = transfer.convert(*capture, c.format, c.width, c.height);
            ASSERT_TRUE(picture);
            EXPECT_EQ(readStamp(*picture, kW, kH), std::optional<uint16_t>(n));
        }
    }
}

TEST(FrameStampTest, RefusesWhatItCannotRead)
{
    // Too small to hold a stamp.
    auto narrow = PixelBuffer::create(200, 100, PixelFormat::Bgra);
    EXPECT_FALSE(writeStamp(*narrow, 7));
    auto yuv = PixelBuffer::create(kW, kH, PixelFormat::I420Video);
    EXPECT_FALSE(writeStamp(*yuv, 7)) << "only BGRA captures are stamped";

    const auto capture = stampedCapture(0x1234);
    // Scaled so far down that a block is under two pixels.
    PixelTransfer transfer;
    const auto tiny = transfer.convert(*capture, PixelFormat::Bgra, kW / 16, kH / 16);
    ASSERT_TRUE(tiny);
    EXPECT_EQ(readStamp(*tiny, kW, kH), std::nullopt);
    // A grey corner (no stamp, or a smeared one) is not read as a number.
    auto grey = PixelBuffer::create(kW, kH, PixelFormat::Bgra);
    std::memset(grey->planeData(0), 0x80, size_t(grey->planeStride(0)) * kH);
    EXPECT_EQ(readStamp(*grey, kW, kH), std::nullopt);
    // A source too small to have carried a stamp.
    EXPECT_EQ(readStamp(*capture, 100, 10), std::nullopt);
    EXPECT_EQ(readStampLuma(nullptr, 0, kW, kH, kW, kH), std::nullopt);
}

TEST(GlassFiguresTest, OnlyStampsTheHostPaintedMakeARate)
{
    // Stamp changes read, but none of them one the host painted: a failed reading, not "4.2 fps".
    const std::string failed = stampedPictureLines("frame rate", "viewer window", 42, {}, 10.0, 30);
    EXPECT_NE(failed.find("NOT READ"), std::string::npos) << failed;
    EXPECT_EQ(failed.find("fps"), std::string::npos) << failed;
    EXPECT_EQ(std::count(failed.begin(), failed.end(), '\n'), 1);
    // Matched stamps are the pictures; misreadings are counted apart.
    const std::vector<double> latencies(280, 25.0);
    const std::string read = stampedPictureLines("web seat", "web seat", 300, latencies, 10.0, 30);
    EXPECT_NE(
        read.find("web seat          28.0 fps in the web seat (280 pictures the host painted in 10.0 s; 20 "
                  "other readings left out; host draws 30)"),
        std::string::npos)
        << read;
    EXPECT_NE(
        read.find(
            "web seat g2g      p50 25.0 ms, p95 25.0 ms (host screen painted -> web seat, 280 pictures)"),
        std::string::npos)
        << read;
    EXPECT_NE(stampedPictureLines("frame rate", "viewer window", 1, { 30 }, 1, 30)
                  .find("glass to glass    p50 30.0"),
        std::string::npos);
}

TEST(GlassFiguresTest, PercentilesByNearestRankAndFrameRate)
{
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i)
        hundred.push_back(i);
    struct Case {
        std::vector<double> values;
        double p;
        double expected;
    };
    const Case cases[] = {
        { {}, 0.5, 0 },
        { { 7 }, 0.99, 7 },
        { { 3, 1, 2 }, 0.5, 2 },
        { { 3, 1, 2, 4 }, 0.5, 2 },
        { hundred, 0.5, 50 },
        { hundred, 0.95, 95 },
        { hundred, 0.99, 99 },
        { hundred, 1.0, 100 },
        { hundred, 0.0, 1 },
        { hundred, 2.0, 100 },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c.values.size() << " values, p=" << c.p);
        EXPECT_EQ(percentile(c.values, c.p), c.expected);
    }
    // Frames over the measured time.
    GlassFigures f;
    EXPECT_EQ(f.fps(), 0);
    f.framesDecoded = 45;
    f.seconds = 1.5;
    EXPECT_DOUBLE_EQ(f.fps(), 30.0);
}

TEST(RateMeterTest, RatesAndTimeToReachThem)
{
    constexpr int64_t s = 1'000'000'000;
    std::vector<RatePoint> bytes;
    for (int i = 0; i < 30; ++i)
        bytes.push_back({ 10 * s + i * s / 10, i < 10 ? 25'000 : 100'000 }); // 2, then 8 Mbit/s
    EXPECT_DOUBLE_EQ(bitsPerSecond(bytes, 11 * s, 13 * s), 8'000'000);
    EXPECT_DOUBLE_EQ(bitsPerSecond(bytes, 10 * s, 11 * s), 2'000'000);
    EXPECT_EQ(bitsPerSecond(bytes, 12 * s, 12 * s), 0);
    // The second up to 1.8 s after the start holds 7.4 Mbit, the first over 90 % of 8.
    const auto reached = secondsToRate(bytes, 10 * s, 8'000'000);
    ASSERT_TRUE(reached);
    EXPECT_NEAR(*reached, 1.8, 1e-9);
    EXPECT_FALSE(secondsToRate(bytes, 10 * s, 20'000'000));

    const std::vector<RatePoint> targets { { 9 * s, 2'500'000 }, { 11 * s, 7'500'000 },
        { 12 * s, 8'000'000 } };
    EXPECT_EQ(
        secondsToTarget(targets, 10 * s, 8'000'000), std::optional<double>(1.0)); // 7.5 of 8 is over 90 %
    EXPECT_EQ(secondsToTarget(targets, 10 * s, 8'500'000), std::optional<double>(2.0));
    EXPECT_FALSE(secondsToTarget(targets, 10 * s, 10'000'000));
}

TEST(RateMeterTest, StagesOfAStampFollowItsFrameAndAccessUnit)
{
    RateMeter meter;
    meter.stampCaptured(7);
    meter.encodeStarted(1'000, 7);
    meter.stampCaptured(8);
    meter.encodeStarted(2'000, 8);
    // Stamp 8's access unit comes out first; the decoder finds each by its NAL bytes, whatever the
    // wire added around them.
    meter.encoded(2'000, 5'004, 5'000);
    meter.encoded(1'000, 3'004, 3'000);
    meter.received(3'010, 3'000);
    meter.received(4'000, 3'999); // matches nothing

    const StampStages seven = meter.takeStages(7);
    EXPECT_GT(seven.captured, 0);
    EXPECT_GE(seven.encodeIn, seven.captured);
    EXPECT_GE(seven.encodeOut, seven.encodeIn);
    EXPECT_GE(seven.decodeIn, seven.encodeOut);
    const StampStages eight = meter.takeStages(8);
    EXPECT_GT(eight.encodeOut, 0);
    EXPECT_EQ(eight.decodeIn, 0) << "its access unit never reached the decoder";

    EXPECT_EQ(meter.takeStages(7).captured, 0) << "each stamp is measured once";
    EXPECT_EQ(meter.takeStages(9).captured, 0);
    // A stamp a whole table later takes the slot: the old number no longer reads its stages.
    meter.stampCaptured(11);
    meter.stampCaptured(uint16_t(11 + 1024));
    EXPECT_EQ(meter.takeStages(11).captured, 0);
    EXPECT_GT(meter.takeStages(uint16_t(11 + 1024)).captured, 0);
}
