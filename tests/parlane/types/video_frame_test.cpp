#include "parlane/types/video_frame.h"

#include <gtest/gtest.h>

using namespace parlane;
namespace rtc = kovra::webrtc;

namespace {

// A frame buffer that lives in no pixel buffer.
class ForeignBuffer : public rtc::VideoFrameBuffer {
public:
    int width() const override { return 4; }
    int height() const override { return 4; }
    rtc::VideoPixelFormat pixelFormat() const override { return rtc::VideoPixelFormat::bgra; }
    const uint8_t* planeData(int) const override { return nullptr; }
    int planeStride(int) const override { return 0; }
};

class OtherBuffer : public VideoBuffer { };

} // namespace

TEST(VideoFrameTest, RotationRawValues)
{
    for (int bad : { 45, -90, 360, 1 }) {
        EXPECT_EQ(videoRotationFromRaw(bad), std::nullopt) << bad;
    }
    EXPECT_EQ(videoRotationFromRaw(270), VideoRotation::_270);
}

TEST(VideoFrameTest, I420FramesShareTheirBufferBothWays)
{
    const auto planar = rtc::PlanarBuffer::create(64, 48);
    const rtc::VideoFrame rtcFrame(planar, rtc::VideoRotation::rotation90, 1000);
    const auto frame = toParlaneType(rtcFrame);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->rotation(), VideoRotation::_90);
    EXPECT_EQ(frame->timeStampNs(), 1000);
    EXPECT_EQ(frame->dimensions(), Dimensions(64, 48));
    const auto* i420 = dynamic_cast<const I420VideoBuffer*>(frame->buffer().get());
    ASSERT_TRUE(i420);
    EXPECT_EQ(i420->chromaWidth(), 32);
    EXPECT_EQ(i420->chromaHeight(), 24);
    EXPECT_EQ(i420->dataY(), planar->planeData(0));
    EXPECT_EQ(i420->strideU(), planar->planeStride(1));

    const auto back = frame->toRTCType();
    ASSERT_TRUE(back);
    EXPECT_EQ(back->buffer(), planar);
    EXPECT_EQ(back->rotation(), rtc::VideoRotation::rotation90);
    EXPECT_EQ(back->timeStampNs(), 1000);

    const auto converted = frame->toCVPixelBuffer();
    ASSERT_TRUE(converted);
    EXPECT_EQ(converted->width(), 64);
    EXPECT_EQ(converted->height(), 48);
    EXPECT_NE(converted, planar->pixelBuffer()); // converted into a new picture
}

TEST(VideoFrameTest, PixelBufferFramesKeepTheirPixelBuffer)
{
    const auto bgra = rtc::PlanarBuffer::create(32, 16, rtc::VideoPixelFormat::bgra);
    const auto frame = toParlaneType(rtc::VideoFrame(bgra, rtc::VideoRotation::rotation180, 7));
    ASSERT_TRUE(frame);
    ASSERT_TRUE(dynamic_cast<const CVPixelVideoBuffer*>(frame->buffer().get()));
    EXPECT_EQ(frame->toCVPixelBuffer(), bgra->pixelBuffer());
    EXPECT_EQ(frame->toRTCType()->buffer(), bgra);

    const CVPixelVideoBuffer wrapped(bgra->pixelBuffer());
    EXPECT_EQ(wrapped.pixelBuffer(), bgra->pixelBuffer());
    EXPECT_THROW(CVPixelVideoBuffer(kovra::platform::PixelBuffer::Ptr()), std::invalid_argument);
}

TEST(VideoFrameTest, UnknownBuffersGiveNothing)
{
    EXPECT_FALSE(
        toParlaneType(rtc::VideoFrame(std::make_shared<ForeignBuffer>(), rtc::VideoRotation::rotation0, 0)));
    EXPECT_FALSE(toParlaneType(rtc::VideoFrame(nullptr, rtc::VideoRotation::rotation0, 0)));
    const VideoFrame other(Dimensions(4, 4), VideoRotation::_0, 0, std::make_shared<OtherBuffer>());
    EXPECT_FALSE(other.toCVPixelBuffer());
    EXPECT_FALSE(other.toRTCType());
}
