// The encoders hand back each frame before the next one goes in when the session allows one
// frame of delay, and completing a session emits every frame the codec library still holds.

#include "codec_test_support.h"
#include "parlane/codec/kovra_hevc_encoder.h"
#include "platform/video_compression.h"

#include <gtest/gtest.h>

using namespace parlane;
using namespace parlane::test;
using namespace kovra::platform;

namespace {

struct Outputs {
    std::mutex mutex;
    std::condition_variable arrived;
    int samples = 0;
    int dropped = 0;
    CompressionOutputHandler handler()
    {
        return [this](int32_t status, uint32_t flags, const EncodedSample* sample) {
            {
                std::lock_guard guard(mutex);
                if (status == 0 && sample && !(flags & EncodeInfoFlags::frameDropped))
                    ++samples;
                else
                    ++dropped;
            }
            arrived.notify_all();
        };
    }
    bool waitFor(int count)
    {
        std::unique_lock guard(mutex);
        return arrived.wait_for(guard, std::chrono::seconds(10), [&] { return samples + dropped >= count; });
    }
};

} // namespace

TEST(FrameDelayTest, OneFrameOfDelayGivesOneOutputPerFrame)
{
    struct Case {
        VideoCodecType codec;
        const char* profile;
    };
    const Case cases[] = {
        { VideoCodecType::Hevc, ProfileLevel::hevcMain },
        { VideoCodecType::Hevc, ProfileLevel::hevcMain44410 },
        { VideoCodecType::H264, ProfileLevel::h264High },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profile);
        CompressionSpec setup;
        setup.codec = c.codec;
        setup.width = 320;
        setup.height = 180;
        setup.queueing = CompressionSpec::Queueing::everyFrame;
        auto session = VideoCompressionSession::create(setup);
        ASSERT_TRUE(session);
        ASSERT_EQ(session->setProperty(CompressionProperty::profileLevel, std::string(c.profile)), 0);
        ASSERT_EQ(session->setProperty(CompressionProperty::allowFrameReordering, false), 0);
        ASSERT_EQ(session->setProperty(CompressionProperty::maxFrameDelayCount, int64_t(1)), 0);
        ASSERT_EQ(session->setProperty(CompressionProperty::averageBitRate, int64_t(2000000)), 0);
        Outputs outputs;
        for (int i = 0; i < 6; ++i) {
            ASSERT_EQ(session->encodeFrame(picture(320, 180, i), i * 16667, {}, outputs.handler()), 0);
            // Nothing else goes in until this frame has come out.
            ASSERT_TRUE(outputs.waitFor(i + 1)) << "frame " << i << " held by the encoder";
            std::lock_guard guard(outputs.mutex);
            EXPECT_EQ(outputs.samples, i + 1);
        }
        session->invalidate();
    }
}

TEST(FrameDelayTest, CompletingFramesEmitsWhatTheLibraryHolds)
{
    // Without a delay limit libx265 keeps frames in its frame threads; completing the session
    // must bring them all out as samples, none dropped.
    CompressionSpec setup;
    setup.codec = VideoCodecType::Hevc;
    setup.width = 320;
    setup.height = 180;
    setup.queueing = CompressionSpec::Queueing::everyFrame;
    auto session = VideoCompressionSession::create(setup);
    ASSERT_TRUE(session);
    Outputs outputs;
    for (int i = 0; i < 6; ++i)
        ASSERT_EQ(session->encodeFrame(picture(320, 180, i), i * 16667, {}, outputs.handler()), 0);
    ASSERT_TRUE(session->completeFrames(10000));
    ASSERT_TRUE(outputs.waitFor(6));
    EXPECT_EQ(outputs.samples, 6);
    EXPECT_EQ(outputs.dropped, 0);
    session->invalidate();
}

TEST(FrameDelayTest, OwnEncoderDeliversEachFrameBeforeTheNext)
{
    // The encoder asks its session for one frame of delay by default.
    PolicyScope policy(true, true);
    EnvScope delay("KOVRA_MAX_FRAME_DELAY", nullptr);
    LogCapture log;
    Sink sink;
    KovraHEVCEncoder encoder;
    encoder.setCallback(sink.callback());
    ASSERT_EQ(encoder.startEncode(settingsFor(256, 144), 1), 0);
    EXPECT_TRUE(log.has("MaxFrameDelayCount=1 applied at 256x144"));
    for (int i = 0; i < 5; ++i) {
        ASSERT_EQ(encoder.encode(frameOf(picture(256, 144, i), i), {}), 0);
        ASSERT_TRUE(sink.waitFor(size_t(i + 1), std::chrono::seconds(10))) << "frame " << i << "\n"
                                                                           << log.all();
    }
    encoder.releaseEncoder();
    std::lock_guard guard(sink.mutex);
    ASSERT_EQ(sink.images.size(), 5u);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(sink.images[i].timeStamp, KovraHEVCEncoder::rtpTimeStamp(int64_t(i) * 16666667));
}
