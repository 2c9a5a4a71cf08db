// With the encoder latency probe switched on for this whole process, every frame that enters the
// capturer's per-frame step leaves a capture mark keyed by its pixel buffer; a frame dropped for its
// size never gets there.
#include "parlane/codec/kovra_encoder_probe.h"
#include "parlane/track/buffer_capturer.h"
#include "track_test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace parlane;
using parlane::test::bgra;

namespace {
// The probe reads its switch once per process, so it is set before any test runs.
const bool probeSwitchedOn = [] {
    ::setenv("KOVRA_ENC_PROBE", "1", 1);
    return true;
}();
} // namespace

TEST(CaptureProbeTest, FramesEnteringTheStepAreMarkedWithTheirTimestamp)
{
    ASSERT_TRUE(probeSwitchedOn);
    ASSERT_TRUE(KovraEncoderProbe::isEnabled());
    auto source = std::make_shared<kovra::webrtc::VideoSource>();
    auto capturer = std::make_shared<BufferCapturer>(source, BufferCaptureOptions(Dimensions(64, 64), 15));

    const auto tooSmall = bgra(15, 64);
    capturer->capture(tooSmall, 11, VideoRotation::_0);
    EXPECT_FALSE(KovraEncoderProbe::takeMark(tooSmall.get()));

    const auto picture = bgra(64, 64);
    capturer->capture(picture, 22, VideoRotation::_0);
    const auto mark = KovraEncoderProbe::takeMark(picture.get());
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->captureStampNs, 22);
}
