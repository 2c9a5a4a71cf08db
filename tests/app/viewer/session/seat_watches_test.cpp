// The session's presence, input-deafness and host-revive watches, driven on a manual clock with
// recorded effects: every ping, rejoin, nudge and line is checked at its boundary second.
#include "app/viewer/session/seat_watches.h"
#include "app/viewer/support/viewer_clock.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

struct Recorded {
    std::vector<nlohmann::json> sent;
    std::vector<std::string> lines, rejoins, nudges;
    int regenerating = 0, deafNotices = 0;
};

class SeatWatchesTest : public ::testing::Test {
protected:
    void SetUp() override { SeatWatches::lastReviveAt().clear(); }
    void TearDown() override { SeatWatches::lastReviveAt().clear(); }

    SeatWatches make(std::optional<std::string> deviceId = "kovra-abc")
    {
        return SeatWatches(
            { [this](const nlohmann::json& m) { r.sent.push_back(m); },
                [this](const std::string& l) { r.lines.push_back(l); },
                [this](const std::string& why) { r.rejoins.push_back(why); }, [this] { ++r.regenerating; },
                [this] { ++r.deafNotices; }, [this](const std::string& id) { r.nudges.push_back(id); } },
            "Studio", std::move(deviceId), 4242);
    }
    // One armed link tick: live, not busy, a frame a moment ago.
    void armedTick(SeatWatches& w) { w.inputDeafTick({ true, false, clock.uptime() - 0.5 }, clock.uptime()); }
    std::vector<int> pingNonces() const
    {
        std::vector<int> out;
        for (const auto& m : r.sent)
            if (m.value("t", "") == "ping")
                out.push_back(m.value("n", 0));
        return out;
    }

    viewer::ManualClock clock;
    Recorded r;
};

TEST_F(SeatWatchesTest, ProbeStartsOnlyWithRecentInputAndNoRecentAnswer)
{
    struct Case {
        const char* what;
        std::optional<double> inputAgo, pongAgo;
        bool probes;
    };
    const Case cases[] = {
        { "input 31 s ago", 31, std::nullopt, false },
        { "input 30 s ago", 30, std::nullopt, true },
        { "answer 20 s ago", 5, 20, false },
        { "answer 21 s ago", 5, 21, true },
        { "no input ever", std::nullopt, std::nullopt, false },
    };
    for (const auto& c : cases) {
        r = {};
        auto w = make();
        if (c.inputAgo)
            w.noteReliableInput(clock.uptime() - *c.inputAgo);
        if (c.pongAgo)
            w.notePong(clock.uptime() - *c.pongAgo);
        armedTick(w);
        EXPECT_EQ(w.deafProbeAt.has_value(), c.probes) << c.what;
        EXPECT_EQ(pingNonces().size(), c.probes ? 1u : 0u) << c.what;
    }
}

TEST_F(SeatWatchesTest, UnansweredProbeRepingsEveryFourSecondsAndIsDeafAfterTwelve)
{
    auto w = make();
    w.noteReliableInput(clock.uptime());
    armedTick(w); // probe at t=0, nonce 4243
    for (int s = 1; s <= 12; ++s) {
        clock.advance(1);
        armedTick(w);
    }
    EXPECT_EQ(pingNonces(), (std::vector<int> { 4243, 4243, 4243, 4243 })); // 0, 4, 8, 12 s
    EXPECT_TRUE(r.rejoins.empty()) << "12 s exactly is not yet deaf";
    clock.advance(1);
    armedTick(w);
    ASSERT_EQ(r.rejoins.size(), 1u);
    EXPECT_EQ(r.rejoins[0].rfind("input deaf: keys and clicks are probably not reaching the host", 0), 0u);
    EXPECT_EQ(r.regenerating, 1);
    EXPECT_EQ(r.deafNotices, 1);
    EXPECT_EQ(w.deafConsecutive, 1);
    EXPECT_NE(r.lines.back().find("(deaf rejoin 1, next cooldown 60s)"), std::string::npos) << r.lines.back();
    EXPECT_FALSE(w.deafProbeAt);
}

