#include "engine/streamer/constant_rate.h"

#include <gtest/gtest.h>

using namespace kovra;

TEST(ConstantRate, OneRepeatPerNewSlot)
{
    const double interval = ConstantRate::intervalFor(30);
    EXPECT_DOUBLE_EQ(ConstantRate::intervalFor(0), 1.0);
    EXPECT_EQ(ConstantRate::slotToFill(0.11, interval, 2), std::optional<int64_t>(3));
    EXPECT_EQ(ConstantRate::slotToFill(0.12, interval, 3), std::nullopt); // still inside slot 3
    EXPECT_EQ(ConstantRate::slotToFill(0.02, interval, 0), std::nullopt); // slot 0 is the real frame
    EXPECT_EQ(ConstantRate::slotToFill(0.1, interval, 0), std::optional<int64_t>(3));
    EXPECT_EQ(ConstantRate::slotToFill(1.0e30, interval, 0).has_value(), true);
    EXPECT_EQ(ConstantRate::repeatPtsNs(1'000'000'000, 3, interval), 1'100'000'000);
    EXPECT_TRUE(ConstantRate::windowClosed(5, 15));
    EXPECT_FALSE(ConstantRate::windowClosed(5, 14.9));
    EXPECT_EQ(ConstantRate::summaryLine(120, 10, 12, 0, 0),
        "constant-fps: re-submitted 120 still frames in 10s at 12 fps");
    EXPECT_EQ(ConstantRate::summaryLine(118, 10, 12, 2, -6),
        "constant-fps: re-submitted 118 still frames in 10s at 12 fps (2 copies failed, last rc -6)");
}

TEST(StillRepeat, TickDecisions)
{
    using K = StillRepeat::TickDecision::Kind;
    StillRepeat::TickInputs big;
    big.stillWanted = true;
    big.captureActive = true;
    big.hasFrame = true;
    big.lastFrameAt = 100;
    big.now = 100.6;
    big.width = 3024;
    big.height = 1964;

    const auto with = [&](auto change) {
        auto in = big;
        change(in);
        return StillRepeat::decideTick(in).kind;
    };
    EXPECT_EQ(StillRepeat::decideTick(big).kind, K::repeat);
    EXPECT_EQ(with([](auto& in) { in.currentGeneration = false; }), K::stale);
    EXPECT_EQ(with([](auto& in) { in.constantFPS = true; }), K::disarm);
    EXPECT_EQ(with([](auto& in) { in.stillWanted = false; }), K::disarm);
    EXPECT_EQ(with([](auto& in) { in.lastFrameAt = 0; }), K::disarm);
    EXPECT_EQ(with([](auto& in) { in.intentionalIdle = true; }), K::disarm);
    EXPECT_EQ(with([](auto& in) { in.width = 1920, in.height = 1080; }), K::disarm); // 2,073,600 pixels
    EXPECT_EQ(with([](auto& in) { in.echoPending = true; }), K::reschedule);
    // Pictures the still repeats leave alone get one refinement run once still for half a second.
    EXPECT_EQ(with([](auto& in) { in.refineWanted = true; }), K::repeat);
    EXPECT_EQ(with([](auto& in) { in.refineWanted = true, in.width = 1920, in.height = 1080; }), K::refine);
    EXPECT_EQ(with([](auto& in) { in.refineWanted = true, in.stillWanted = false; }), K::refine);
    EXPECT_EQ(with([](auto& in) { in.refineWanted = true, in.stillWanted = false, in.now = 100.2; }), K::reschedule);
    EXPECT_EQ(with([](auto& in) { in.refineWanted = true, in.stillWanted = false, in.constantFPS = true; }),
        K::disarm);
    EXPECT_EQ(with([](auto& in) { in.refineWanted = true, in.stillWanted = false, in.intentionalIdle = true; }),
        K::disarm);
    EXPECT_EQ(StillRepeat::refineFrames(10), 10);
    EXPECT_EQ(StillRepeat::refineFrames(60), 15);
    EXPECT_EQ(StillRepeat::refineFrames(0), 1);
    auto early = big;
    early.now = 100.2;
    const auto wait = StillRepeat::decideTick(early);
    EXPECT_EQ(wait.kind, K::reschedule);
    EXPECT_NEAR(wait.after, 0.3, 1e-9);
    EXPECT_EQ(StillRepeat::decideTick(big).after, 1.0);

    EXPECT_TRUE(StillRepeat::keepScheduled(true, 10.51, 10.0));
    EXPECT_FALSE(StillRepeat::keepScheduled(true, 11.0, 10.0)); // a repeat's 1 s tick is brought forward
    EXPECT_FALSE(StillRepeat::keepScheduled(false, 10.1, 10.0));
}

TEST(StillRepeat, TimesNeverGoBackAndEpisodesAreLoggedSparingly)
{
    EXPECT_EQ(StillRepeat::repeatPtsNs(5'000, 1'000, std::nullopt), 5'000);
    EXPECT_EQ(StillRepeat::repeatPtsNs(1'000, 1'000, std::nullopt), 1'001'000);
    EXPECT_EQ(StillRepeat::repeatPtsNs(5'000, 1'000, 5'000), 1'005'000);
    EXPECT_TRUE(StillRepeat::logEpisode(20, 100, 101));
    EXPECT_FALSE(StillRepeat::logEpisode(21, 100, 109.9));
    EXPECT_TRUE(StillRepeat::logEpisode(21, 100, 110));
    EXPECT_EQ(StillRepeat::episodeLine(0.512, 4, 9, 3024, 1964),
        "still: repeat of the last frame after 512 ms still (episode 4, 9 repeats so far, 3024x1964)");
}
