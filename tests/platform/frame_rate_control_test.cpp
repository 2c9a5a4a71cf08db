#include "platform/linux/frame_rate_control.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace kovra::platform::detail;

namespace {

// 1 Mbit/s at 25 fps: 40 000 bits a frame, a one-second buffer.
const RateTargets kTargets { 1'000'000, 1'000'000, 1'000'000, 25 };

} // namespace

TEST(FrameRateControlTest, StepsFollowFrameSizeAndBufferFill)
{
    struct Case {
        const char* name;
        RateState before;
        int64_t bits;
        bool keyframe;
        double qp;
        double fullness;
    };
    const Case cases[] = {
        { "frame on budget keeps the QP", { 30, 0 }, 40'000, false, 30, 0 },
        { "twice the budget: half of 6 steps up", { 30, 0 }, 80'000, false, 33, 40'000 },
        { "half the budget: half of 6 steps down, buffer drains", { 30, 0 }, 20'000, false, 27, -20'000 },
        { "a huge frame moves at most 3 steps, and its overflowing buffer 2 more", { 30, 0 }, 40'000 * 64,
            false, 35, 2'000'000 },
        { "key frames only fill the buffer", { 30, 0 }, 400'000, true, 30, 360'000 },
        { "past half the buffer adds one", { 30, 520'000 }, 40'000, false, 31, 520'000 },
        { "past the buffer adds two", { 30, 990'000 }, 80'000, false, 35, 1'030'000 },
        { "a drained buffer takes half a step off small frames", { 30, -300'000 }, 30'000, false,
            30 + 3 * std::log2(0.75) - 0.5, -310'000 },
        { "never below 20, however small the frames", { 20, 0 }, 100, false, 20, -39'900 },
        { "never above 51", { 51, 0 }, 400'000, false, 51, 360'000 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const RateState after = afterFrame(c.before, kTargets, c.bits, c.keyframe);
        EXPECT_NEAR(after.qp, c.qp, 1e-9);
        EXPECT_NEAR(after.fullnessBits, c.fullness, 1e-6);
    }
}

TEST(FrameRateControlTest, ConvergesOnANewRateWithinASecond)
{
    // A stand-in encoder whose frames halve with every 6 QP steps: 40 000 bits at QP 30.
    auto bitsAt = [](double qp) { return int64_t(40'000 * std::pow(2.0, (30 - qp) / 6)); };
    RateState state { 30, 0 };
    RateTargets targets = kTargets;
    for (int i = 0; i < 25; ++i)
        state = afterFrame(state, targets, bitsAt(nextQp(state)), false);
    EXPECT_NEAR(state.qp, 30, 1);
    for (const int64_t rate : { 4'000'000, 250'000 }) {
        SCOPED_TRACE(rate);
        targets.bitRate = targets.maxRate = targets.bufferBits = rate;
        for (int i = 0; i < 25; ++i)
            state = afterFrame(state, targets, bitsAt(nextQp(state)), false);
        const double perFrame = double(bitsAt(nextQp(state)));
        EXPECT_GT(perFrame, 0.7 * double(rate) / 25);
        EXPECT_LT(perFrame, 1.4 * double(rate) / 25);
    }
}

TEST(FrameRateControlTest, BudgetFollowsTheTimeAFrameStandsFor)
{
    // A stand-in encoder whose frames halve with every 6 QP steps: 40 000 bits at QP 30.
    auto bitsAt = [](double qp) { return int64_t(40'000 * std::pow(2.0, (30 - qp) / 6)); };
    struct Case {
        const char* name;
        double interval; // seconds between the frames that come out
        double perFrame; // what each frame settles at, in bits
    };
    const Case cases[] = {
        { "every frame at 25 fps (or no interval given): the budget of one frame", 0.0, 40'000 },
        { "every frame at 25 fps", 0.04, 40'000 },
        { "every other frame dropped: each one that comes out gets two frames' bits", 0.08, 80'000 },
        { "at most two frames' bits, however long the gap", 0.4, 80'000 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RateState state { 30, 0 };
        for (int i = 0; i < 50; ++i)
            state = afterFrame(state, kTargets, bitsAt(nextQp(state)), false, c.interval);
        const double perFrame = double(bitsAt(nextQp(state)));
        EXPECT_GT(perFrame, 0.8 * c.perFrame);
        EXPECT_LT(perFrame, 1.25 * c.perFrame);
    }
}

TEST(FrameRateControlTest, FollowScalesTheRateOnlyWhileTheEncoderHoldsBack)
{
    // A window of a second: 31 frames 1/30 s apart, together `used` of an 8 Mbit/s target.
    constexpr int64_t kTarget = 8'000'000;
    struct Case {
        const char* name;
        double scaleBefore;
        double used;
        int qp;
        double scaleAfter;
    };
    const Case cases[] = {
        { "80 % of the target at a high QP: raised by what was missing", 1.0, 0.8, 38, 1.25 },
        { "90 % at a high QP", 1.0, 0.9, 38, 1.0 / 0.9 },
        { "half the target at a high QP: at most a quarter a second", 1.0, 0.5, 40, 1.25 },
        { "never above 1.5", 1.4, 0.5, 40, 1.5 },
        { "on target: kept", 1.2, 1.0, 38, 1.2 },
        { "over the target: lowered by the excess", 1.3, 1.2, 36, 1.3 / 1.2 },
        { "never below 1", 1.05, 1.5, 36, 1.0 },
        { "short at a low QP (cheap content): sinks back toward 1", 1.3, 0.5, 12, 1.3 * 0.9 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        RateFollow s;
        s.scale = c.scaleBefore;
        const auto bits = int64_t(c.used * kTarget * 1.00002 / 31);
        int64_t nowUs = 5'000'000;
        for (int i = 0; i < 30; ++i, nowUs += 33'334) {
            s = followRate(s, kTarget, bits, c.qp, nowUs);
            EXPECT_EQ(s.scale, c.scaleBefore) << "the scale moves only once a window is full";
        }
        s = followRate(s, kTarget, bits, c.qp, nowUs);
        EXPECT_NEAR(s.scale, c.scaleAfter, 0.001);
        EXPECT_EQ(s.windowFrames, 0);
    }
}

TEST(FrameRateControlTest, FollowConvergesOnAnEncoderThatUndershoots)
{
    // A stand-in libx264 that spends 80 % of what it is given on hard content, from the next frame.
    constexpr int64_t kTarget = 8'000'000;
    RateFollow s;
    int64_t nowUs = 0;
    std::vector<double> perSecond;
    for (int second = 0; second < 5; ++second) {
        double bits = 0;
        for (int i = 0; i < 30; ++i, nowUs += 33'334) {
            const double frame = 0.8 * kTarget * s.scale / 30;
            bits += frame;
            s = followRate(s, kTarget, int64_t(frame), 40, nowUs);
        }
        perSecond.push_back(bits);
    }
    EXPECT_LT(perSecond[0], 0.85 * kTarget);
    for (size_t i = 2; i < perSecond.size(); ++i) {
        EXPECT_GT(perSecond[i], 0.95 * kTarget) << "second " << i;
        EXPECT_LT(perSecond[i], 1.05 * kTarget) << "second " << i;
    }
}

TEST(FrameRateControlTest, CadenceFollowsHowFarApartFramesComeAndMovesOnlyByAFifth)
{
    struct Case {
        int fps; // the session's set-up rate
        int64_t intervalUs; // between the frames fed
        double cadence; // applied after 60 frames
    };
    const Case cases[] = {
        { 60, 16'667, 1.0 }, // frames at the set-up rate
        { 60, 33'333, 2.0 }, // a 30 fps screen under a 60 fps setting
        { 30, 40'000, 1.0 }, // 25 fps: within a fifth, left alone
        { 30, 16'667, 1.0 }, // faster than set up: never below one frame
        { 30, 2'000'000, 4.0 }, // a still screen: at most four frame times, gaps counted as a second
    };
    for (const Case& c : cases) {
        FrameCadence cadence;
        int changes = 0;
        for (int i = 0; i < 60; ++i)
            changes += followCadence(cadence, 1'000'000 + i * c.intervalUs, c.fps) ? 1 : 0;
        EXPECT_NEAR(cadence.applied, c.cadence, 0.2 * c.cadence) << c.fps << " fps, " << c.intervalUs << " us";
        EXPECT_LE(changes, 8) << "re-tuned on every frame";
    }
}
