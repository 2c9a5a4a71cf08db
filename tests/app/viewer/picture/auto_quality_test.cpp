// The automatic picture quality: sample classification, the step decision with its reason texts,
// folding decisions into the state, and the per-tick driver.
#include "app/viewer/picture/auto_quality_policy.h"
#include "app/viewer/picture/auto_sharp_driver.h"
#include "app/viewer/picture/diag_sample.h"
#include "app/viewer/picture/link_stat.h"

#include <gtest/gtest.h>

#include <functional>

namespace kovra::viewer {
namespace {

using namespace AutoQualityPolicy;
using Action = Decision::Action;

constexpr double kQualityNow = 1'800'000'000.0;

// A sample of `duration` seconds ending at `ago` seconds before kQualityNow, with packets flowing.
Sample flowingSample(double ago, double duration = 5)
{
    Sample s;
    s.at = kQualityNow - ago;
    s.duration = duration;
    s.packetsExpected = 500;
    s.renderedFps = 30;
    s.lossPct = 0;
    return s;
}

Sample withStall(Sample s, double stallMs)
{
    s.stallMs = stallMs;
    return s;
}

Sample withLoss(Sample s, double loss)
{
    s.lossPct = loss;
    return s;
}

Sample saying(Sample s, const char* limited)
{
    s.hostLimited = limited;
    return s;
}

Sample darkSample(double ago, double duration = 5)
{
    Sample s;
    s.at = kQualityNow - ago;
    s.duration = duration;
    s.dark = true;
    return s;
}

State stateAt(int index, std::function<void(State&)> tweak = {})
{
    State state(fpsFirst());
    state.index = index;
    if (tweak)
        tweak(state);
    return state;
}

// Clean samples every 5 s over the last 30 s, each with the given bandwidth estimate.
std::vector<Sample> cleanRun(std::optional<double> bwe)
{
    std::vector<Sample> run;
    for (int ago = 30; ago >= 0; ago -= 5) {
        auto s = flowingSample(ago);
        s.bweKbps = bwe;
        run.push_back(s);
    }
    return run;
}

TEST(AutoQualityDecision, EachBranchReturnsItsActionAndSentence)
{
    struct Case {
        const char* name;
        State state;
        std::vector<Sample> samples;
        Action action;
        Klass klass;
        std::string reason;
        bool stallDriven = false;
    };
    std::vector<Sample> longMeasured;
    for (int ago = 150; ago >= 5; ago -= 5)
        longMeasured.push_back(flowingSample(ago));
    auto oneFreezeAfterCalm = longMeasured;
    oneFreezeAfterCalm.push_back(withStall(flowingSample(0), 1500));

    const Case cases[] = {
        { "no samples at the top", stateAt(0), {}, Action::hold, Klass::clean,
            "Already at the top rung, full@host; there is nothing sharper to move to." },
        { "no samples lower down", stateAt(2), {}, Action::hold, Klass::clean,
            "0s clean of the 30s needed before moving up to full@30." },
        { "dark run ending in total loss", stateAt(1),
            { darkSample(10), darkSample(5), withLoss(flowingSample(0), 100) }, Action::hold,
            Klass::connectivity,
            "The link has been dark for 15s, so nothing was measured; a rejoin answers a blackout and a "
            "smaller "
            "picture does not." },
        { "too soon after a change", stateAt(1, [](State& s) { s.lastActionAt = kQualityNow - 4; }),
            { withLoss(flowingSample(0, 3), 40) }, Action::hold, Klass::clean,
            "Only 4s since the last change, and a reduction needs 10s of fresh evidence first." },
        { "loss on the fast bar, inclusive", stateAt(0), { withLoss(flowingSample(0, 3), 8) },
            Action::stepDown, Klass::congestion,
            "Packet loss averaged 8.0% across 3s of packets that were flowing, past the 8% fast bar." },
        { "loss under the fast bar", stateAt(0), { withLoss(flowingSample(0, 3), 7.9) }, Action::hold,
            Klass::clean, "Already at the top rung, full@host; there is nothing sharper to move to." },
        { "loss on the steady bar", stateAt(0),
            { withLoss(flowingSample(4, 1.5), 5), withLoss(flowingSample(2, 1.5), 5),
                withLoss(flowingSample(0, 2), 5) },
            Action::stepDown, Klass::congestion,
            "Packet loss averaged 5.0% over 5s across 3 samples with packets flowing, past the 5% bar." },
        { "two freezes that are not hard", stateAt(0),
            { withStall(flowingSample(10), 500), withStall(flowingSample(0), 700) }, Action::stepDown,
            Klass::congestion,
            "2 freezes of 500 ms or more in the last 30s, worst 700 ms, with packets flowing.", true },
        { "a hard freeze after an earlier one", stateAt(0),
            { withStall(flowingSample(10), 500), withStall(flowingSample(0), 1500) }, Action::stepDown,
            Klass::congestion,
            "The picture froze for 1500 ms and had already frozen in the 180 seconds before, so this link is "
            "freezing repeatedly rather than pausing once.",
            true },
        { "a hard freeze with nothing measured before", stateAt(0), { withStall(flowingSample(0), 1500) },
            Action::stepDown, Klass::congestion,
            "The picture froze for 1500 ms, and too little of the last 180 seconds was measured to call it a "
            "one-off, so it is treated as freezing.",
            true },
        { "a freeze soon after moving up",
            stateAt(1,
                [](State& s) {
                    s.lastActionAt = kQualityNow - 20;
                    s.lastUpgradeAt = kQualityNow - 20;
                }),
            { withStall(flowingSample(0), 2000) }, Action::stepDown, Klass::congestion,
            "The picture froze for 2000 ms within 20 seconds of moving up, so the sharper picture did not "
            "hold.",
            true },
        { "one freeze after a measured calm", stateAt(0), oneFreezeAfterCalm, Action::hold, Klass::clean,
            "One freeze of 1500 ms with nothing like it in the 180 seconds before; a single freeze is "
            "usually the "
            "network pausing, so a smaller picture is kept for freezing that repeats." },
        { "a stall that began before the picture", stateAt(0, [](State& s) { s.startedAt = kQualityNow - 60; }),
            { withStall(flowingSample(0), 70000) }, Action::hold, Klass::clean,
            "Already at the top rung, full@host; there is nothing sharper to move to." },
        { "settling start outweighs loss", stateAt(0, [](State& s) { s.startedAt = kQualityNow - 20; }),
            { withLoss(withStall(flowingSample(0, 3), 800), 9) }, Action::hold, Klass::clean,
            "The picture has been up for 20s and freezes in the first 45s are it settling, not the link; "
            "loss still "
            "counts." },
        { "host says bandwidth", stateAt(0),
            { saying(flowingSample(4, 2), "bw"), saying(flowingSample(2, 2), "bw"),
                saying(flowingSample(0, 2), "bw") },
            Action::stepDown, Klass::congestion,
            "The host reported it was bandwidth limited for 6s across 3 samples, which is its own statement "
            "about "
            "the link." },
        { "host says cpu", stateAt(0),
            { saying(flowingSample(4, 2), "cpu"), saying(flowingSample(2, 2), "cpu"),
                saying(flowingSample(0, 2), "cpu") },
            Action::stepDown, Klass::processing,
            "The machines could not keep up for 6s across 3 samples: the host reported it was CPU limited." },
        { "nothing steps down on the last rung", stateAt(3), { withLoss(flowingSample(0), 40) }, Action::hold,
            Klass::congestion,
            "A congestion sample 0s ago broke the clean run; 0s of the 30s needed had been banked." },
        { "clean run without a remembered demand", stateAt(1), cleanRun(std::nullopt), Action::probeUp,
            Klass::clean,
            "35s clean with no remembered demand for full@host, so this is a probe that will be reversed "
            "quickly if "
            "it does not hold." },
        { "estimate under the headroom", stateAt(1, [](State& s) { s.demandKbps["full@host"] = 4000; }),
            cleanRun(5999), Action::hold, Klass::clean,
            "35s clean, but the bandwidth estimate of 5999 kbps is under the 6000 kbps that full@host needs "
            "at 1.5x "
            "headroom." },
        { "estimate clears the headroom", stateAt(1, [](State& s) { s.demandKbps["full@host"] = 4000; }),
            cleanRun(6000), Action::stepUp, Klass::clean,
            "35s clean and the bandwidth estimate of 6000 kbps clears the 6000 kbps that full@host needs at "
            "1.5x "
            "headroom." },
        { "upgrades spaced", stateAt(2, [](State& s) { s.lastUpgradeAt = kQualityNow - 12; }),
            cleanRun(std::nullopt), Action::hold, Klass::clean,
            "Last upgrade was 12s ago and upgrades are held to one per 30s." },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = decide(c.state, c.samples, kQualityNow);
        EXPECT_EQ(d.reason, c.reason);
        EXPECT_EQ(d.action, c.action);
        EXPECT_EQ(d.klass, c.klass);
        EXPECT_EQ(d.stallDriven, c.stallDriven);
        EXPECT_EQ(d.from, c.state.ladder[std::size_t(c.state.index)]);
        if (d.action == Action::hold) {
            EXPECT_EQ(d.to, d.from);
        }
        if (d.action == Action::stepDown) {
            EXPECT_EQ(d.to, c.state.ladder[std::size_t(c.state.index + 1)]);
        }
    }
}

// The host sends a frame only when its screen changes. A gap its own reported rate explains is
// a still screen and leaves the quality alone; a gap while it reported sending, or with nothing
// heard of it, is still a freeze, unless the session called that silence an outage.
TEST(AutoQualityDecision, AStillHostScreenIsNoFreeze)
{
    // Every 5 s over the last `span` seconds: `fps` frames shown, the host reporting `hostFps`
    // (none when nullopt), and the newest sample closing a stall of `stallMs`.
    const auto run = [](double span, double fps, std::optional<double> hostFps, double stallMs,
                         std::optional<double> closingHostFps, double closingFps) {
        std::vector<Sample> samples;
        for (double ago = span; ago > 0; ago -= 5) {
            auto s = flowingSample(ago);
            s.renderedFps = fps;
            s.hostEncFps = hostFps;
            samples.push_back(s);
        }
        auto last = withStall(flowingSample(0), stallMs);
        last.renderedFps = closingFps;
        last.hostEncFps = closingHostFps;
        samples.push_back(last);
        return samples;
    };
    auto slowClock = run(30, 1, 1, 1100, 1, 1);
    for (auto& s : slowClock)
        s.stallMs = 1100;
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        Action action;
    };
    const std::vector<Case> cases {
        // 40 s of a still screen (no frame shown, the host reporting 0 fps), then a window opens.
        { "still screen while the host answers", run(40, 0, 0, 246369, 3, 6), Action::hold },
        { "a clock redrawn once a second", slowClock, Action::hold },
        { "an outage: nothing heard of the host over the gap",
            run(40, 30, std::nullopt, 10000, std::nullopt, 30), Action::stepDown },
        { "frames lost while the host reports sending", run(40, 30, 30, 5000, 30, 30), Action::stepDown },
        // The same gap, closed in a round the session held the host silent in: a link that was
        // down, not one too narrow for the rung.
        { "an outage the session called",
            [&] {
                auto samples = run(40, 30, std::nullopt, 10000, std::nullopt, 30);
                samples.back().outage = true;
                return samples;
            }(),
            Action::hold },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto d = decide(stateAt(0), c.samples, kQualityNow);
        EXPECT_EQ(d.action, c.action) << d.reason;
        EXPECT_EQ(d.stallDriven, c.action == Action::stepDown) << d.reason;
    }
}

// An outage the session called (this computer's link or the host's cut, the host quit and back)
// is no congestion: the rounds it held, the first round after it and a freeze reaching over it step
// nothing down. The rows are the rounds a LAN walk logged, 5-6 s apart.
TEST(AutoQualityDecision, AnOutageIsNoCongestion)
{
    const auto round = [](double ago, double fps, std::optional<double> loss,
                           std::optional<std::int64_t> expected, std::optional<double> stallMs, bool outage) {
        Sample s;
        s.at = kQualityNow - ago;
        s.duration = 6;
        s.renderedFps = fps;
        s.lossPct = loss;
        s.packetsExpected = expected;
        s.stallMs = stallMs;
        s.outage = outage;
        if (!outage)
            s.hostEncFps = 1; // the host's clock, redrawn once a second
        return s;
    };
    const auto before = [&](double from) {
        std::vector<Sample> samples;
        for (double ago = from + 60; ago > from; ago -= 6)
            samples.push_back(round(ago, 9, 0, 60, 501, false));
        return samples;
    };
    const auto with = [](std::vector<Sample> head, std::vector<Sample> tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    std::vector<Sample> hostAway;
    for (double ago = 66; ago >= 5; ago -= 6)
        hostAway.push_back(round(ago, 0, std::nullopt, std::nullopt, std::nullopt, true));
    struct Case {
        const char* name;
        std::vector<Sample> samples;
        Action action;
    };
    const std::vector<Case> cases {
        // The link came back in the round the cut was told in: the packets of the 10 s it was down
        // are counted lost then ("Packet loss averaged 90.2%").
        { "the told cut's own round",
            with(before(12), { round(6, 0, 0, 7, 503, false), round(0, 1, 90.2, 102, 10248, true) }),
            Action::hold },
        { "the round after a told cut",
            with(before(12), { round(6, 1, 0, 7, 10248, true), round(0, 4, 90.2, 102, 503, false) }),
            Action::hold },
        // The host quit cleanly and was started again a minute later: the first picture closes a
        // freeze of the whole absence ("The picture froze for 67318 ms").
        { "a freeze over the host's absence",
            with(with(before(72), hostAway), { round(0, 9, 0, std::nullopt, 67318, false) }), Action::hold },
        // Past the first round after it, the link is judged again.
        { "loss two rounds after an outage",
            with(before(18),
                { round(12, 1, 0, 7, 10248, true), round(6, 9, 0, 60, 501, false),
                    round(0, 9, 20, 60, 501, false) }),
            Action::stepDown },
        { "a freeze after the outage, not over it",
            with(before(18),
                { round(12, 1, 0, 7, 10248, true), round(6, 9, 0, 60, 501, false),
                    round(0, 9, 0, 60, 5000, false) }),
            Action::stepDown },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto state = stateAt(0, [](State& s) { s.startedAt = kQualityNow - 600; });
        const auto d = decide(state, c.samples, kQualityNow);
        EXPECT_EQ(d.action, c.action) << d.reason;
    }
}

TEST(AutoQualityDecision, FailedFreezeExperimentRestoresThenBenchesFreezes)
{
    auto state = stateAt(3, [](State& s) {
        s.lastActionAt = kQualityNow - 30;
        s.freezeRun = State::FreezeExperiment { "full@30", 2, kQualityNow - 30, kQualityNow - 30, std::nullopt };
    });
    const auto restore = decide(state, { withStall(flowingSample(0), 800) }, kQualityNow);
    EXPECT_EQ(restore.action, Action::stepUp);
    EXPECT_TRUE(restore.restoring);
    EXPECT_EQ(restore.to.id, "full@30");
    EXPECT_EQ(restore.reason,
        "Every smaller picture down to low@30 was tried and the freezing went on anyway, so they bought "
        "nothing; "
        "putting the picture back to full@30 and leaving freezes alone for a while.");

    state = applying(restore, state, kQualityNow);
    EXPECT_EQ(state.index, 1);
    EXPECT_EQ(state.ineffectiveRounds, 1);
    EXPECT_EQ(state.lastIneffectiveAt, kQualityNow);
    EXPECT_FALSE(state.freezeRun);

    // Freezes are now benched: a freeze 40 s later holds, naming the bench time left.
    const auto later = kQualityNow + 40;
    auto freeze = withStall(flowingSample(0), 800);
    freeze.at = later;
    const auto benched = decide(state, { freeze }, later);
    EXPECT_EQ(benched.action, Action::hold);
    EXPECT_EQ(benched.reason,
        "Every smaller picture down to low@30 was tried and the freezing continued, so a smaller one is not "
        "the "
        "cure; holding this rung for another 1760s before freezes are worth acting on again. Loss would "
        "still step "
        "down.");
    // Loss still steps down while freezes are benched.
    auto lossy = withLoss(flowingSample(0, 3), 20);
    lossy.at = later;
    EXPECT_EQ(decide(state, { lossy }, later).action, Action::stepDown);
}

TEST(AutoQualityPolicyParts, ClassifyCleanAndWeightedLoss)
{
    const Rung at30 = fpsFirst()[1];
    const Rung top = fpsFirst()[0];
    auto decode = [](double ms, std::optional<double> shown, std::optional<double> sent) {
        Sample s = flowingSample(0);
        s.decodeMs = ms;
        s.renderedFps = shown;
        s.sourceFps = sent;
        return s;
    };
    struct Case {
        const char* name;
        Sample sample;
        Rung rung;
        Klass klass;
    };
    const Case cases[] = {
        { "total loss", withLoss(flowingSample(0), 100), top, Klass::connectivity },
        { "heavy loss", withLoss(flowingSample(0), 99), top, Klass::congestion },
        { "cpu whatever the loss", saying(withLoss(flowingSample(0), 50), "cpu"), top, Klass::processing },
        { "decode past the 30 fps budget", decode(120, 30, 30), at30, Klass::processing },
        { "slow decode, all frames shown", decode(40, 30, 30), at30, Klass::clean },
        { "slow decode, frames lost", decode(40, 20, 30), at30, Klass::processing },
        { "a 500 ms stall", withStall(flowingSample(0), 500), top, Klass::congestion },
    };
    for (const auto& c : cases)
        EXPECT_EQ(classify(c.sample, c.rung), c.klass) << c.name;

    Sample unmeasured = flowingSample(0);
    unmeasured.lossPct.reset();
    EXPECT_TRUE(countsAsClean(unmeasured, top));
    unmeasured.renderedFps = 0;
    EXPECT_FALSE(countsAsClean(unmeasured, top));
    EXPECT_FALSE(countsAsClean(withLoss(flowingSample(0), 1), top));
    EXPECT_TRUE(countsAsClean(withLoss(flowingSample(0), 0.9), top));

    auto counted = [](double loss, std::optional<std::int64_t> packets) {
        Sample s = withLoss(flowingSample(0), loss);
        s.packetsExpected = packets;
        return s;
    };
    EXPECT_EQ(weightedLossPct({ counted(10, 100), counted(0, 300) }), 2.5);
    EXPECT_EQ(weightedLossPct({ counted(10, std::nullopt), counted(0, std::nullopt) }), 5);
    EXPECT_EQ(weightedLossPct({ counted(100, 100), darkSample(0) }), std::nullopt);
}

TEST(AutoQualityPolicyParts, ApplyingRemembersFailedUpgradesAndFreezeRuns)
{
    State state = stateAt(1);
    const Rung& top = state.ladder[0];
    const Rung& second = state.ladder[1];
    const Decision up { Action::stepUp, second, top, Klass::clean, "", false, false };
    const Decision down { Action::stepDown, top, second, Klass::congestion, "", false, false };
    double t = kQualityNow;
    for (double expected : { 90.0, 270.0, 600.0, 600.0 }) {
        state = applying(up, state, t);
        EXPECT_EQ(state.index, 0);
        EXPECT_EQ(state.lastUpgradeInto, "full@host");
        state = applying(down, state, t + 20);
        EXPECT_EQ(state.waitFor["full@host"], expected);
        t += 100;
    }

    // Freeze-driven steps within 90 s extend one run; 91 s later a new run starts.
    State runs = stateAt(0);
    Decision freezeDown = down;
    freezeDown.stallDriven = true;
    runs = applying(freezeDown, runs, kQualityNow);
    ASSERT_TRUE(runs.freezeRun);
    EXPECT_EQ(runs.freezeRun->startedFrom, "full@host");
    runs = applying(freezeDown, runs, kQualityNow + 90);
    EXPECT_EQ(runs.freezeRun->steps, 2);
    EXPECT_EQ(runs.freezeRun->reachedFloorAt, std::nullopt);
    runs = applying(freezeDown, runs, kQualityNow + 181);
    EXPECT_EQ(runs.freezeRun->steps, 1);
    EXPECT_EQ(runs.freezeRun->startedFrom, "balanced@30");
    EXPECT_EQ(runs.freezeRun->reachedFloorAt, kQualityNow + 181);
    runs = applying(down, runs, kQualityNow + 200);
    EXPECT_FALSE(runs.freezeRun);
    EXPECT_EQ(runs.index, 3);
}

DiagSample diagWith(std::function<void(DiagSample&)> tweak = {})
{
    DiagSample d;
    d.renderedFps = 30;
    d.lossPct = 0;
    d.packetsExpected = 500;
    d.srcFps = 30;
    if (tweak)
        tweak(d);
    return d;
}

TEST(AutoSharpDriverTick, DurationGapsLinkRecordsAndViewerCount)
{
    AutoSharpDriver driver;
    EXPECT_FALSE(driver.tick(diagWith(), std::nullopt, kQualityNow, 0));
    EXPECT_EQ(driver.samples.back().duration, 5);
    EXPECT_EQ(driver.state.startedAt, kQualityNow);
    driver.tick(diagWith(), std::nullopt, kQualityNow + 30, 0);
    EXPECT_EQ(driver.samples.back().duration, 10);

    // A stale link record, or one already counted, adds nothing.
    LinkStat stat;
    stat.encFps = 12;
    stat.at = kQualityNow + 30 - 7;
    driver.tick(diagWith(), stat, kQualityNow + 31, 0);
    EXPECT_EQ(driver.samples.back().sourceFps, 30);
    EXPECT_FALSE(driver.samples.back().hostEncFps);
    stat.at = kQualityNow + 31;
    stat.limited = " Bandwidth\n";
    driver.tick(diagWith(), stat, kQualityNow + 32, 0);
    EXPECT_EQ(driver.samples.back().sourceFps, 12);
    EXPECT_EQ(driver.samples.back().hostLimited, "bw");
    driver.tick(diagWith(), stat, kQualityNow + 33, 0);
    EXPECT_EQ(driver.samples.back().sourceFps, 30);

    // Heavy loss: no step down while others watch or nobody said who watches.
    const auto lossy = diagWith([](DiagSample& d) { d.lossPct = 30; });
    for (std::optional<int> others : { std::optional<int>(), std::optional<int>(2) }) {
        AutoSharpDriver shared;
        EXPECT_FALSE(shared.tick(lossy, std::nullopt, kQualityNow, others));
        EXPECT_EQ(shared.state.index, 0);
    }
    AutoSharpDriver alone;
    const auto step = alone.tick(lossy, std::nullopt, kQualityNow, 0);
    ASSERT_TRUE(step);
    EXPECT_EQ(step->action, Action::stepDown);
    EXPECT_EQ(alone.state.index, 1);
    EXPECT_EQ(AutoSharp::logLine(*step),
        "autoquality: stepDown full@host -> full@30 (congestion): Packet loss averaged 30.0% across 5s of "
        "packets "
        "that were flowing, past the 8% fast bar.");
}

TEST(AutoSharpDriverTick, LongGapIsANewSession)
{
    AutoSharpDriver driver;
    driver.tick(diagWith(), std::nullopt, kQualityNow, 0);
    driver.state.index = 2;
    const auto announced = driver.tick(diagWith(), std::nullopt, kQualityNow + 121, 0);
    ASSERT_TRUE(announced);
    EXPECT_EQ(announced->action, Action::stepUp);
    EXPECT_EQ(announced->from.id, "balanced@30");
    EXPECT_EQ(announced->reason,
        "Telemetry stopped for 121s, so this is a new session; returning to full@host and re-sending it to "
        "the "
        "host.");
    EXPECT_EQ(driver.sessionResets, 1);
    EXPECT_EQ(driver.samples.size(), 1u);

    AutoSharpDriver atTop;
    atTop.tick(diagWith(), std::nullopt, kQualityNow, 0);
    EXPECT_FALSE(atTop.tick(diagWith(), std::nullopt, kQualityNow + 121, 0));
    EXPECT_EQ(atTop.sessionResets, 1);
}

TEST(AutoSharpDriverTick, FindingsAndTexts)
{
    AutoSharpDriver driver;
    EXPECT_FALSE(driver.restore({ kQualityNow, 11 }, kQualityNow));
    EXPECT_FALSE(driver.restore({ kQualityNow - 1800, 2 }, kQualityNow));
    EXPECT_FALSE(driver.restore({ kQualityNow + 61, 2 }, kQualityNow));
    EXPECT_TRUE(driver.restore({ kQualityNow - 60, 2 }, kQualityNow));
    EXPECT_EQ(driver.state.ineffectiveRounds, 2);
    EXPECT_FALSE(driver.restore({ kQualityNow - 60, 3 }, kQualityNow)); // not newer than what is held

    // Ineffective rounds survive a new session.
    driver.resetToTop(kQualityNow);
    EXPECT_EQ(driver.state.lastIneffectiveAt, kQualityNow - 60);
    const AutoSharpDriver::Finding finding { 1.5e9, 3 };
    EXPECT_EQ(AutoSharpDriver::Finding::fromJson(finding.toJson()), finding);
    EXPECT_EQ(AutoSharpDriver::Finding::fromJson("{\"at\":\"x\",\"rounds\":1}"), std::nullopt);

    EXPECT_EQ(AutoSharp::sharedHostNote(2), "autoquality: hold, 3 viewers share this host");
    EXPECT_EQ(AutoSharp::sharedHostNote(std::nullopt),
        "autoquality: hold, this host has not said who else is watching");
    EXPECT_EQ(AutoSharp::limitedClass(std::string("gpu")), std::nullopt);
    EXPECT_EQ(AutoSharp::limitedClass(std::string(" CPU ")), "cpu");

    using std::nullopt;
    using S = std::optional<std::string>;
    struct Case {
        S stored, start, parked;
        bool byHand;
        const char* expected;
    };
    const Case cases[] = {
        { "full", nullopt, nullopt, false, "autoSharp" },
        { "full", "full", nullopt, false, "full" },
        { "full", nullopt, nullopt, true, "full" },
        { "fast", nullopt, nullopt, false, "fast" },
        { "sharp", nullopt, nullopt, false, "autoSharp" },
        { "full", nullopt, "balanced", false, "balanced" },
        { "", "auto", nullopt, false, "auto" },
        { nullopt, " bogus ", nullopt, false, "autoSharp" },
        { " auto\n", nullopt, nullopt, false, "auto" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(QualityMigration::openingPick(c.stored, c.start, c.parked, c.byHand), c.expected)
            << c.stored.value_or("(none)");
}

} // namespace
} // namespace kovra::viewer
