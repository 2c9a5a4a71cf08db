// The frozen-picture watch: a still screen the host confirms is left alone, a picture the host
// says it is sending (or cannot answer for) is rebuilt, typing shortens every budget, and rebuilds
// are spaced.
#include "app/viewer/session/frozen_picture_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace kovra {
namespace {

using Kind = FrozenPictureWatch::Action::Kind;

struct FrozenRun {
    FrozenPictureWatch watch;
    FrozenPictureWatch::Facts facts;
    std::vector<std::string> lines;
    std::vector<double> pingsAt;
    std::vector<FrozenPictureWatch::Action> rebuilds;
    std::vector<double> rebuildsAt;

    FrozenRun()
    {
        facts.now = 1000;
        facts.linkUp = true;
    }
    FrozenPictureWatch::Action tick()
    {
        const auto action = watch.tick(facts, "Studio", [this](const std::string& l) { lines.push_back(l); });
        if (action.kind == Kind::ping)
            pingsAt.push_back(facts.now);
        if (action.kind == Kind::rebuild) {
            rebuilds.push_back(action);
            rebuildsAt.push_back(facts.now);
        }
        return action;
    }
    /// One tick per second up to `until` (bounded by the span).
    void runUntil(double until)
    {
        for (int i = 0; i < 2000 && facts.now + 1 <= until; ++i) {
            facts.now += 1;
            tick();
        }
    }
    int linesStarting(const std::string& start) const
    {
        int n = 0;
        for (const auto& l : lines)
            n += l.rfind(start, 0) == 0;
        return n;
    }
    void pong(double capFps, std::optional<int> viewers = 1, bool standby = false, bool stalled = false)
    {
        watch.pong = FrozenPictureWatch::Pong { facts.now, standby, capFps, stalled, viewers };
    }
};

TEST(FrozenPictureWatch, NoFirstFrameAsksWithNoFrameAndRebuildsAfterNinetySecondsOfAsking)
{
    FrozenRun run;
    run.facts.subscribedAt = 1000;
    run.runUntil(1020);
    EXPECT_TRUE(run.pingsAt.empty()) << "20 s without a first frame is not frozen yet";
    run.facts.now = 1021;
    const auto first = run.tick();
    ASSERT_EQ(first.kind, Kind::ping);
    EXPECT_TRUE(first.noFrame);
    EXPECT_EQ(run.linesStarting("tarnwell: no first frame 21s after subscribing from Studio"), 1);
    run.pong(0);
    run.runUntil(1111);
    EXPECT_TRUE(run.rebuilds.empty()) << "90 s of asking is not more than 90 s";
    // The pong ages out after 45 s; a fresh one keeps it usable.
    run.pong(0);
    run.runUntil(1112);
    ASSERT_EQ(run.rebuilds.size(), 1u);
    EXPECT_EQ(run.rebuilds[0].reason.rfind("no first frame after 91s", 0), 0u) << run.rebuilds[0].reason;
    EXPECT_EQ(run.rebuilds[0].lostSince, 1000) << "the gap starts at the subscription";
}

TEST(FrozenPictureWatch, AStillScreenTheHostConfirmsIsLeftAlone)
{
    FrozenRun run;
    run.facts.lastFrameAt = 1000;
    run.runUntil(1091);
    ASSERT_EQ(run.pingsAt.size(), 1u);
    EXPECT_EQ(run.pingsAt[0], 1091);
    // The host answers at every ping: capturing at 0 fps, not in standby, counting this viewer.
    for (int i = 0; i < 400 && run.facts.now < 1500; ++i) {
        run.facts.now += 1;
        if (run.tick().kind == Kind::ping)
            run.pong(0, 1);
    }
    EXPECT_TRUE(run.rebuilds.empty());
    for (std::size_t i = 1; i < run.pingsAt.size(); ++i)
        EXPECT_GE(run.pingsAt[i] - run.pingsAt[i - 1], 30);
    EXPECT_EQ(run.linesStarting("tarnwell: Studio's screen is still"), 2) << "once, then again after 300 s";

    run.facts.lastFrameAt = run.facts.now; // the screen changes
    run.facts.now += 1;
    run.tick();
    EXPECT_EQ(run.linesStarting("tarnwell: frozen-picture probe cleared for Studio"), 1);
    EXPECT_FALSE(run.watch.firstPingAt);
    EXPECT_FALSE(run.watch.pong);
}

TEST(FrozenPictureWatch, ThePongDecidesTheRebuild)
{
    struct Case {
        const char* what;
        double capFps;
        std::optional<int> viewers;
        bool standby, stalled;
        std::optional<std::string> reason; // none: no rebuild
    };
    const Case cases[] = {
        { "standby", 0, 1, true, false, "the host stopped capturing for no viewer with this seat present" },
        { "stalled", 0, 1, false, true, "the host reports its capture stalled" },
        { "no viewer", 0, 0, false, false, "the host counts no viewer with this seat present" },
        { "viewers unknown", 0, std::nullopt, false, false, std::nullopt },
        { "capturing", 24.4, 1, false, false, "the host is capturing 24 fps and none of it arrives" },
        { "barely capturing", 0.5, 1, false, false, std::nullopt },
    };
    for (const auto& c : cases) {
        FrozenRun run;
        run.facts.lastFrameAt = 1000;
        run.runUntil(1091); // the probe starts
        run.pong(c.capFps, c.viewers, c.standby, c.stalled);
        run.runUntil(1092);
        if (c.reason) {
            ASSERT_EQ(run.rebuilds.size(), 1u) << c.what;
            EXPECT_EQ(run.rebuilds[0].reason, *c.reason) << c.what;
            EXPECT_EQ(run.linesStarting("tarnwell: FROZEN PICTURE for Studio: no frames for 92s and "), 1)
                << c.what;
        } else {
            EXPECT_TRUE(run.rebuilds.empty()) << c.what;
        }
    }
}

TEST(FrozenPictureWatch, TypingShortensTheBudgetsAndRebuildsAreSpaced)
{
    FrozenRun run;
    run.facts.lastFrameAt = 1000;
    run.facts.lastInputSentAt = 1005; // typed 5 s after the last frame
    run.runUntil(1015);
    EXPECT_TRUE(run.pingsAt.empty());
    run.runUntil(1016);
    ASSERT_EQ(run.pingsAt.size(), 1u) << "frozen after more than 15 s while typing";
    EXPECT_TRUE(run.watch.typingLatched);
    EXPECT_EQ(run.linesStarting("tarnwell: typing into Studio with no picture change"), 1);
    run.runUntil(1036);
    EXPECT_EQ(run.pingsAt, (std::vector<double> { 1016, 1026, 1036 })) << "pings every 10 s once latched";
    EXPECT_TRUE(run.rebuilds.empty()) << "20 s without an answer is not more than 20 s";
    run.runUntil(1037);
    ASSERT_EQ(run.rebuilds.size(), 1u);
    EXPECT_EQ(run.rebuilds[0].reason, "no answer from the host for 21s while you were typing");
    EXPECT_FALSE(run.watch.typingLatched);

    // Still frozen and typing: the next probe decides after 20 s but waits out 60 s since the last rebuild.
    run.facts.lastInputSentAt = 1030;
    run.runUntil(1120);
    ASSERT_EQ(run.rebuildsAt.size(), 2u);
    EXPECT_GT(run.rebuildsAt[1] - run.rebuildsAt[0], 60);
}

TEST(FrozenPictureWatch, ALinkThatIsNotUpClearsTheProbeAndSendsNothing)
{
    FrozenRun run;
    run.facts.lastFrameAt = 1000;
    run.runUntil(1091);
    ASSERT_TRUE(run.watch.firstPingAt);
    run.facts.linkUp = false; // rejoining
    run.runUntil(1300);
    EXPECT_EQ(run.pingsAt.size(), 1u);
    EXPECT_TRUE(run.rebuilds.empty());
    EXPECT_FALSE(run.watch.firstPingAt);
}

} // namespace
} // namespace kovra
