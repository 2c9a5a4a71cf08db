// The picture's small decisions: touch intent, the fit-the-other-Mac ask, present stages, the dead
// path watch, the watch report, the lease pieces, the chip's words, fit and per-device settings.
#include "app/shell/diag_log.h"
#include "app/shell/notification_center.h"
#include "app/viewer/picture/dead_path_watch.h"
#include "app/viewer/picture/host_away_wording.h"
#include "app/viewer/picture/lease_seat.h"
#include "app/viewer/picture/mac_fit_ask.h"
#include "app/viewer/picture/picture_chip_text.h"
#include "app/viewer/picture/present_stages.h"
#include "app/viewer/picture/quality_stores.h"
#include "app/viewer/picture/surface_layers.h"
#include "app/viewer/picture/touch_intent.h"
#include "app/viewer/picture/watch_report.h"
#include "app/viewer/support/picture_fit.h"
#include "app/viewer/support/pointer_afterimage.h"
#include "engine/input/input_clocks.h"
#include "support/temp_home.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <vector>

namespace kovra::viewer {
namespace {

using Out = TouchIntent::Out;

Out downAt(double x, double y, int clicks)
{
    return { Out::Kind::down, { x, y }, clicks };
}
Out dragTo(double x, double y)
{
    return { Out::Kind::drag, { x, y }, 0 };
}
Out upAt(double x, double y)
{
    return { Out::Kind::up, { x, y }, 0 };
}

TEST(TouchIntentSteps, TapsDragsHoldsAndHandOffs)
{
    TouchIntent t;
    EXPECT_TRUE(t.began(1, { 100, 100 }, 0).empty());
    EXPECT_EQ(t.ended({ 103, 100 }, 0.1, false), (std::vector<Out> { downAt(100, 100, 1), upAt(100, 100) }));
    t.began(1, { 110, 110 }, 0.3);
    EXPECT_EQ(t.ended({ 110, 110 }, 0.4, false), (std::vector<Out> { downAt(110, 110, 2), upAt(110, 110) }));
    t.began(1, { 110, 110 }, 0.5);
    EXPECT_EQ(t.ended({ 110, 110 }, 0.6, false)[0], downAt(110, 110, 1)); // the third tap counts 1 again

    TouchIntent cancelled;
    cancelled.began(1, { 5, 5 }, 0);
    EXPECT_TRUE(cancelled.ended({ 5, 5 }, 0.1, true).empty());

    TouchIntent drag;
    drag.began(1, { 0, 0 }, 0);
    EXPECT_TRUE(drag.moved(1, { 6, 7 }, 0.1).empty()); // 9.2 points: still inside the slop
    EXPECT_EQ(drag.moved(1, { 6, 8 }, 0.2), (std::vector<Out> { downAt(0, 0, 1), dragTo(6, 8) }));
    EXPECT_EQ(drag.ended({ 9, 9 }, 0.3, false), (std::vector<Out> { upAt(9, 9) }));

    TouchIntent hold;
    hold.began(1, { 20, 20 }, 1.0);
    EXPECT_TRUE(hold.held(1.448).empty());
    EXPECT_EQ(hold.held(1.449), (std::vector<Out> { downAt(20, 20, 1) }));
    EXPECT_EQ(hold.began(2, { 20, 20 }, 1.6), (std::vector<Out> { upAt(20, 20) }));
    EXPECT_TRUE(hold.moved(1, { 80, 80 }, 1.7).empty());
    EXPECT_TRUE(hold.ended({ 80, 80 }, 1.8, false).empty());
    EXPECT_FALSE(hold.active());

    TouchIntent two;
    EXPECT_TRUE(two.began(2, { 1, 1 }, 0).empty());
    EXPECT_TRUE(two.moved(2, { 50, 50 }, 0.1).empty());
    EXPECT_TRUE(two.ended({ 50, 50 }, 0.2, false).empty());

    TouchClickOwnership owner;
    EXPECT_TRUE(owner.touchesBegan());
    EXPECT_FALSE(owner.acceptSystemClick(true, false, 0.1));
    owner.touchesEnded(1.0);
    EXPECT_FALSE(owner.acceptSystemClick(true, false, 1.5));
    EXPECT_TRUE(owner.acceptSystemClick(true, false, 1.51));
    EXPECT_FALSE(owner.touchesBegan()); // the system's click owns the moment until its up
    EXPECT_TRUE(owner.acceptSystemClick(false, true, 1.6));
    EXPECT_EQ(owner.owner, TouchClickOwnership::Owner::none);
}

MacFitAsk::Input favourable()
{
    MacFitAsk::Input in;
    in.enabled = true;
    in.hostSupports = true;
    in.canDrive = true;
    in.viewPx = { 2400, 1500 };
    in.viewPxSettled = true;
    in.streamPx = { 1800, 1125 };
    in.streamStable = true;
    in.floor = MacFitAsk::FloorState::mine;
    return in;
}

// A full-screen, hidden window that moved 3 s ago to a display remembered as 2560x1600.
MacFitAsk::ScreenChange movedToRemembered(bool alreadyAsked)
{
    MacFitAsk::ScreenChange change;
    change.secondsAgo = 3;
    change.remembered = MacFitAsk::SizeI { 2560, 1600 };
    change.fullScreen = true;
    change.askedRemembered = alreadyAsked;
    change.hidden = true;
    return change;
}

TEST(MacFitAskDecision, WaitsAndAsks)
{
    using namespace MacFitAsk;
    const auto with = [](std::function<void(Input&)> tweak) {
        auto in = favourable();
        tweak(in);
        return in;
    };
    struct Case {
        const char* name;
        Input input;
        Decision expected;
    };
    const Case cases[] = {
        { "switched off", with([](Input& i) { i.enabled = false; }), Wait { "off in the View menu" } },
        { "final refusal", with([](Input& i) {
             i.refusal = Refusal { "tooManyChanges", 500 };
         }),
            Wait { "the other computer said no on this connection (tooManyChanges)" } },
        { "long refusal", with([](Input& i) {
             i.refusal = Refusal { "personReturned", 200 };
         }),
            Wait { "the other computer said no a moment ago (personReturned)" } },
        { "refusal at 119 s", with([](Input& i) {
             i.refusal = Refusal { "busy", 119 };
         }),
            Wait { "the other computer said no a moment ago (busy)" } },
        { "refusal at 120 s", with([](Input& i) {
             i.refusal = Refusal { "busy", 120 };
         }),
            Wait { "the shapes already match" } },
        { "other driver", with([](Input& i) { i.floor = FloorState::other; }),
            Wait { "another device is driving the other computer; this window is fitted the moment this computer "
                   "drives it" } },
        { "opening ask before settling", with([](Input& i) {
             i.opening = SizeI { 1200, 760 };
             i.streamStable = false;
         }),
            Ask { 1200, 760 } },
        { "opening too small", with([](Input& i) {
             i.opening = SizeI { 1198, 760 };
             i.streamStable = false;
         }),
            Wait { "the picture has not settled" } },
        { "same shape", favourable(), Wait { "the shapes already match" } },
        { "starved picture, target rounded to even", with([](Input& i) {
             i.viewPx = { 2401, 1501 };
             i.streamPx = { 1600, 1000 };
         }),
            Ask { 2400, 1500 } },
        { "out of asks", with([](Input& i) {
             i.streamPx = { 1600, 1000 };
             i.asks = 8;
         }),
            Wait { "asked 8 times on this connection" } },
        { "asked 5 s ago, starved", with([](Input& i) {
             i.streamPx = { 1600, 1000 };
             i.lastAsk = SizeI { 2400, 1500 };
             i.lastAskSecondsAgo = 5;
         }),
            Wait { "already asked for this shape" } },
        { "asked 10 s ago, starved", with([](Input& i) {
             i.streamPx = { 1600, 1000 };
             i.lastAsk = SizeI { 2400, 1500 };
             i.lastAskSecondsAgo = 10;
         }),
            Ask { 2400, 1500 } },
        { "moved to a remembered display while hidden", with([](Input& i) {
             i.lastAsk = SizeI { 1800, 1100 };
             i.screenChange = movedToRemembered(false);
         }),
            Ask { 2560, 1600 } },
        { "remembered size already asked, hidden", with([](Input& i) {
             i.lastAsk = SizeI { 2560, 1600 };
             i.screenChange = movedToRemembered(true);
         }),
            Wait { "the window is hidden" } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(decide(c.input), c.expected) << c.name;
}

TEST(PresentStagesFigures, HopsStallsAndRefreshMatching)
{
    PresentStages stages;
    EXPECT_EQ(stages.drain(), PresentFields {});

    for (int k = 0; k < 4; ++k) {
        stages.arrived(k, 10.0);
        stages.enqueued(k, 10.0 + 0.002 * (k + 1), true);
    }
    stages.enqueued(99, 10.25, false); // never arrived: no hop, but a stall gap and a not-ready
    stages.arrived(50, 11.0);
    stages.enqueued(50, 10.9, true); // arrived after its enqueue: no hop
    auto f = stages.drain();
    EXPECT_EQ(f.hopMs, "4.0");
    EXPECT_EQ(f.n, "4");
    EXPECT_EQ(f.notReady, "1");
    EXPECT_EQ(f.stallMs, "650.0");
    EXPECT_EQ(stages.drain().stallMs, "–");

    stages.beginSession();
    stages.enqueued(1, 20.0, true);
    EXPECT_EQ(stages.drain().stallMs, "–");

    // A frame enqueued before the previous refresh's target is charged to that target.
    PresentStages vs;
    vs.vsync(1.000, 1.016);
    vs.enqueued(1, 1.010, true); // before the previous target 1.016
    vs.enqueued(2, 1.040, true); // after the next target: stays pending
    vs.vsync(1.016, 1.032);
    auto g = vs.drain();
    EXPECT_EQ(g.vsyncWaitMs, "6.0");
    EXPECT_EQ(g.refreshMs, "16.0");
    vs.vsync(1.032, 1.048);
    EXPECT_EQ(vs.drain().vsyncWaitMs, "8.0");

    EXPECT_EQ(PresentStages::p50({ 8, 2, 6, 4 }), 4);
}

// A picture that stops while the path's reports stop advancing too (the far end's link went):
// the seat reads what arrived of the host instead, and what it tells counts from the last picture:
// the pill at 5 s of no picture, the card at 15 s, each with those seconds. Twice: the second
// outage comes once the counters are read again after the first.
TEST(DeadPathWatchVerdicts, AnOutageIsToldFromTheLastPictureThePillAtFiveSecondsTheCardAtFifteen)
{
    using Kind = DeadPathWatch::Verdict::Kind;
    const double wall = 1.8e9;
    // Seconds of the picture flowing, then stopped: [0, 10] and [30, 40] flow, the rest is dark.
    const auto flowing = [](double t) { return t <= 10 || (t >= 30 && t <= 40); };
    DeadPathRoads watch;
    struct Outage {
        double last;
        std::optional<double> silentSince, pillAt, cardAt;
        std::string pillText, cardFoot;
    };
    std::vector<Outage> outages;
    double moved = 0, frames = 0, reportAt = 5000;
    for (double t = 0; t <= 60; t += 1) {
        const double now = wall + t;
        // The counters' report keeps the media stack's clock; it goes on for 3 s after the picture
        // stopped (its counters still, so the watch asks the host for a pong), then stops.
        if (flowing(t) || t - moved <= 3)
            reportAt += 1;
        if (flowing(t)) {
            moved = t;
            frames += 30;
        } else if (outages.empty() || outages.back().last != moved) {
            outages.push_back({ moved, {}, {}, {}, {}, {} });
        }
        const std::optional<DeadPathWatch::Sample> report
            = DeadPathWatch::Sample { reportAt, std::uint64_t(frames * 2), 0, std::string("pair-1") };
        // What arrived of the host: the pictures shown (the test's host answers no ping).
        const auto verdict = watch.tick(now, true, report, true, std::uint64_t(frames));
        if (flowing(t)) {
            EXPECT_EQ(verdict.kind, Kind::alive) << t;
            continue;
        }
        Outage& o = outages.back();
        if (verdict.kind == Kind::dead && !o.silentSince)
            o.silentSince = now - verdict.silentFor;
        if (!o.silentSince)
            continue;
        SurfaceFacts facts;
        facts.name = "Studio";
        facts.revealed = true;
        facts.linkTroubleAttempt = 1;
        facts.linkTroubleSeconds = int(now - *o.silentSince);
        facts.pictureLossCause = { PictureLossCause::Kind::hostSilent };
        const auto layers = SurfaceLayout::decide(facts, now);
        ASSERT_EQ(layers.overlay, SurfaceLayers::Overlay::trouble);
        const auto shown = LinkTrouble::overlay(layers.trouble, now, HostAwayWording::shared());
        if (shown.pill && !o.pillAt) {
            o.pillAt = now;
            o.pillText = shown.pill->text;
        }
        if (shown.card && !o.cardAt) {
            o.cardAt = now;
            o.cardFoot = shown.card->footLeft;
        }
    }
    ASSERT_EQ(outages.size(), 2u);
    for (const Outage& o : outages) {
        SCOPED_TRACE("the outage after " + std::to_string(int(o.last)) + " s");
        const double last = wall + o.last;
        ASSERT_TRUE(o.silentSince) << "the outage was never called";
        EXPECT_EQ(*o.silentSince, last) << "the silence counts from the watch's look, not the last picture";
        ASSERT_TRUE(o.pillAt && o.cardAt);
        EXPECT_GE(*o.pillAt - last, 5);
        EXPECT_LE(*o.pillAt - last, 6) << "the pill came " << *o.pillAt - last << " s after the last picture";
        EXPECT_NE(o.pillText.find(" · " + std::to_string(int(*o.pillAt - last)) + "s"), std::string::npos)
            << o.pillText;
        EXPECT_EQ(*o.cardAt - last, 15)
            << "the card came " << *o.cardAt - last << " s after the last picture";
        EXPECT_NE(o.cardFoot.find("15s"), std::string::npos) << o.cardFoot;
    }
}

// The pill's seconds and the log's "nothing arrived for" are one count, from the last picture or
// packet: a picture that stopped between two looks counts from the picture, not from the look that
// saw it, and both say the nearest whole second (5.6 s are 6s on both).
TEST(DeadPathWatchVerdicts, ThePillAndTheLogCountTheSameSecondsFromTheLastArrival)
{
    using Kind = DeadPathWatch::Verdict::Kind;
    struct Case {
        const char* what;
        bool counters; ///< the path's counters read; else only what arrived of the host
        double silentFor;
        const char* said;
    };
    const Case cases[] = {
        { "the last picture 0.5 s before the look that saw it", false, 5.5, "nothing arrived for 6s" },
        { "counters read at uneven times", true, 5.6, "nothing arrived for 6s" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DeadPathRoads watch;
        std::optional<DeadPathWatch::Verdict> dead;
        double deadAt = 0;
        // Looks at 100.8, 101.8, ...; the pictures stop at 100.3 (the counters' reports, in the
        // media stack's clock, come at uneven times and stop moving after 5000).
        const double reports[] = { 4999, 5000, 5001.2, 5002.3, 5003.4, 5004.5, 5005.6, 5006.7 };
        for (int i = 0; i < 8 && !dead; ++i) {
            const double now = 99.8 + i;
            const auto rx = std::uint64_t(i < 2 ? 10 * (i + 1) : 20);
            std::optional<DeadPathWatch::Sample> report;
            if (c.counters)
                report = DeadPathWatch::Sample { reports[i], rx, 0, std::string("pair-1") };
            const auto heard = std::uint64_t(i < 2 ? 30 * (i + 1) : 60);
            const auto verdict = watch.tick(
                now, true, report, true, heard, i < 2 ? std::optional<double>(now - 0.5) : 100.3);
            if (verdict.kind == Kind::dead) {
                dead = verdict;
                deadAt = now;
            }
        }
        ASSERT_TRUE(dead);
        EXPECT_NEAR(dead->silentFor, c.silentFor, 1e-9);
        EXPECT_NE(dead->why.find(c.said), std::string::npos) << dead->why;
        // The pill the seat shows then, counted from the same start.
        LinkTroubleFacts facts;
        facts.name = "Studio";
        facts.attempt = 1;
        facts.seconds = LinkTrouble::wholeSeconds(deadAt - (deadAt - dead->silentFor));
        facts.cause = { PictureLossCause::Kind::hostSilent };
        const auto shown = LinkTrouble::overlay(facts, 0, HostAwayWording::shared());
        ASSERT_TRUE(shown.pill);
        EXPECT_EQ(shown.pill->text, "Studio is not answering \u00b7 6s");
    }
}

TEST(DeadPathWatchVerdicts, SilenceChecksAndPings)
{
    using Kind = DeadPathWatch::Verdict::Kind;
    const auto sample = [](double at, std::uint64_t rx, std::optional<std::uint64_t> tx) {
        return DeadPathWatch::Sample { at, rx, tx, std::string("pair-1") };
    };
    DeadPathWatch checks;
    EXPECT_EQ(checks.tick(100, true, sample(1, 10, 0)).kind, Kind::alive);
    EXPECT_EQ(checks.tick(101, true, sample(2, 20, 0)).kind, Kind::alive);
    EXPECT_EQ(checks.tick(102, true, sample(3, 20, 1)).kind, Kind::alive);
    EXPECT_EQ(checks.tick(103, true, sample(4, 20, 2)).kind, Kind::alive);
    const auto dead = checks.tick(104, true, sample(5, 20, 3));
    EXPECT_EQ(dead,
        (DeadPathWatch::Verdict {
            Kind::dead, "nothing arrived for 3s while 3 connectivity checks went unanswered", 3 }));
    EXPECT_EQ(checks.tick(105, true, sample(6, 20, 4)).kind, Kind::waiting);

    DeadPathWatch pings;
    pings.tick(100, true, sample(1, 10, std::nullopt));
    pings.tick(101, true, sample(2, 10, std::nullopt));
    pings.tick(102, true, sample(3, 10, std::nullopt));
    EXPECT_EQ(pings.tick(103, true, sample(4, 10, std::nullopt)).kind, Kind::askPing);
    EXPECT_EQ(pings.tick(104, true, sample(5, 10, std::nullopt)).kind, Kind::waiting);
    EXPECT_EQ(pings.tick(105, true, sample(6, 10, std::nullopt)),
        (DeadPathWatch::Verdict {
            Kind::dead, "nothing arrived for 5s and the host did not answer a ping in 2s", 5 }));
    EXPECT_EQ(pings.tick(106, true, sample(7, 11, std::nullopt)).kind, Kind::alive); // resumed

    // A partial report (no path counters) between two full ones keeps the baseline and the ping.
    DeadPathWatch partial;
    partial.tick(100, true, sample(1, 10, std::nullopt));
    partial.tick(101, true, sample(2, 10, std::nullopt));
    partial.tick(102, true, sample(3, 10, std::nullopt));
    EXPECT_EQ(partial.tick(103, true, sample(4, 10, std::nullopt)).kind, Kind::askPing);
    EXPECT_EQ(partial.tick(104, true, std::nullopt).kind, Kind::waiting);
    EXPECT_EQ(partial.tick(105, true, sample(6, 10, std::nullopt)),
        (DeadPathWatch::Verdict {
            Kind::dead, "nothing arrived for 5s and the host did not answer a ping in 2s", 5 }));

    // A silent path whose counters then go away (the media stack dropped its failed pair) is dead
    // once the ping is unanswered, not a reason to start over; it stays so while they are gone.
    DeadPathWatch gone;
    gone.tick(100, true, sample(100, 10, std::nullopt));
    gone.tick(101, true, sample(101, 10, std::nullopt));
    gone.tick(102, true, sample(102, 10, std::nullopt));
    EXPECT_EQ(gone.tick(103, true, sample(103, 10, std::nullopt)).kind, Kind::askPing);
    EXPECT_EQ(gone.tick(104, true, std::nullopt).kind, Kind::waiting);
    EXPECT_EQ(gone.tick(105, true, std::nullopt).kind, Kind::waiting);
    EXPECT_EQ(gone.tick(106, true, std::nullopt),
        (DeadPathWatch::Verdict { Kind::dead,
            "nothing arrived for 6s, the host did not answer a ping in 3s and the path's counters went "
            "away",
            6 }));
    EXPECT_EQ(gone.tick(107, true, std::nullopt).kind, Kind::waiting);
    EXPECT_EQ(gone.tick(108, true, sample(108, 12, std::nullopt)).kind, Kind::alive) << "back";
    // The reports keep the media stack's monotonic clock and the watch ticks with the wall clock:
    // the same silence is called as late, and told in the same seconds.
    DeadPathWatch clocks;
    const double wall = 1.8e9;
    clocks.tick(wall, true, sample(5000, 10, std::nullopt));
    clocks.tick(wall + 1, true, sample(5001, 10, std::nullopt));
    clocks.tick(wall + 2, true, sample(5002, 10, std::nullopt));
    EXPECT_EQ(clocks.tick(wall + 3, true, sample(5003, 10, std::nullopt)).kind, Kind::askPing);
    EXPECT_EQ(clocks.tick(wall + 4, true, std::nullopt).kind, Kind::waiting);
    EXPECT_EQ(clocks.tick(wall + 5, true, std::nullopt).kind, Kind::waiting);
    EXPECT_EQ(clocks.tick(wall + 6, true, std::nullopt),
        (DeadPathWatch::Verdict { Kind::dead,
            "nothing arrived for 6s, the host did not answer a ping in 3s and the path's counters went "
            "away",
            6 }));
    // Without a ping out, counters that go away still only say the path cannot be read.
    DeadPathWatch quiet;
    quiet.tick(100, true, sample(100, 10, std::nullopt));
    quiet.tick(101, true, sample(101, 10, std::nullopt));
    quiet.tick(102, true, std::nullopt);
    quiet.tick(103, true, std::nullopt);
    EXPECT_EQ(quiet.tick(104, true, std::nullopt).kind, Kind::unmeasured);

    // Where the media stack reports no counters, what arrived of the host at all (frames shown and
    // answers to pings) is read the same way: a still picture whose ping is answered stays alive, one
    // whose ping goes unanswered is dead, told as long as nothing has arrived.
    const auto seen = [](double at, std::uint64_t arrived) {
        return DeadPathWatch::Sample { at, arrived, std::nullopt, std::string("picture") };
    };
    DeadPathWatch picture;
    for (int t = 0; t < 3; ++t)
        EXPECT_EQ(picture.tick(200 + t, true, seen(200 + t, 30 + 30 * t)).kind, Kind::alive);
    picture.tick(203, true, seen(203, 90));
    picture.tick(204, true, seen(204, 90));
    EXPECT_EQ(picture.tick(205, true, seen(205, 90)).kind, Kind::askPing);
    EXPECT_EQ(picture.tick(206, true, seen(206, 91)).kind, Kind::alive) << "the pong arrived";
    picture.tick(207, true, seen(207, 91));
    picture.tick(208, true, seen(208, 91));
    EXPECT_EQ(picture.tick(209, true, seen(209, 91)).kind, Kind::askPing);
    EXPECT_EQ(picture.tick(210, true, seen(210, 91)).kind, Kind::waiting);
    EXPECT_EQ(picture.tick(211, true, seen(211, 91)),
        (DeadPathWatch::Verdict {
            Kind::dead, "nothing arrived for 5s and the host did not answer a ping in 2s", 5 }));

    DeadPathWatch pair;
    pair.tick(100, true, sample(1, 10, std::nullopt));
    auto moved = sample(2, 10, std::nullopt);
    moved.pairID = "pair-2";
    EXPECT_EQ(pair.tick(101, true, moved).kind, Kind::alive);
    EXPECT_EQ(pair.tick(104, true, sample(3, 10, std::nullopt)),
        (DeadPathWatch::Verdict {
            Kind::unmeasured, "the watch did not tick for 3s, so the baseline restarts" }));
    EXPECT_EQ(pair.tick(105, true, sample(4, 10, std::nullopt)).kind, Kind::alive);
    pair.tick(106, true, sample(4, 10, std::nullopt));
    pair.tick(107, true, sample(4, 10, std::nullopt));
    EXPECT_EQ(pair.tick(108, true, sample(4, 10, std::nullopt)),
        (DeadPathWatch::Verdict {
            Kind::unmeasured, "the stats report stopped advancing, so the path cannot be read" }));
    EXPECT_EQ(pair.tick(109, true, DeadPathWatch::Sample { 5, std::nullopt, std::nullopt, std::nullopt }),
        (DeadPathWatch::Verdict {
            Kind::unmeasured, "the SDK reported no packet counters for the media path" }));
    EXPECT_EQ(pair.tick(110, false, sample(6, 1, 1)).kind, Kind::disarmed);
    EXPECT_FALSE(pair.fired);
}

// The seat reads the path twice: its counters, and what arrived of the host at all. Each row is
// an outage or a still screen, one reading a second; the first dead verdict must come in the
// second given (the seat's bound), or never.
TEST(DeadPathWatchVerdicts, TheTwoReadingsOfTheSeat)
{
    using Kind = DeadPathWatch::Verdict::Kind;
    enum class Stats { fresh, fresher, none, noCounters, reread, switched, rekeyed, fell, restored };
    struct Row {
        const char* name;
        // From second 0: the stats report of each second (fresh: the same counters in a new
        // report; fresher: counters that moved; reread: the last report again, delivered;
        // switched: the same counters on another pair; rekeyed: the same pair, its sum read without
        // the transport's count, as when the stream's entry is stood in for; fell: the same entries
        // counting less; restored: the first entries and sum again).
        std::vector<Stats> stats;
        bool answersPings; ///< the host's answers arrive (no picture arrives after second 0)
        std::optional<int> deadAt; ///< the second of the first dead verdict, if any
    };
    const auto repeat = [](std::vector<Stats> head, Stats tail, int n) {
        while (int(head.size()) < n)
            head.push_back(tail);
        return head;
    };
    const Row rows[] = {
        // The LAN leg's media stack gives no counters: the pictures and the pings tell.
        { "no counters, link cut", repeat({}, Stats::none, 30), false, 5 },
        // As met on the LAN leg: counters that stand still, go away for a report, then the last
        // report is delivered again and again (it stopped advancing).
        { "counters stop advancing, link cut",
            repeat({ Stats::fresh, Stats::fresh, Stats::fresh, Stats::fresh, Stats::noCounters },
                Stats::reread, 30),
            false, 5 },
        { "counters go away, link cut", repeat({ Stats::fresh, Stats::fresh }, Stats::noCounters, 30), false,
            5 },
        // As met on a LAN walk: in an outage the counters go away and come back as they were, or
        // the media stack picks another pair; neither is a packet arrived.
        { "counters go away and come back unchanged, link cut",
            repeat({ Stats::fresh, Stats::fresh, Stats::noCounters, Stats::noCounters, Stats::noCounters },
                Stats::fresh, 30),
            false, 5 },
        { "the pair switches with no packet, link cut",
            repeat({ Stats::fresh, Stats::fresh, Stats::fresh, Stats::fresh, Stats::switched }, Stats::fresh, 30),
            false, 5 },
        // A host whose screen does not change sends no picture; it answers the pings.
        { "still screen, no counters", repeat({}, Stats::none, 60), true, std::nullopt },
        { "still screen, counters stuck", repeat({ Stats::fresh }, Stats::reread, 60), true, std::nullopt },
        // As met on the next LAN walk: 5.4 s into a cut the report's stream entry changed id (the
        // stand-in for an entry the media stack left out), the transport fell out of the sum and it
        // read lower, just as the pictures would have called it; a count may also go down, or the
        // entries come back. None is a packet arrived.
        { "the stream's entry is re-keyed when the outage is due, link cut",
            repeat({ Stats::fresh, Stats::fresh, Stats::fresh, Stats::fresh, Stats::fresh, Stats::rekeyed },
                Stats::fresh, 30),
            false, 5 },
        { "a counter goes down, link cut",
            repeat({ Stats::fresh, Stats::fresh, Stats::fresh, Stats::fresh, Stats::fresh, Stats::fell },
                Stats::fresh, 30),
            false, 5 },
        { "re-keyed, then the first entries again, link cut",
            repeat(
                { Stats::fresh, Stats::fresh, Stats::fresh, Stats::rekeyed, Stats::fresh, Stats::restored },
                Stats::fresh, 30),
            false, 5 },
        // Counters that move say the path carries packets, whatever the pictures do; also once
        // they moved on re-keyed entries.
        { "counters move, nothing shown", repeat({}, Stats::fresher, 60), false, std::nullopt },
        { "re-keyed, then counters move, nothing shown",
            repeat({ Stats::fresh, Stats::rekeyed }, Stats::fresher, 60), false, std::nullopt },
    };
    for (const auto& row : rows) {
        DeadPathRoads roads;
        std::uint64_t heard = 0, rx = 100;
        double reportAt = 5000;
        std::optional<DeadPathWatch::Sample> last;
        std::string pair = "pair-1";
        const std::string full = ": T1.packetsReceived packetsReceived requestsReceived";
        std::string source = full;
        std::uint64_t transportShare = 0;
        std::optional<int> deadAt;
        bool pingOut = false;
        for (int t = 0; t < int(row.stats.size()); ++t) {
            if (t == 0)
                heard = 1; // the last picture: none after it (the link is cut, or the screen still)
            if (pingOut && row.answersPings)
                ++heard; // the answer to the last tick's ping
            pingOut = false;
            std::optional<DeadPathWatch::Sample> stats;
            bool arrived = true;
            switch (row.stats[std::size_t(t)]) {
            case Stats::switched:
                pair = "pair-2";
                [[fallthrough]];
            case Stats::fresh:
                stats = DeadPathWatch::Sample { ++reportAt, rx, std::nullopt, pair + source };
                break;
            case Stats::fresher:
                stats = DeadPathWatch::Sample { ++reportAt, rx += 7, std::nullopt, pair + source };
                break;
            case Stats::rekeyed:
                transportShare = 60;
                source = ": packetsReceived requestsReceived";
                stats
                    = DeadPathWatch::Sample { ++reportAt, rx -= transportShare, std::nullopt, pair + source };
                break;
            case Stats::fell:
                stats = DeadPathWatch::Sample { ++reportAt, rx -= 40, std::nullopt, pair + source };
                break;
            case Stats::restored:
                source = full;
                stats
                    = DeadPathWatch::Sample { ++reportAt, rx += transportShare, std::nullopt, pair + source };
                break;
            case Stats::none:
                break;
            case Stats::noCounters:
                stats = DeadPathWatch::Sample { ++reportAt, std::nullopt, std::nullopt, std::nullopt };
                break;
            case Stats::reread:
                stats = last;
                break;
            }
            if (stats && stats->rx)
                last = stats; // a partial report is not the one delivered again
            const auto verdict = roads.tick(1.8e9 + t, true, stats, arrived, heard);
            pingOut = verdict.kind == Kind::askPing;
            if (verdict.kind == Kind::dead && !deadAt) {
                deadAt = t;
                EXPECT_GE(verdict.silentFor, 3) << row.name;
            }
        }
        EXPECT_EQ(deadAt, row.deadAt) << row.name;
    }
}

// A still host screen after an outage: no picture comes, and the ping's answer may wait seconds
// on the data channel. Packets on the path again are the host's machine answering, told the tick
// they move (`answered`), once per outage; a new baseline is no packet, and counters that never
// stopped end nothing. One reading a second: 'm' the counters moved, 's' still, '-' none in the
// report, 'p' another pair (a new baseline), 'a' the host's answer to a ping arrives.
TEST(DeadPathWatchVerdicts, PacketsOnThePathAgainAreTheHostAnswering)
{
    using Kind = DeadPathWatch::Verdict::Kind;
    struct Row {
        const char* what;
        std::string readings;
        std::optional<int> deadAt, answeredAt;
    };
    const Row rows[] = {
        { "this computer's link cut 8 s, then back", "mmssssssssmmm", 5, 10 },
        { "the counters went away in the outage, then a new pair, then packets", "mmss---------pmm", 11, 14 },
        { "back on a new pair that does not move yet", "mmss------pssss", 11, std::nullopt },
        { "the counters never read: only the ping's answer ends it", "------------a--", 5, std::nullopt },
        { "a still screen whose path stays alive", "mmmmmmmmmmmmmmm", std::nullopt, std::nullopt },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        DeadPathRoads roads;
        std::uint64_t rx = 100, heard = 1;
        double reportAt = 5000;
        std::string pair = "pair-1";
        std::optional<int> deadAt, answeredAt;
        int answers = 0;
        for (int t = 0; t < int(row.readings.size()); ++t) {
            const char r = row.readings[std::size_t(t)];
            std::optional<DeadPathWatch::Sample> stats;
            if (r == 'p')
                pair = "pair-2";
            if (r == 'm')
                rx += 7;
            if (r == 'a')
                ++heard;
            if (r != '-' && r != 'a')
                stats = DeadPathWatch::Sample { ++reportAt, rx, std::nullopt, pair };
            const auto verdict = roads.tick(1.8e9 + t, true, stats, true, heard);
            if (verdict.kind == Kind::dead && !deadAt)
                deadAt = t;
            if (verdict.kind == Kind::answered) {
                ++answers;
                answeredAt = t;
            }
        }
        EXPECT_EQ(deadAt, row.deadAt);
        EXPECT_EQ(answeredAt, row.answeredAt);
        EXPECT_LE(answers, 1) << "one outage answered more than once";
    }
}

TEST(DeadPathWatchVerdicts, ReportsSlowerThanTheTicksAreNotStuckOnes)
{
    using Kind = DeadPathWatch::Verdict::Kind;
    const auto sample = [](double at, std::uint64_t rx) {
        return DeadPathWatch::Sample { at, rx, std::nullopt, std::string("pair-1") };
    };
    struct Step {
        double now;
        double at; // the report's own time
        bool arrived;
        Kind want;
    };
    // Reports every 4 s, read once a second: the ticks between re-read the last one.
    const Step steps[] = {
        { 100, 1, true, Kind::alive }, { 101, 1, false, Kind::alive }, { 102, 1, false, Kind::alive },
        { 103, 1, false, Kind::alive }, // 3 s without a new report: not "stopped advancing"
        { 104, 4, true, Kind::askPing }, // 3 s quiet on the reports' clock
        { 105, 4, false, Kind::waiting }, { 106, 4, false, Kind::waiting }, { 107, 4, false, Kind::waiting },
        { 108, 8, true, Kind::dead }, { 109, 8, true, Kind::waiting },
        { 111, 8, true, Kind::unmeasured }, // delivered reports that do not advance
    };
    DeadPathWatch watch;
    for (const auto& s : steps)
        EXPECT_EQ(watch.tick(s.now, true, sample(s.at, 10), s.arrived).kind, s.want) << "tick at " << s.now;
    EXPECT_EQ(watch.tick(112, true, sample(9, 10)).kind, Kind::alive) << "a fresh baseline";
}

TEST(WatchReportRules, HiddenVisibleAndScreenSharing)
{
    using Action = WatchReport::Action;
    WatchReport brief;
    brief.windowVisible = false;
    brief.applyVisibility(0);
    EXPECT_EQ(brief.tick(59, true, true), Action::none);
    brief.windowVisible = true;
    EXPECT_EQ(brief.applyVisibility(59.5), Action::none); // 59 s hidden: nothing was said

    WatchReport long_;
    long_.windowVisible = false;
    long_.applyVisibility(0);
    EXPECT_EQ(long_.tick(60, false, true), Action::none); // host without "watching"
    EXPECT_EQ(long_.tick(60, true, false), Action::none); // not live
    EXPECT_EQ(long_.tick(60, true, true), Action::hidden);
    EXPECT_FALSE(long_.reportedScreenSharing);
    long_.rejoined();
    long_.windowVisible = true;
    EXPECT_EQ(long_.applyVisibility(70), Action::visible); // the host may still hold the report

    WatchReport ss;
    ss.windowVisible = false;
    ss.applyVisibility(0);
    ss.screenSharingInFront = true;
    ss.screenSharingSince = 0;
    EXPECT_EQ(ss.tick(1.9, true, true), Action::none);
    EXPECT_EQ(ss.tick(2.0, true, true), Action::hidden);
    EXPECT_TRUE(ss.reportedScreenSharing);
    ss.screenSharingInFront = false;
    EXPECT_EQ(ss.tick(3, true, true), Action::screenSharing);
    EXPECT_FALSE(ss.reportedScreenSharing);
    ss.screenSharingInFront = true;
    ss.screenSharingSince = 4;
    EXPECT_EQ(ss.tick(5, true, true), Action::none);
    EXPECT_EQ(ss.tick(6, true, true), Action::screenSharing);

    WatchReport covered;
    covered.windowVisible = false;
    covered.lock = WatchReport::Lock::coveredWatched;
    EXPECT_EQ(covered.applyVisibility(0), Action::none);
    EXPECT_TRUE(covered.visible);
    covered.followParked = true;
    covered.applyVisibility(1);
    EXPECT_FALSE(covered.visible);
    covered.followParked = false;
    EXPECT_EQ(covered.applyVisibility(2), Action::none); // nothing was reported meanwhile
}

class RecordingColdOpenFacts : public ColdOpenFacts {
public:
    bool sessionWindowOpen(const std::string&) const override { return windowOpen; }
    bool drivenRemotely() const override { return driven; }
    std::optional<double> keyIdleSeconds() const override { return keyIdle; }
    bool followHere() const override { return true; }
    bool secureEventInput() const override { return false; }
    bool viewersConnected() const override { return viewers; }
    void openFocusLink(const std::string& link) override { opened.push_back(link); }
    bool windowOpen = false;
    bool driven = false;
    std::optional<double> keyIdle = 120;
    bool viewers = false;
    std::vector<std::string> opened;
};

TEST(LeasePieces, ParseHandCloseAndColdOpen)
{
    using nlohmann::json;
    const auto lease = LeaseSeat::parse(json::parse(R"({"t":"lease","gen":7,"dev":null})"));
    ASSERT_TRUE(lease);
    EXPECT_EQ(*lease, (LeaseSeat::Lease { 7, std::nullopt, "", std::nullopt, std::nullopt }));
    EXPECT_FALSE(LeaseSeat::parse(json::parse(R"({"t":"lease"})")));
    EXPECT_FALSE(LeaseSeat::parse(json::parse(R"({"t":"lease","gen":"7"})")));
    EXPECT_EQ(LeaseSeat::parse(json::parse(R"({"t":"lease","gen":7.9,"name":"Studio"})"))->gen, 7);
    EXPECT_EQ(LeaseSeat::drivenText("Studio", std::string("Air")).detail, "Open Studio on Air");
    EXPECT_EQ(LeaseSeat::drivenText("Studio", std::nullopt).title,
        "Studio is paused here while this computer is controlled through Screen Sharing.");

    QTemporaryDir dir;
    platform::Defaults defaults(std::filesystem::path(dir.filePath("lease.ini").toStdString()));
    DiagLog log(nullptr);
    LeaseHandClose handClose(defaults, log);
    RecordingColdOpenFacts facts;
    LeaseColdOpen cold(defaults, handClose, facts, log);
    EXPECT_FALSE(cold.arrived(LeaseSeat::Arrival::pointer)); // no backbone yet
    defaults.setBool("multi_device_lease", true);
    defaults.setString("lease_backbone_host", "KOVRA-Studio");
    EXPECT_EQ(cold.backbone()->name, "Mac Studio");

    handClose.closed(std::string("KOVRA-Studio"));
    EXPECT_TRUE(handClose.isClosed("kovra-studio"));
    EXPECT_FALSE(cold.arrived(LeaseSeat::Arrival::pointer));
    handClose.opened(std::string("kovra-studio"));
    EXPECT_FALSE(handClose.isClosed("KOVRA-Studio"));

    EXPECT_FALSE(cold.arrived(LeaseSeat::Arrival::key)); // a key press never opens one
    facts.keyIdle = 59;
    EXPECT_FALSE(cold.arrived(LeaseSeat::Arrival::pointer));
    facts.viewers = true;
    EXPECT_FALSE(cold.arrived(LeaseSeat::Arrival::wake));
    facts.keyIdle = 60;
    EXPECT_TRUE(cold.arrived(LeaseSeat::Arrival::pointer));
    EXPECT_EQ(facts.opened, (std::vector<std::string> { "kovradesktop://focus?host=KOVRA-Studio" }));
    EXPECT_EQ(log.lines().back().substr(10),
        "lease: no seat to Mac Studio on this computer; opening it cold on a pointer arrival (ruling 2)");

    handClose.terminating = true;
    handClose.closed(std::string("Other"));
    EXPECT_FALSE(handClose.isClosed("other"));

    // Installed once, the arrival watch feeds the rule: a pointer arrival opens the backbone cold.
    int watchesMade = 0;
    control::LeaseArrivalWatch::Arrived feed;
    const auto makeWatch = [&](control::LeaseArrivalWatch::Arrived arrived) {
        ++watchesMade;
        feed = std::move(arrived);
        return std::unique_ptr<control::LeaseArrivalWatch>();
    };
    cold.install(makeWatch);
    cold.install(makeWatch);
    EXPECT_EQ(watchesMade, 1);
    ASSERT_TRUE(feed);
    facts.opened.clear();
    feed(control::Arrival::key, 1.0);
    EXPECT_TRUE(facts.opened.empty());
    feed(control::Arrival::pointer, 2.0);
    EXPECT_EQ(facts.opened.size(), 1u);
}

TEST(LeasePieces, SystemFactsReadTheClockAndTheFollowSwitch)
{
    QTemporaryDir dir;
    platform::Defaults defaults(std::filesystem::path(dir.filePath("lease.ini").toStdString()));
    std::vector<std::string> opened;
    SystemColdOpenFacts facts(
        defaults, { {}, [] { return false; }, [&](const std::string& l) { opened.push_back(l); } });
    // The switch is on unless stored off; no window registry counts as a window open.
    struct Stored {
        std::optional<std::string> value;
        bool on;
    };
    for (const auto& c : { Stored { std::nullopt, true }, Stored { "false", false }, Stored { "true", true },
             Stored { "0", false }, Stored { "perhaps", true } }) {
        if (c.value)
            defaults.setString("lease_follow_here", *c.value);
        EXPECT_EQ(facts.followHere(), c.on) << c.value.value_or("absent");
    }
    EXPECT_TRUE(facts.sessionWindowOpen("any"));
    EXPECT_FALSE(facts.viewersConnected());
    facts.openFocusLink("kovradesktop://focus?host=x");
    EXPECT_EQ(opened.size(), 1u);

    // The key idle time is the clock's key entry, none while the clock does not run.
    HardwareInputClock::resetForTest(false);
    EXPECT_FALSE(facts.keyIdleSeconds());
    HardwareInputClock::resetForTest(true);
    ASSERT_TRUE(facts.keyIdleSeconds());
    EXPECT_GE(*facts.keyIdleSeconds(), 60);
    EXPECT_FALSE(facts.drivenRemotely());
    HardwareInputClock::resetForTest(false);
}

TEST(PictureChipWords, TiersRungsAndViewers)
{
    const auto chip = [](std::string quality, std::string rung, std::optional<int> others,
                          std::optional<PathTone> tone = std::nullopt) {
        PictureChipFacts f;
        f.quality = std::move(quality);
        f.autoRung = std::move(rung);
        f.otherViewerCount = others;
        f.pathTone = tone;
        f.hostName = "Studio";
        return PictureChipText::from(f);
    };
    const auto top = chip("autoSharp", "full@host", 0);
    EXPECT_FALSE(top.reduced);
    EXPECT_EQ(top.dot, ChipDot::ok);
    EXPECT_EQ(top.accessibilityLabel, "Picture quality: Auto");

    const auto held = chip("autoSharp", "balanced@30", 0);
    EXPECT_TRUE(held.reduced);
    EXPECT_EQ(held.dot, ChipDot::accent2);
    EXPECT_EQ(held.helpText,
        "Picture: Auto (1920 at 30 fps)\n\nAuto is holding the picture at 1920 at 30 fps because the link "
        "measured "
        "worse than the full picture needs. It moves back up on its own once the link carries it.");

    const auto goodPath = chip("balanced", "", 0, PathTone::best);
    EXPECT_TRUE(goodPath.reduced);
    EXPECT_EQ(goodPath.accessibilityLabel, "Picture quality: Balanced, reduced picture on a fast connection");
    const auto farPath = chip("balanced", "", 0, PathTone::far);
    EXPECT_FALSE(farPath.reduced);
    EXPECT_EQ(farPath.dot, ChipDot::ink3);
    // The host by its name: "this computer" is the one the person sits at.
    EXPECT_EQ(farPath.explanation, "Balanced sends a 1920-wide picture at Studio's own frame rate.");

    EXPECT_EQ(chip("autoSharp", "low@30", 2).explanation,
        "Auto is holding the picture where it is because 3 devices are viewing Studio, and one picture "
        "serves "
        "everyone. Pick a level by hand to change it for the room.");
    EXPECT_EQ(chip("autoSharp", "low@30", std::nullopt).explanation,
        "Auto is holding the picture where it is because Studio has not said who else is watching, and one "
        "picture serves everyone. Pick a level by hand to change it for the room.");
    // No picture arriving: the colour says so whatever the tier or rung, and so do the words.
    for (const auto& [quality, rung] :
        { std::pair { "full", "" }, std::pair { "autoSharp", "balanced@30" } }) {
        PictureChipFacts f;
        f.quality = quality;
        f.autoRung = rung;
        f.fps = "60";
        f.pictureLost = true;
        const auto lost = PictureChipText::from(f);
        EXPECT_EQ(lost.dot, ChipDot::warn) << quality;
        EXPECT_NE(lost.helpText.find(": no picture is arriving now"), std::string::npos) << lost.helpText;
        EXPECT_EQ(lost.accessibilityValue, "no picture arriving");
    }
    const auto unknownTier = chip("sharp", "", 0);
    EXPECT_EQ(unknownTier.word, "Sharpest");
    EXPECT_EQ(unknownTier.glyph, "square.grid.3x3.fill");
    EXPECT_EQ(unknownTier.dot, ChipDot::ink3);

    PictureChipFacts f;
    f.quality = "full";
    f.fps = "60";
    f.canChange = true;
    const auto delivered = PictureChipText::from(f);
    EXPECT_EQ(delivered.delivered, "60 fps");
    EXPECT_TRUE(delivered.helpText.ends_with("\n\nClick to change it."));
    f.fps = "–";
    EXPECT_EQ(PictureChipText::from(f).accessibilityValue, "");
    EXPECT_EQ(pictureChipMenu("fast").back().title, "✓ Low Bandwidth (1280)");
}

TEST(PictureFitSettings, ModeSwitchAndHit)
{
    QTemporaryDir dir;
    platform::Defaults defaults(std::filesystem::path(dir.filePath("fit.ini").toStdString()));
    NotificationCenter notices;
    std::vector<std::string> injected;
    int macFitChanges = 0;
    auto injectWatch = notices.observe("kovraMenuInject", std::nullopt,
        [&](const Notification& n) { injected.push_back(n.object.value_or("")); });
    auto fitWatch = notices.observe(
        MacFitPreference::changed, std::nullopt, [&](const Notification&) { ++macFitChanges; });

    defaults.setString("kovra.pictureFit", "zoom");
    PictureFit fit(defaults, notices);
    EXPECT_EQ(fit.mode(), PictureFitMode::fit);
    fit.set(PictureFitMode::fill);
    fit.set(PictureFitMode::fill);
    EXPECT_EQ(defaults.string("kovra.pictureFit"), "fill");
    EXPECT_EQ(injected,
        (std::vector<std::string> { R"({"t":"fit","mode":"fill"})", R"({"t":"fit","mode":"fill"})" }));
    EXPECT_EQ(PictureFitModes::shortcutDigit(PictureFitMode::actual), 7);

    MacFitPreference pref(defaults, notices);
    EXPECT_TRUE(pref.enabled());
    pref.set(true);
    pref.set(false);
    EXPECT_EQ(macFitChanges, 1);
    EXPECT_FALSE(MacFitPreference(defaults, notices).enabled());

    using PictureHit::norm;
    EXPECT_EQ(norm({ 100, 500 }, { 2000, 1000 }, { 1600, 1000 }), std::nullopt);
    EXPECT_EQ(norm({ 200, 500 }, { 2000, 1000 }, { 1600, 1000 }), (PictureHit::Point { 0, 0.5 }));
    EXPECT_EQ(norm({ 1000, 500 }, { 2000, 1000 }, { 1600, 1000 }), (PictureHit::Point { 0.5, 0.5 }));
    EXPECT_EQ(norm({ 0.5, 50 }, { 102, 100 }, { 100, 100 })->x, 0); // a hairline bar is the edge
    // Shapes less than 1 % apart: the video view gives its renderer the whole view, which the
    // picture covers (cut a little on one axis), so no bar is left and the edges are the view's.
    // A 1000 × 500 picture in a 1000 × 504 view is drawn 1008 × 504, cut 4 left and right.
    struct NearCase {
        PictureHit::Point at;
        PictureHit::Size view, picture;
        PictureFitMode mode;
        PictureHit::Point want;
    };
    for (const auto& c : std::vector<NearCase> {
             { { 500, 0 }, { 1000, 504 }, { 1000, 500 }, PictureFitMode::fit, { 0.5, 0 } },
             { { 500, 504 }, { 1000, 504 }, { 1000, 500 }, PictureFitMode::fit, { 0.5, 1 } },
             { { 0, 252 }, { 1000, 504 }, { 1000, 500 }, PictureFitMode::fit, { 4.0 / 1008, 0.5 } },
             { { 0, 252 }, { 1000, 504 }, { 1000, 500 }, PictureFitMode::fill, { 4.0 / 1008, 0.5 } },
             { { 252, 0 }, { 504, 1000 }, { 500, 1000 }, PictureFitMode::fit, { 0.5, 4.0 / 1008 } },
         }) {
        const auto got = norm(c.at, c.view, c.picture, c.mode);
        EXPECT_TRUE(got) << c.at.x << "," << c.at.y << " in " << c.view.w << "x" << c.view.h;
        if (!got)
            continue;
        EXPECT_NEAR(got->x, c.want.x, 1e-9) << c.at.x << "," << c.at.y;
        EXPECT_NEAR(got->y, c.want.y, 1e-9) << c.at.x << "," << c.at.y;
    }
    EXPECT_EQ(norm({ 10, 10 }, { 2000, 1000 }, { 1600, 0 }), std::nullopt);
    // The pointer follows the picture the way the fit mode lays it: filling a 2000 × 1000 view a
    // 1600 × 1000 picture is 2000 × 1250, cut 125 at the top and bottom; at its own size in a
    // 2000 × 1000 view a 1000 × 500 picture leaves a 500-wide margin left and right.
    EXPECT_EQ(
        norm({ 0, 0 }, { 2000, 1000 }, { 1600, 1000 }, PictureFitMode::fill), (PictureHit::Point { 0, 0.1 }));
    EXPECT_EQ(norm({ 1000, 500 }, { 2000, 1000 }, { 1600, 1000 }, PictureFitMode::fill),
        (PictureHit::Point { 0.5, 0.5 }));
    EXPECT_EQ(norm({ 100, 250 }, { 2000, 1000 }, { 1000, 500 }, PictureFitMode::actual), std::nullopt);
    EXPECT_EQ(norm({ 750, 500 }, { 2000, 1000 }, { 1000, 500 }, PictureFitMode::actual),
        (PictureHit::Point { 0.25, 0.5 }));

    PointerAfterimage afterimage(defaults, notices);
    EXPECT_FALSE(afterimage.show());
    defaults.setString("viewer_pointer", "host");
    EXPECT_TRUE(afterimage.show());
    afterimage.setShow(false);
    EXPECT_FALSE(afterimage.show());

    using nlohmann::json;
    EXPECT_FALSE(PromptHint::from(json { { "t", "hint" }, { "to", "other" }, { "message", "x" } }, "me"));
    EXPECT_FALSE(PromptHint::from(json { { "t", "hint" }, { "message", " \n " } }, "me"));
    EXPECT_FALSE(PromptHint::from(json { { "t", "hints" }, { "message", "x" } }, "me"));
    const auto a
        = PromptHint::from(json { { "t", "hint" }, { "to", "" }, { "message", "  Type it  " } }, "me");
    const auto b
        = PromptHint::from(json { { "t", "hint" }, { "to", "" }, { "message", "  Type it  " } }, "me");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->text, "Type it");
    EXPECT_NE(*a, *b);
}

TEST(PerDevicePictureSettings, QualityBudgetAndFrameRate)
{
    QTemporaryDir dir;
    platform::Defaults defaults(std::filesystem::path(dir.filePath("quality.ini").toStdString()));
    // Stored before the first use: a manual "full" never chosen by hand, a parked road memory, a flag.
    defaults.setString("quality_dev-a", "full");
    defaults.setString("quality_dev-b", "full");
    defaults.setString("quality_before_road_dev-b", "balanced");
    defaults.setBool("quality_flagged", true);
    QualityStore store(defaults);
    EXPECT_EQ(store.resolve("dev-a"), "autoSharp");
    EXPECT_EQ(store.resolve("dev-b"), "balanced");
    EXPECT_FALSE(store.roadBefore("dev-b"));
    EXPECT_EQ(defaults.string("quality_flagged"), "true");
    EXPECT_TRUE(defaults.boolValue("quality_autosharp_migrated_v1"));

    EXPECT_EQ(store.resolve("new"), "autoSharp");
    defaults.setString("quality_new", "");
    defaults.setString("viewer_quality_start", "balanced");
    EXPECT_EQ(store.resolve("new"), "balanced");
    store.set("", "new");
    EXPECT_FALSE(defaults.contains("quality_chosen_new"));

    store.set("full", "road");
    store.roadStepDown("road", "full");
    EXPECT_EQ(store.roadBefore("road"), "full");
    EXPECT_EQ(store.resolve("road"), "balanced");
    store.roadStepDown("road", "balanced");
    EXPECT_EQ(store.roadBefore("road"), "full");
    EXPECT_EQ(store.resolve("road"), "fast");
    EXPECT_EQ(store.beginSession("road"), "balanced");
    EXPECT_EQ(store.resolve("road"), "balanced");
    EXPECT_FALSE(store.roadBefore("road"));

    EXPECT_EQ(store.toggleFaster(""), "fast");
    EXPECT_EQ(defaults.string("viewer_quality_before_fast"), "autoSharp");
    EXPECT_EQ(store.toggleFaster("fast"), "autoSharp");

    BudgetStore budget(defaults);
    EXPECT_EQ(budget.resolve("x"), 0);
    budget.set(25, "x");
    EXPECT_EQ(budget.resolve("y"), 25);
    budget.set(0, "z");
    EXPECT_EQ(budget.resolve("z"), 0);
    EXPECT_EQ(budget.resolve("y"), 0); // the last budget set for any device

    ConstantFPSStore cfps(defaults);
    EXPECT_FALSE(cfps.resolve("x"));
    defaults.setBool("cfps_x", true);
    EXPECT_TRUE(cfps.resolve("x"));
}

TEST(SurfaceLayering, OverlaysBadgesAndTheConnectWait)
{
    using Overlay = SurfaceLayers::Overlay;
    using Scrim = SurfaceLayers::ScrimCard;
    const auto with = [](std::function<void(SurfaceFacts&)> tweak) {
        SurfaceFacts f;
        f.name = "Studio";
        tweak(f);
        return f;
    };
    struct Case {
        const char* name;
        SurfaceFacts facts;
        Overlay overlay;
        Scrim scrim;
        bool badges;
        int updateTop;
    };
    const Case cases[] = {
        { "connecting", with([](SurfaceFacts& f) { f.followParkedFor = "Air"; }), Overlay::connectingScrim,
            Scrim::connect, false, 18 },
        { "ended before a picture", with([](SurfaceFacts& f) { f.endedReason = "bye"; }),
            Overlay::connectingScrim, Scrim::ended, false, 18 },
        { "trouble at 14 s before a picture", with([](SurfaceFacts& f) {
             f.linkTroubleAttempt = 1;
             f.linkTroubleSeconds = 14;
         }),
            Overlay::connectingScrim, Scrim::connect, false, 96 },
        { "trouble at 15 s before a picture", with([](SurfaceFacts& f) {
             f.linkTroubleAttempt = 1;
             f.linkTroubleSeconds = 15;
         }),
            Overlay::connectingScrim, Scrim::trouble, false, 96 },
        { "ended over the picture", with([](SurfaceFacts& f) {
             f.revealed = true;
             f.endedReason = "bye";
             f.followParkedFor = "Air";
         }),
            Overlay::endedCard, Scrim::connect, false, 18 },
        { "input ignored", with([](SurfaceFacts& f) {
             f.revealed = true;
             f.inputIgnoredCard = true;
             f.followParkedFor = "Air";
         }),
            Overlay::inputIgnoredCard, Scrim::connect, true, 96 },
    };
    for (const auto& c : cases) {
        const auto l = SurfaceLayout::decide(c.facts, 1000);
        EXPECT_EQ(l.overlay, c.overlay) << c.name;
        if (c.overlay == Overlay::connectingScrim) {
            EXPECT_EQ(l.scrimCard, c.scrim) << c.name;
        }
        EXPECT_EQ(l.followBadge, c.badges) << c.name;
        EXPECT_EQ(l.updateCardsTop, c.updateTop) << c.name;
    }

    // A host-away notice over a healthy link: the trouble overlay with a live picture, attempt 0.
    const auto away = SurfaceLayout::decide(with([](SurfaceFacts& f) {
        f.revealed = true;
        f.hostAway = HostAwayKind::restart;
        f.hostAwayAt = 990;
        f.pictureLossCause = { PictureLossCause::Kind::away, HostAwayKind::restart };
    }),
        1000);
    EXPECT_EQ(away.overlay, Overlay::trouble);
    EXPECT_TRUE(away.trouble.pictureLive);
    EXPECT_EQ(away.trouble.attempt, 0);

    const auto wait = [&](int waited, bool inRoom, double lastSeen) {
        return SurfaceLayout::decide(with([&](SurfaceFacts& f) {
            f.connectStage = 2;
            f.waitedSeconds = waited;
            f.hostInRoom = inRoom;
            f.hostLastSeen = lastSeen;
        }),
            10000)
            .wait.kind;
    };
    EXPECT_EQ(wait(19, false, 0), HostWaitChoice::Kind::stage);
    EXPECT_EQ(wait(20, false, 0), HostWaitChoice::Kind::absent);
    EXPECT_EQ(wait(20, true, 0), HostWaitChoice::Kind::stage);
    EXPECT_EQ(wait(0, false, 10000 - 2101), HostWaitChoice::Kind::absent);
    EXPECT_EQ(SurfaceLayout::decide(with([](SurfaceFacts& f) { f.connectStage = 7; }), 0).wait.stage, 4);
}

} // namespace
} // namespace kovra::viewer
