// Pacing of the frames going into the own HEVC encoder: the knobs, the drain rule driven through
// a manual clock, and coalescing and the in-flight limit on real sessions.

#include "codec_test_support.h"
#include "parlane/codec/kovra_encoder_pacing.h"
#include "parlane/codec/kovra_hevc_encoder.h"

#include <gtest/gtest.h>

using namespace parlane;
using namespace parlane::test;
using kovra::webrtc::VideoFrameType;

TEST(PacingSettingsTest, KnobsFromTheEnvironment)
{
    using Opt = std::optional<std::string>;
    struct Case {
        Opt maxInflight, coalesce, flushMs, drain, afterMs, gapMs;
        int wantInflight, wantCoalesce, wantFlush;
        bool wantDrain;
        double wantAfter, wantGap;
        const char* line; // the one line, or "" for none
    };
    const Case cases[] = {
        { {}, {}, {}, {}, {}, {}, 0, 0, 18, false, 2.0, 5.0, "" },
        { "2", "1", "30", "1", {}, {}, 2, 1, 30, true, 2.0, 5.0,
            "KOVRA_ENC_DRAIN on: after 2000 ms deep, gap 5000 ms" },
        { "x", "1.5", "soon", "yes", {}, {}, 0, 0, 18, false, 2.0, 5.0, "" },
        { {}, {}, {}, "1", "50", {}, 0, 0, 18, false, -1.0, 5.0,
            "KOVRA_ENC_DRAIN: timer out of bounds (after 100...10000 ms, gap 5000...60000 ms); drain "
            "DISABLED" },
        { {}, {}, {}, "1", "100", "4999", 0, 0, 18, false, 0.1, -1.0,
            "KOVRA_ENC_DRAIN: timer out of bounds (after 100...10000 ms, gap 5000...60000 ms); drain "
            "DISABLED" },
        { "-3", "+2", "-5", "1", "10000", "60000", -3, 2, -5, true, 10.0, 60.0,
            "KOVRA_ENC_DRAIN on: after 10000 ms deep, gap 60000 ms" },
    };
    for (const auto& c : cases) {
        const auto s = pacingSettingsFrom(c.maxInflight, c.coalesce, c.flushMs, c.drain, c.afterMs, c.gapMs);
        SCOPED_TRACE(c.line);
        EXPECT_EQ(s.maxInflight, c.wantInflight);
        EXPECT_EQ(s.coalesceDepth, c.wantCoalesce);
        EXPECT_EQ(s.coalesceFlushMs, c.wantFlush);
        EXPECT_EQ(s.drainEnabled, c.wantDrain);
        EXPECT_DOUBLE_EQ(s.drainAfterS, c.wantAfter);
        EXPECT_DOUBLE_EQ(s.drainMinGapS, c.wantGap);
        if (*c.line)
            EXPECT_EQ(s.lines, std::vector<std::string> { c.line });
        else
            EXPECT_TRUE(s.lines.empty());
    }
}

TEST(DrainPolicyTest, OneDropAfterTwoSecondsDeepThenAtMostOneEveryFiveSeconds)
{
    // A clock driven by hand through the boundaries; the verdict's times feed the next step.
    struct Step {
        int depth;
        double now;
        bool forceKey;
        bool drop;
        double deepSince;
    };
    const Step steps[] = {
        { 2, 100.0, false, false, 100.0 }, // deep from here
        { 3, 101.999, false, false, 100.0 },
        { 2, 102.0, true, false, 100.0 }, // a keyframe request is never dropped
        { 2, 102.0, false, true, 0.0 }, // 2 s deep: one drop
        { 2, 102.1, false, false, 102.1 },
        { 2, 104.1, false, false, 102.1 }, // deep 2 s again, but the last drop is only 2.1 s ago
        { 1, 105.0, false, false, 0.0 }, // shallow: the deep time restarts
        { 2, 105.5, false, false, 105.5 },
        { 2, 107.0, false, false, 105.5 }, // 5 s since the drop, only 1.5 s deep
        { 2, 107.5, false, true, 0.0 },
    };
    double deepSince = 0;
    double lastDrainAt = 0;
    int index = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(index++);
        const auto v
            = KovraDrainPolicy::decide(step.depth, step.now, deepSince, lastDrainAt, step.forceKey, 2.0, 5.0);
        EXPECT_EQ(v.drop, step.drop);
        EXPECT_DOUBLE_EQ(v.deepSince, step.deepSince);
        EXPECT_DOUBLE_EQ(v.lastDrainAt, step.drop ? step.now : lastDrainAt);
        deepSince = v.deepSince;
        lastDrainAt = v.lastDrainAt;
    }
}