TEST_F(SeatWatchesTest, DisarmingDropsAProbeAndAnAnswerEndsTheDeafCount)
{
    auto w = make();
    w.noteReliableInput(clock.uptime());
    armedTick(w);
    // The last frame is 11 s old: disarmed, the probe is dropped without a verdict.
    clock.advance(1);
    w.inputDeafTick({ true, false, clock.uptime() - 11 }, clock.uptime());
    EXPECT_FALSE(w.deafProbeAt);
    EXPECT_TRUE(r.rejoins.empty());

    w.deafConsecutive = 2;
    w.noteReliableInput(clock.uptime());
    armedTick(w);
    clock.advance(3);
    w.notePong(clock.uptime());
    armedTick(w);
    EXPECT_EQ(w.deafConsecutive, 0);
    EXPECT_EQ(
        r.lines.back(), "tarnwell: the reliable channel to Studio answers again after 2 deaf rejoin(s)");
}

TEST_F(SeatWatchesTest, DeafRejoinCooldownLadder)
{
    struct Case {
        int consecutive;
        double sinceLast;
        bool rejoins;
    };
    const Case cases[] = { { 0, 1e6, true }, { 1, 60, false }, { 1, 61, true }, { 2, 300, false },
        { 2, 301, true }, { 3, 900, false }, { 5, 901, true } };
    for (const auto& c : cases) {
        r = {};
        auto w = make();
        w.deafConsecutive = c.consecutive;
        w.deafLastActionAt = clock.uptime() + 13 - c.sinceLast; // measured at the verdict tick
        w.noteReliableInput(clock.uptime());
        armedTick(w);
        clock.advance(13);
        armedTick(w);
        EXPECT_EQ(r.rejoins.size(), c.rejoins ? 1u : 0u) << c.consecutive << " after " << c.sinceLast;
        EXPECT_FALSE(w.deafProbeAt);
    }
}

TEST_F(SeatWatchesTest, NonceWrapsFrom9999To1000)
{
    auto w = make();
    w.deafNonce = 9999;
    w.noteReliableInput(clock.uptime());
    armedTick(w);
    EXPECT_EQ(pingNonces(), (std::vector<int> { 1000 }));
}

TEST_F(SeatWatchesTest, HostReviveAfterAnUnansweredDeafRejoin)
{
    auto w = make();
    w.deafRejoinAt = clock.uptime();
    clock.advance(14);
    w.hostReviveTick(clock.uptime());
    EXPECT_TRUE(r.sent.empty());
    clock.advance(1);
    w.hostReviveTick(clock.uptime()); // 15 s: the extra ping
    EXPECT_EQ(pingNonces().size(), 1u);
    EXPECT_NE(
        r.lines.back().find("no answer since the deaf rejoin 15s ago; pinging once more"), std::string::npos);
    clock.advance(14);
    w.hostReviveTick(clock.uptime());
    EXPECT_TRUE(r.nudges.empty());
    clock.advance(1);
    w.hostReviveTick(clock.uptime()); // 30 s: the nudge
    EXPECT_EQ(r.nudges, (std::vector<std::string> { "kovra-abc" }));
    EXPECT_FALSE(w.deafRejoinAt);

    // A second deaf rejoin of the same host 300 s later waits out the 600 s spacing, then pings
    // at once (the rejoin is older than 30 s) and nudges on the next tick.
    clock.advance(300);
    w.deafRejoinAt = clock.uptime();
    for (int i = 0; i < 299; ++i) {
        clock.advance(1);
        w.hostReviveTick(clock.uptime());
    }
    EXPECT_EQ(pingNonces().size(), 1u);
    EXPECT_EQ(r.nudges.size(), 1u);
    clock.advance(1);
    w.hostReviveTick(clock.uptime());
    EXPECT_EQ(pingNonces().size(), 2u);
    clock.advance(1);
    w.hostReviveTick(clock.uptime());
    EXPECT_EQ(r.nudges.size(), 2u);
}

