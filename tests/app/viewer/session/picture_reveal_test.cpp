// The reveal poll's step: when the picture shows, which once-per-session lines it writes, and how
// a picture gap closes, over frame-gate snapshots on uptime seconds.
#include "app/viewer/picture/picture_reveal.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kovra {
namespace {

struct RevealRun {
    std::vector<std::string> lines;
    std::vector<long long> firstFrames;
    PictureReveal::Context at(double now, double viewWidth = 2000)
    {
        PictureReveal::Context c;
        c.now = now;
        c.viewWidth = viewWidth;
        c.connectStartedAt = 100;
        c.deviceName = "Studio";
        c.log = [this](const std::string& l) { lines.push_back(l); };
        c.firstFrame = [this](long long ms) { firstFrames.push_back(ms); };
        return c;
    }
};

PictureGateSnapshot frameAt(double first, double changed, double last, int w, int h = 1000)
{
    return { 10, w, h, 10, first, changed, last };
}

TEST(PictureRevealTest, RevealOnDecodeThenOnQuality)
{
    PictureReveal reveal(false);
    RevealRun run;
    EXPECT_FALSE(reveal.tick({}, run.at(101)).sawFrame) << "no frame: nothing at all";
    EXPECT_TRUE(run.lines.empty());

    auto outcome = reveal.tick(frameAt(102.5, 102.5, 102.6, 1800), run.at(102.6));
    EXPECT_TRUE(reveal.revealed);
    ASSERT_EQ(run.lines.size(), 2u);
    EXPECT_EQ(run.lines[0], "tarnwell: FIRST PICTURE 2.50s after connect started for Studio");
    EXPECT_EQ(run.lines[1], "tarnwell: revealed after 0.10s at 1800x1000 (on decode; quality settling)");
    EXPECT_EQ(run.firstFrames, (std::vector<long long> { 2500 }));
    EXPECT_FALSE(outcome.stop) << "the quality line is still owed";

    outcome = reveal.tick(frameAt(102.5, 102.5, 103.8, 1800), run.at(103.8)); // 1.3 s stable, 1.3 s in
    EXPECT_EQ(
        run.lines.back(), "tarnwell: on-quality after 1.30s at 1800x1000 (on-target for 1.3s, view 2000px)");
    EXPECT_TRUE(outcome.stop);
    reveal.tick(frameAt(102.5, 102.5, 110, 1800), run.at(110));
    EXPECT_EQ(run.lines.size(), 3u) << "each line once per session";
}

TEST(PictureRevealTest, RevealOnQualityTable)
{
    struct Case {
        const char* what;
        double viewWidth;
        int frameWidth;
        double sinceFirst, sinceChanged;
        bool revealed;
        std::string line; // the line the step writes last
    };
    const Case cases[] = {
        { "1699 of 2000 is not on target", 2000, 1699, 2.0, 1.5, false, "" },
        { "1700 of 2000 is", 2000, 1700, 2.0, 1.5, true,
            "tarnwell: on-quality after 2.00s at 1700x1000 (on-target for 1.5s, view 2000px)" },
        { "view 0: plateau after 2.5 s", 0, 1280, 3.0, 2.5, true,
            "tarnwell: on-quality after 3.00s at 1280x1000 (plateau for 2.5s, view 0px)" },
        { "view 0: not yet at 2.4 s", 0, 1280, 3.0, 2.4, false, "" },
        { "still changing at 8 s: the cap", 2000, 900, 8.0, 0.5, true,
            "tarnwell: on-quality not reached within 8s — at 900x1000, stable 0.5s, view 2000px" },
    };
    for (const auto& c : cases) {
        PictureReveal reveal(true);
        RevealRun run;
        const double first = 200;
        reveal.tick(frameAt(first, first + c.sinceFirst - c.sinceChanged, first + c.sinceFirst, c.frameWidth),
            run.at(first + c.sinceFirst, c.viewWidth));
        EXPECT_EQ(reveal.revealed, c.revealed) << c.what;
        EXPECT_EQ(c.line.empty() ? std::string() : run.lines.back(), c.line) << c.what;
    }
}

TEST(PictureRevealTest, CapLineOnceAndNoChangeDateNeverOnQuality)
{
    PictureReveal reveal(true);
    RevealRun run;
    PictureGateSnapshot s { 5, 1280, 720, 5, 300.0, std::nullopt, 308.0 };
    reveal.tick(s, run.at(308));
    EXPECT_TRUE(reveal.revealed);
    EXPECT_EQ(run.lines[1].rfind(
                  "tarnwell: revealed at the 8s cap at 1280x720 — dims still settling (stable 0.0s", 0),
        0u);
    EXPECT_EQ(
        run.lines[2], "tarnwell: on-quality not reached within 8s — at 1280x720, stable 0.0s, view 2000px");
    reveal.tick(s, run.at(309));
    EXPECT_EQ(run.lines.size(), 3u);
}

TEST(PictureRevealTest, GapClosesOnlyWithANewerFrame)
{
    struct Case {
        int rejoins;
        const char* words;
    };
    for (const auto& c :
        { Case { 0, "(0 hard resubscribes; link lost)" }, Case { 1, "(1 hard resubscribe; link lost)" },
            Case { 2, "(2 hard resubscribes; link lost)" } }) {
        PictureReveal reveal(false);
        RevealRun run;
        reveal.tick(frameAt(100, 100, 101, 1280), run.at(101));
        reveal.tick(frameAt(100, 100, 102, 1280), run.at(102.5));
        reveal.openGap(110, "link lost");
        reveal.openGap(111, "a second opener is ignored");
        for (int i = 0; i < c.rejoins; ++i)
            reveal.countRejoin();
        auto outcome = reveal.tick(frameAt(100, 100, 109, 1280), run.at(112));
        EXPECT_FALSE(outcome.stop) << "a frame older than the gap keeps it open";
        outcome = reveal.tick(frameAt(100, 100, 113.5, 1280), run.at(114));
        EXPECT_NE(
            run.lines.back().find("PICTURE BACK 3.5s after the picture stopped " + std::string(c.words)),
            std::string::npos)
            << run.lines.back();
        EXPECT_FALSE(reveal.pictureGapStartedAt);
        EXPECT_TRUE(outcome.stop);
    }
}

// A gap opened by the link going, and then known to be the host leaving (a LAN leg's server is the
// host's own, and goes with it): the picture-back line names the host, not a lost link.
TEST(PictureRevealTest, AGapsCauseKnownLaterIsTheOneSaid)
{
    PictureReveal reveal(false);
    RevealRun run;
    const auto back = [&run] {
        for (auto line = run.lines.rbegin(); line != run.lines.rend(); ++line)
            if (line->find("PICTURE BACK") != std::string::npos)
                return *line;
        return std::string();
    };
    reveal.tick(frameAt(100, 100, 101, 1280), run.at(101));
    reveal.nameGapCause("no gap is open");
    reveal.openGap(110, "the link was reported lost");
    reveal.nameGapCause("the host left, and came back");
    reveal.tick(frameAt(100, 100, 113.5, 1280), run.at(114));
    EXPECT_NE(back().find("PICTURE BACK 3.5s after the picture stopped (0 hard resubscribes; the host left, "
                          "and came back)"),
        std::string::npos)
        << back();
    reveal.openGap(120, "the link was reported lost");
    reveal.tick(frameAt(100, 100, 121, 1280), run.at(121));
    reveal.tick(frameAt(100, 100, 121, 1280), run.at(121.5));
    EXPECT_NE(back().find("; the link was reported lost)"), std::string::npos)
        << "the cause goes with its gap: " << back();
}

// A gap closes on a picture that is shown and stays on the track still subscribed, not on the
// first frames of a track the host swaps out (the host back on h264, then republishing h265).
TEST(PictureRevealTest, GapClosesOnAPictureThatStays)
{
    struct Step {
        double now;
        double last;
        bool hasTrack;
        std::optional<double> subscribedAt;
    };
    struct Case {
        const char* what;
        std::vector<Step> steps;
        std::optional<std::string> back; ///< the picture-back line's figures, or none
    };
    const std::vector<Case> cases = {
        { "a picture that holds on its track",
            { { 121, 121, true, 120.5 }, { 121.4, 121.3, true, 120.5 }, { 121.5, 121.3, true, 120.5 } },
            "PICTURE BACK 11.0s after the picture stopped" },
        { "a track's first frames, and the host swaps the track out",
            { { 121, 121, true, 120.5 }, { 121.1, 121, false, std::nullopt },
                { 122, 121, false, std::nullopt } },
            std::nullopt },
        { "a track's first frames, and another track in its place between two polls",
            { { 121, 121, true, 120.5 }, { 121.6, 121, true, 121.5 }, { 122, 121, true, 121.5 } },
            std::nullopt },
        { "the swapped track's picture, then the next track's, counted from the next one",
            { { 121, 121, true, 120.5 }, { 121.1, 121, false, std::nullopt }, { 122.9, 121, true, 122.8 },
                { 123, 122.9, true, 122.8 }, { 123.5, 123.4, true, 122.8 } },
            "PICTURE BACK 12.9s after the picture stopped" },
        { "only a frame of the earlier track", { { 121, 121, true, 121.5 }, { 122, 121, true, 121.5 } },
            std::nullopt },
    };
    for (const auto& c : cases) {
        PictureReveal reveal(false);
        RevealRun run;
        reveal.tick(frameAt(100, 100, 101, 1280), run.at(101));
        reveal.openGap(110, "the host left, and came back");
        for (const auto& step : c.steps) {
            auto context = run.at(step.now);
            context.hasTrack = step.hasTrack;
            context.trackSubscribedAt = step.subscribedAt;
            reveal.tick(frameAt(100, 100, step.last, 1280), context);
        }
        std::optional<std::string> back;
        for (const auto& line : run.lines)
            if (line.find("PICTURE BACK") != std::string::npos)
                back = line;
        if (c.back) {
            ASSERT_TRUE(back) << c.what;
            EXPECT_NE(back->find(*c.back), std::string::npos) << c.what << ": " << *back;
            EXPECT_FALSE(reveal.pictureGapStartedAt) << c.what;
        } else {
            EXPECT_FALSE(back) << c.what << ": " << back.value_or("");
            EXPECT_TRUE(reveal.pictureGapStartedAt) << c.what;
        }
    }
}

} // namespace
} // namespace kovra
