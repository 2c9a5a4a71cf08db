// The send stream's stage figures: rates over the last second, the encode time of frames found
// again at the encoder's output, and the processor limit that frames dropped behind the encoder
// set once they are a share of the frames taken, not a stall of a frame or two.
#include "webrtc/internal/send_stage_counters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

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

TEST(SendStageCounters, TheProcessorLimitsTheStreamOnlyWhileTheEncoderKeepsFallingBehind)
{
    struct Case {
        const char* name;
        int fps;
        int frames; // taken at `fps` from 10 s on; read just after the last
        std::function<bool(int)> dropped; // by the frame's index
        const char* limitation;
    };
    const Case cases[] = {
        // A loaded machine's short stall: the encoder late for a frame or two.
        { "30 fps, one frame dropped just now", 30, 150, [](int i) { return i == 140; }, "none" },
        { "30 fps, a stall of two frames just now", 30, 150, [](int i) { return i == 140 || i == 141; },
            "none" },
        { "5 fps, one frame dropped just now", 5, 25, [](int i) { return i == 23; }, "none" },
        // An encoder that cannot keep up.
        { "30 fps, every third frame dropped", 30, 150, [](int i) { return i % 3 == 0; }, "cpu" },
        { "5 fps, three of 25 frames dropped", 5, 25, [](int i) { return i == 5 || i == 12 || i == 20; },
            "cpu" },
        { "30 fps, half a second of drops now", 30, 150, [](int i) { return i >= 135; }, "cpu" },
        // Behind once, long enough ago: the window has moved past it.
        { "30 fps, half a second of drops 6 s ago", 30, 330, [](int i) { return i < 15; }, "none" },
    };
    for (const Case& k : cases) {
        detail::SendStageCounters c;
        const int64_t interval = 1000 * ms / k.fps;
        for (int i = 0; i < k.frames; ++i) {
            const int64_t at = 10'000 * ms + i * interval;
            c.frameTaken(at);
            if (k.dropped(i))
                c.frameDroppedBehind(at);
        }
        const int64_t end = 10'000 * ms + (k.frames - 1) * interval + ms;
        const auto s = c.snapshot(end);
        EXPECT_EQ(s.limitation, k.limitation) << k.name;
        EXPECT_NEAR(s.durations[0] + s.durations[1], double(end - 10'000 * ms) / 1e9, 1e-9) << k.name;
        EXPECT_EQ(s.durations[1] > 0, std::string(k.limitation) == "cpu" || k.frames > 150) << k.name;
    }
}

TEST(SendStageCounters, TheProcessorsTimeLastsWhileItsDropsAreInTheWindowAndTheDurationsAddUp)
{
    detail::SendStageCounters c;
    c.frameTaken(0);
    // Two of the three frames so far dropped behind the encoder at 2 s.
    for (int i = 0; i < 2; ++i) {
        c.frameTaken(2'000 * ms);
        c.frameDroppedBehind(2'000 * ms);
    }
    auto s = c.snapshot(2'500 * ms);
    EXPECT_EQ(s.limitation, "cpu");
    EXPECT_NEAR(s.durations[0], 2.0, 1e-9);
    EXPECT_NEAR(s.durations[1], 0.5, 1e-9);
    // No frame since: behind until the drops leave the window at 7 s, then none.
    s = c.snapshot(6'900 * ms);
    EXPECT_EQ(s.limitation, "cpu");
    s = c.snapshot(8'000 * ms);
    EXPECT_EQ(s.limitation, "none");
    EXPECT_NEAR(s.durations[0], 3.0, 1e-9);
    EXPECT_NEAR(s.durations[1], 5.0, 1e-9);
    EXPECT_EQ(s.durations[2], 0);
    EXPECT_EQ(s.durations[3], 0);
}

} // namespace
} // namespace kovra::webrtc::test