namespace {

// A frame big enough that its encode takes far longer than the encode calls around it.
constexpr int kW = 2560, kH = 1440;

KovraHEVCEncoder::Options pacedOptions(int coalesce, int flushMs, int maxInflight)
{
    PacingSettings pacing;
    pacing.coalesceDepth = coalesce;
    pacing.coalesceFlushMs = flushMs;
    pacing.maxInflight = maxInflight;
    KovraHEVCEncoder::Options options;
    options.clock = [] { return 1000.0; }; // no statistics window ends during the test
    options.pacing = pacing;
    return options;
}

} // namespace

TEST(EncoderPacingTest, CoalescingParksReplacesFlushesAndSheds)
{
    PolicyScope policy(true, true);
    LogCapture log;
    Sink sink;
    KovraHEVCEncoder encoder(pacedOptions(1, 300, 0));
    encoder.setCallback(sink.callback());
    ASSERT_EQ(encoder.startEncode(settingsFor(kW, kH), 1), 0);
    EXPECT_FALSE(encoder.stillSharpenOn());
    const std::vector<VideoFrameType> key { VideoFrameType::videoFrameKey };
    std::vector<kovra::platform::PixelBuffer::Ptr> pictures;
    for (int i = 0; i < 6; ++i)
        pictures.push_back(picture(kW, kH, i));

    ASSERT_EQ(encoder.encode(frameOf(pictures[0], 0), {}), 0); // submitted
    ASSERT_EQ(encoder.encode(frameOf(pictures[1], 1), key), 0); // parked behind frame 0
    ASSERT_EQ(encoder.encode(frameOf(pictures[2], 2), {}), 0); // replaces it, keeps its key request
    auto counters = encoder.pacingCounters();
    EXPECT_TRUE(counters.parked);
    EXPECT_EQ(counters.coalesced, 1);
    // Frame 0 comes out, then the parked frame is flushed after its delay.
    ASSERT_TRUE(sink.waitFor(2)) << log.all();
    counters = encoder.pacingCounters();
    EXPECT_EQ(counters.deferredSubmits, 1);
    EXPECT_FALSE(counters.parked);
    {
        std::lock_guard guard(sink.mutex);
        EXPECT_EQ(sink.images[0].timeStamp, KovraHEVCEncoder::rtpTimeStamp(0));
        EXPECT_EQ(sink.images[1].timeStamp, KovraHEVCEncoder::rtpTimeStamp(2 * 16666667LL));
        EXPECT_EQ(sink.images[1].frameType, VideoFrameType::videoFrameKey);
    }

    // A newer frame arriving once the session has room sheds the parked one.
    ASSERT_EQ(encoder.encode(frameOf(pictures[3], 3), {}), 0);
    ASSERT_EQ(encoder.encode(frameOf(pictures[4], 4), {}), 0); // parked
    ASSERT_TRUE(sink.waitFor(3));
    ASSERT_EQ(encoder.encode(frameOf(pictures[5], 5), {}), 0); // within the flush delay: sheds frame 4
    ASSERT_TRUE(sink.waitFor(4));
    counters = encoder.pacingCounters();
    EXPECT_EQ(counters.shedStale, 1);
    EXPECT_EQ(counters.deferredSubmits, 1);
    encoder.releaseEncoder();
    std::lock_guard guard(sink.mutex);
    ASSERT_EQ(sink.images.size(), 4u);
    EXPECT_EQ(sink.images[3].timeStamp, KovraHEVCEncoder::rtpTimeStamp(5 * 16666667LL));
    EXPECT_EQ(encoder.frames(), 6);
}

TEST(EncoderPacingTest, InflightLimitDelaysButNeverRefuses)
{
    PolicyScope policy(true, true);
    Sink sink;
    KovraHEVCEncoder encoder(pacedOptions(0, 18, 1));
    encoder.setCallback(sink.callback());
    ASSERT_EQ(encoder.startEncode(settingsFor(kW, kH), 1), 0);
    const auto first = picture(kW, kH, 0);
    const auto second = picture(kW, kH, 1);
    ASSERT_EQ(encoder.encode(frameOf(first, 0), {}), 0);
    // Frame 0 is still inside the session: this frame waits (at most 60 ms), then goes in.
    ASSERT_EQ(encoder.encode(frameOf(second, 1), {}), 0);
    const auto counters = encoder.pacingCounters();
    EXPECT_EQ(counters.paceWaits, 1);
    EXPECT_LE(counters.paceTimeouts, 1);
    ASSERT_TRUE(sink.waitFor(2));
    encoder.releaseEncoder();
    EXPECT_EQ(encoder.pacingCounters().outstanding, 0);
}
