// The encoders hand back each frame before the next one goes in when the session allows one
// frame of delay, and completing a session emits every frame the codec library still holds. The
// own encoder's session switches (frame delay, real-time mode, expected frame rate) are read at
// each start.

#include "codec_test_support.h"
#include "parlane/codec/kovra_hevc_encoder.h"
#include "platform/defaults.h"
#include "platform/video_compression.h"
#include "support/temp_home.h"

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

TEST(FrameDelayTest, SessionSwitchesOfTheOwnEncoderAreReadAtEachStart)
{
    struct Case {
        const char* realTimeEnv; // nullptr: unset
        std::optional<bool> realTimeDefault; // the "kovraVTRealTime" setting, absent when unset
        const char* delayEnv;
        uint32_t maxFramerate;
        bool realTime;
        std::optional<int64_t> delay; // absent: the property is left unset (unlimited)
        int64_t expectedFramerate;
        const char* line;
    };
    const Case cases[] = {
        { nullptr, std::nullopt, nullptr, 30, false, 1, 30, "RealTime=false applied at 256x144" },
        { nullptr, true, nullptr, 30, true, 1, 30,
            "RealTime=true applied at 256x144 (kill switch kovraVTRealTime/KOVRA_VT_REALTIME is on)" },
        // The variable, when present, wins over the setting.
        { "0", true, nullptr, 30, false, 1, 30, "RealTime=false applied" },
        { "1", false, "3", 30, true, 3, 30, "MaxFrameDelayCount=3 applied at 256x144" },
        { nullptr, std::nullopt, "-3", 30, false, std::nullopt, 30,
            "MaxFrameDelayCount left unlimited (KOVRA_MAX_FRAME_DELAY=0)" },
        { nullptr, std::nullopt, "two", 30, false, 1, 30, "MaxFrameDelayCount=1 applied" },
        // No frame rate in the settings: one frame per second is expected.
        { nullptr, std::nullopt, nullptr, 0, false, 1, 1, "fps=1 rc=0" },
    };
    PolicyScope policy(true, false);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        kovra::test::TempHome home;
        if (c.realTimeDefault) {
            ASSERT_TRUE(Defaults::standard().setBool("kovraVTRealTime", *c.realTimeDefault));
        }
        EnvScope realTime("KOVRA_VT_REALTIME", c.realTimeEnv);
        EnvScope delay("KOVRA_MAX_FRAME_DELAY", c.delayEnv);
        LogCapture log;
        KovraHEVCEncoder encoder;
        auto settings = settingsFor(256, 144);
        settings.maxFramerate = c.maxFramerate;
        ASSERT_EQ(encoder.startEncode(settings, 1), 0);
        EXPECT_TRUE(log.has(c.line)) << log.all();
        const auto rt = encoder.sessionProperty(CompressionProperty::realTime);
        ASSERT_TRUE(rt && std::holds_alternative<bool>(*rt));
        EXPECT_EQ(std::get<bool>(*rt), c.realTime);
        const auto frameDelay = encoder.sessionProperty(CompressionProperty::maxFrameDelayCount);
        EXPECT_EQ(frameDelay.has_value(), c.delay.has_value());
        if (frameDelay && c.delay) {
            EXPECT_EQ(std::get<int64_t>(*frameDelay), *c.delay);
        }
        const auto fps = encoder.sessionProperty(CompressionProperty::expectedFrameRate);
        ASSERT_TRUE(fps && std::holds_alternative<int64_t>(*fps));
        EXPECT_EQ(std::get<int64_t>(*fps), c.expectedFramerate);
        encoder.releaseEncoder();
    }
}
