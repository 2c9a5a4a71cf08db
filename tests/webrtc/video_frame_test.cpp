// Frame formats of scaled-down layers.
#include "webrtc/video_frame.h"

#include <gtest/gtest.h>

namespace kovra::webrtc {
namespace {

using platform::PixelFormat;

// A layer scaled from a 4:4:4 or 10-bit picture stays 4:4:4 or 10-bit, in a format a frame can carry.
TEST(ScaledLayers, KeepTheSourceChromaSamplingAndDepth)
{
    struct Case {
        PixelFormat source, scaled;
    };
    const Case cases[] = {
        { PixelFormat::I420Video, PixelFormat::I420Video },
        { PixelFormat::I420Full, PixelFormat::I420Full },
        { PixelFormat::Nv12Video, PixelFormat::Nv12Video },
        { PixelFormat::Bgra, PixelFormat::Bgra },
        { PixelFormat::I444Video, PixelFormat::I444Video },
        { PixelFormat::I444P10Video, PixelFormat::I444P10Video },
        { PixelFormat::I420P10Video, PixelFormat::I420P10Video },
        { PixelFormat::Nv24Video, PixelFormat::I444Video },
        { PixelFormat::Nv24Full, PixelFormat::I444Video },
        { PixelFormat::P410Video, PixelFormat::I444P10Video },
        { PixelFormat::P010Video, PixelFormat::I420P10Video },
    };
    platform::PixelTransfer scaler;
    for (const auto& c : cases) {
        const auto name = platform::pixelFormatInfo(c.source)->name;
        EXPECT_EQ(scaledFormat(c.source), c.scaled) << name;
        auto source = platform::PixelBuffer::create(64, 36, c.source);
        ASSERT_TRUE(source) << name;
        auto scaled = scaler.convert(*source, scaledFormat(c.source), 32, 18);
        ASSERT_TRUE(scaled) << name;
        auto frame = PlanarBuffer::wrap(scaled);
        ASSERT_TRUE(frame) << name;
        EXPECT_EQ(frame->width(), 32) << name;
        const auto info = platform::pixelFormatInfo(scaled->format());
        const auto sourceInfo = platform::pixelFormatInfo(c.source);
        EXPECT_EQ(info->chromaShiftX, sourceInfo->chromaShiftX) << name;
        EXPECT_EQ(info->bitDepth, sourceInfo->bitDepth) << name;
    }
}

} // namespace
} // namespace kovra::webrtc