TEST_F(SeatWatchesTest, AnAnswerEndsTheReviveAndNoDeviceIdIsNeverNudged)
{
    auto w = make();
    w.deafRejoinAt = clock.uptime();
    clock.advance(16);
    w.hostReviveTick(clock.uptime());
    w.notePong(clock.uptime());
    clock.advance(20);
    w.hostReviveTick(clock.uptime());
    EXPECT_FALSE(w.deafRejoinAt);
    EXPECT_TRUE(r.nudges.empty());

    auto nameless = make(std::nullopt);
    nameless.deafRejoinAt = clock.uptime();
    nameless.reviveProbedAt = clock.uptime();
    clock.advance(30);
    nameless.hostReviveTick(clock.uptime());
    EXPECT_TRUE(r.nudges.empty());
    EXPECT_EQ(r.lines.back(), "tarnwell: host revive for Studio NOT SENT: this seat has no device id");
}

TEST_F(SeatWatchesTest, HostAbsentLines)
{
    struct Case {
        const char* what;
        double lastSeenAgo; // 0: unknown
        double waited;
        std::optional<std::string> line;
    };
    const double wall = 1'800'000'000;
    const Case cases[] = {
        { "seen 40 min ago, at once", 40 * 60, 1,
            "connect card: host absent, lastSeen 40m (waited 1s) for Studio" },
        { "seen 2 h ago", 2 * 3600, 1, "connect card: host absent, lastSeen 2h (waited 1s) for Studio" },
        { "seen 10 min ago, 19 s", 600, 19, std::nullopt },
        { "seen 10 min ago, 20 s", 600, 20,
            "connect card: host absent, lastSeen 10m (waited 20s) for Studio" },
        { "unknown, 20 s", 0, 20, "connect card: host absent, lastSeen unknown (waited 20s) for Studio" },
    };
    for (const auto& c : cases) {
        r = {};
        auto w = make();
        SeatWatches::PresenceFacts f;
        f.connectStage = 2;
        f.connectedAt = clock.uptime() - c.waited;
        f.hostLastSeen = c.lastSeenAgo > 0 ? wall - c.lastSeenAgo : 0;
        f.wallNow = wall;
        const auto result = w.measureHostPresence(f, clock.uptime());
        EXPECT_EQ(result.waitedSeconds, int(c.waited)) << c.what;
        if (c.line) {
            ASSERT_EQ(r.lines.size(), 1u) << c.what;
            EXPECT_EQ(r.lines[0], *c.line);
            // Once per absence; the "present" line follows when the stage moves on.
            w.measureHostPresence(f, clock.uptime());
            f.connectStage = 4;
            w.measureHostPresence(f, clock.uptime());
            EXPECT_EQ(r.lines.back(), "connect card: host present for Studio");
            EXPECT_EQ(r.lines.size(), 2u);
        } else {
            EXPECT_TRUE(r.lines.empty()) << c.what;
        }
    }
}

TEST_F(SeatWatchesTest, PresenceReportsTheSmallestIdle)
{
    auto w = make();
    EXPECT_FALSE(w.presenceTick(false, std::vector<double> { 1, 2 }, clock.uptime()));
    EXPECT_TRUE(r.sent.empty());
    w.presenceTick(true, std::vector<double> { 4, 70, 80, 90, 5 }, clock.uptime());
    ASSERT_EQ(r.sent.size(), 1u);
    EXPECT_EQ(r.sent[0], (nlohmann::json { { "t", "hereIdle" }, { "idle", 4 } }));
    r = {};
    w.sayHandsNow(true, std::vector<double> { 1e9 }, clock.uptime());
    EXPECT_TRUE(r.sent.empty()) << "input never seen is not reported";
    w.sayHandsNow(true, std::vector<double> { 2.7, 9 }, clock.uptime());
    EXPECT_EQ(r.sent.at(0), (nlohmann::json { { "t", "hereIdle" }, { "idle", 2 } }));
}

} // namespace
} // namespace kovra
