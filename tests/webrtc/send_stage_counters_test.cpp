// The send stream's stage figures: rates over the last second, the encode time of frames found
// again at the encoder's output, and the processor limit a drop behind the encoder sets.
#include "webrtc/internal/send_stage_counters.h"

#include <gtest/gtest.h>

namespace kovra::webrtc::test {
namespace {

constexpr int64_t ms = 1'000'000;

TEST(SendStageCounters, RatesCountTheLastSecondAndEncodeTimeFollowsEachFrameToItsOutput)
{
    detail::SendStageCounters c;
    // 30 frames taken at 30 fps; 15 of them encoded, 4 ms each.
    for (int i = 0; i < 30; ++i) {
        const int64_t at = 10'000 * ms + i * 33 * ms;
        c.frameTaken(at);
        if (i % 2 == 0) {
            c.encodeBegan(i, at);
            c.encodeEnded(i, at + 4 * ms);
        }
    }
    auto s = c.snapshot(10'000 * ms + 990 * ms);
    EXPECT_EQ(s.captureFps, 30);
    EXPECT_EQ(s.encodeFps, 15);
    EXPECT_EQ(s.framesEncoded, 15u);
    EXPECT_NEAR(s.totalEncodeSeconds, 15 * 0.004, 1e-9);
    EXPECT_EQ(s.limitation, "none");
    // A second later nothing came: the rates fall to 0, the counts stay.
    s = c.snapshot(12'000 * ms);
    EXPECT_EQ(s.captureFps, 0);
    EXPECT_EQ(s.encodeFps, 0);
    EXPECT_EQ(s.framesEncoded, 15u);
}

TEST(SendStageCounters, OutputsMatchTheirOwnFrames)
{
    struct Case {
        const char* name;
        std::vector<std::pair<int64_t, int64_t>> began; // stamp, at (ms)
        std::vector<std::pair<int64_t, int64_t>> ended;
        double seconds;
    };
    const Case cases[] = {
        { "two frames in flight come out in order", { { 1, 0 }, { 2, 10 } }, { { 1, 20 }, { 2, 25 } },
            0.035 },
        { "a frame the encoder passed over counts nothing", { { 1, 0 }, { 2, 10 } }, { { 2, 30 } }, 0.020 },
        { "an output never begun counts no time", { { 1, 0 } }, { { 7, 50 }, { 1, 60 } }, 0.060 },
    };
    for (const auto& k : cases) {
        detail::SendStageCounters c;
        for (const auto& [stamp, at] : k.began)
            c.encodeBegan(stamp, at * ms);
        for (const auto& [stamp, at] : k.ended)
            c.encodeEnded(stamp, at * ms);
        const auto s = c.snapshot(100 * ms);
        EXPECT_NEAR(s.totalEncodeSeconds, k.seconds, 1e-9) << k.name;
        EXPECT_EQ(s.framesEncoded, k.ended.size()) << k.name;
    }
}

TEST(SendStageCounters, ADropBehindTheEncoderMarksTheProcessorForASecondAndTheDurationsAddUp)
{
    detail::SendStageCounters c;
    c.frameTaken(0);
    c.frameDroppedBehind(2'000 * ms);
    auto s = c.snapshot(2'500 * ms);
    EXPECT_EQ(s.limitation, "cpu");
    EXPECT_NEAR(s.durations[0], 2.0, 1e-9);
    EXPECT_NEAR(s.durations[1], 0.5, 1e-9);
    s = c.snapshot(5'000 * ms);
    EXPECT_EQ(s.limitation, "none");
    EXPECT_NEAR(s.durations[0], 4.0, 1e-9);
    EXPECT_NEAR(s.durations[1], 1.0, 1e-9);
    EXPECT_EQ(s.durations[2], 0);
    EXPECT_EQ(s.durations[3], 0);
}

} // namespace
} // namespace kovra::webrtc::test
