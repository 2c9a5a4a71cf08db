#include "app/viewer/picture/auto_quality_policy.h"

#include "app/viewer/picture/printf_text.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kovra::viewer::AutoQualityPolicy {

namespace {

constexpr double kNegInf = -std::numeric_limits<double>::infinity();
constexpr double kFreezeMs = 500;
constexpr double kHardFreezeMs = 1500;
constexpr double kFreshWindow = 30;
constexpr double kLookback = 180;
constexpr double kEvidenceAfterChange = 10;
constexpr double kSettlingStart = 45;
constexpr double kUpgradeSpacing = 30;
constexpr double kDefaultWait = 30;
constexpr double kHeadroom = 1.5;

bool knownAtLeast(const std::optional<double>& v, double floor)
{
    return v && *v >= floor;
}

bool isDarkSample(const Sample& s)
{
    return s.dark || (s.lossPct && *s.lossPct == 100);
}

bool packetsFlowing(const Sample& s)
{
    return (s.packetsExpected && *s.packetsExpected > 0) || (s.renderedFps && *s.renderedFps > 0);
}

double durationSum(const std::vector<Sample>& list)
{
    double sum = 0;
    for (const auto& s : list)
        sum += s.duration;
    return sum;
}

struct FrameBudget {
    double frameMs;
    double pipelineMs;
};

FrameBudget frameBudget(const Sample& s, const Rung& rung)
{
    const double f = rung.fpsCap > 0 ? double(rung.fpsCap) : s.sourceFps.value_or(60.0);
    if (!(f > 0))
        return { 16.666666666666668, 50 };
    return { 1000 / f, 3 * 1000 / f };
}

bool encodesFewerThanCaptured(const Sample& s)
{
    return s.hostCapFps && s.hostEncFps && *s.hostCapFps >= 15 && *s.hostCapFps - *s.hostEncFps >= 2
        && *s.hostEncFps / *s.hostCapFps < 0.9;
}

bool showsFewerThanSent(const Sample& s)
{
    return s.renderedFps && s.sourceFps && *s.sourceFps >= 15 && *s.sourceFps - *s.renderedFps >= 2
        && *s.renderedFps / *s.sourceFps < 0.9;
}

enum class FreezeKind { quiet, flowing, unclear };

// The facts `decide` derives from one call's samples and state.
class Evidence {
public:
    Evidence(const State& state, std::vector<Sample> samples, double now)
        : state_(state)
        , samples_(std::move(samples))
        , now_(now)
        , evidenceStart_(std::max(state.startedAt.value_or(kNegInf), state.lastActionAt.value_or(kNegInf)))
    {
    }

    const std::vector<Sample>& samples() const { return samples_; }

    bool settlingAfterChange(const Sample& s) const
    {
        if (!state_.lastActionAt || !(s.at > *state_.lastActionAt))
            return false;
        const double settleEnd = *state_.lastActionAt + 3;
        return s.at - s.duration < settleEnd || (s.stallMs && s.at - *s.stallMs / 1000 < settleEnd);
    }

    std::vector<Sample> fresh(double window, std::optional<double> since) const
    {
        std::vector<Sample> out;
        for (const auto& s : samples_)
            if (s.at <= now_ && now_ - s.at <= window && (!since || s.at > *since))
                out.push_back(s);
        return out;
    }

    std::vector<Sample> fresh() const { return fresh(kFreshWindow, state_.lastActionAt); }

    /// Newest first, until `minCovered` seconds and `count` samples are taken.
    std::vector<Sample> window(double minCovered, std::size_t count) const
    {
        const auto recent = fresh();
        std::vector<Sample> out;
        double sum = 0;
        for (auto it = recent.rbegin(); it != recent.rend(); ++it) {
            out.push_back(*it);
            sum += it->duration;
            if (sum >= minCovered && out.size() >= count)
                break;
        }
        return out;
    }

    FreezeKind freezeKind(const Sample& x) const
    {
        if (!knownAtLeast(x.stallMs, kFreezeMs))
            return FreezeKind::unclear;
        const double stallSeconds = *x.stallMs / 1000;
        const double freezeBegan = x.at - stallSeconds;
        int quiet = 0;
        int flowing = 0;
        double quietSeconds = 0;
        double flowingSeconds = 0;
        for (const auto& y : samples_) {
            if (!(y.at < x.at) || !(y.at - y.duration >= freezeBegan))
                continue;
            if (isDarkSample(y)) {
                ++quiet;
                quietSeconds += y.duration;
            } else if (y.packetsExpected && y.duration > 0) {
                if (double(*y.packetsExpected) / y.duration > 2) {
                    ++flowing;
                    flowingSeconds += y.duration;
                } else {
                    ++quiet;
                    quietSeconds += y.duration;
                }
            }
        }
        if (quiet >= 2 && quiet + flowing >= 4 * flowing && quietSeconds >= 0.25 * stallSeconds)
            return FreezeKind::quiet;
        if (*x.stallMs >= 10000 && quiet + flowing > 0 && 4 * flowing >= 3 * (quiet + flowing)
            && flowingSeconds >= 0.5 * stallSeconds)
            return FreezeKind::flowing;
        return FreezeKind::unclear;
    }

    bool countingFreeze(const Sample& s) const
    {
        return !isDarkSample(s) && packetsFlowing(s) && knownAtLeast(s.stallMs, kFreezeMs)
            && !settlingAfterChange(s) && freezeKind(s) != FreezeKind::quiet;
    }

    bool repeated(const Sample& x) const
    {
        return std::any_of(samples_.begin(), samples_.end(), [&](const Sample& y) {
            return y.at < x.at && y.at > evidenceStart_ && x.at - y.at <= kLookback && countingFreeze(y);
        });
    }

    bool lookbackMeasured(const Sample& x) const
    {
        const double lo = std::max(x.at - kLookback, evidenceStart_);
        const double span = x.at - lo;
        if (span <= 0)
            return false;
        if (span < 30)
            return true;
        double measured = 0;
        for (const auto& y : samples_)
            if (lo < y.at && y.at < x.at && (y.stallMs || y.packetsExpected || isDarkSample(y)))
                measured += std::min(y.at - lo, y.duration);
        return measured >= 0.5 * span;
    }

    bool justMovedUpBefore(const Sample& x) const
    {
        return state_.lastUpgradeAt && state_.lastActionAt && *state_.lastUpgradeAt == *state_.lastActionAt
            && x.at > *state_.lastUpgradeAt && x.at - *state_.lastUpgradeAt <= 60;
    }

    bool hardEnough(const Sample& x) const
    {
        if (!knownAtLeast(x.stallMs, kHardFreezeMs) || !countingFreeze(x))
            return false;
        return freezeKind(x) == FreezeKind::flowing || justMovedUpBefore(x) || repeated(x)
            || !lookbackMeasured(x);
    }

    bool experimentFailed() const
    {
        const auto& run = state_.freezeRun;
        if (!run)
            return false;
        if (run->failedAt)
            return true;
        if (!run->reachedFloorAt || now_ - *run->reachedFloorAt < 10)
            return false;
        const double floorAt = *run->reachedFloorAt;
        return std::any_of(samples_.begin(), samples_.end(), [&](const Sample& s) {
            return floorAt < s.at && s.at <= now_ && countingFreeze(s)
                && freezeKind(s) == FreezeKind::unclear;
        });
    }

private:
    const State& state_;
    std::vector<Sample> samples_;
    double now_;
    double evidenceStart_;
};

std::string floorRungId(const State& state)
{
    return state.ladder.empty() ? "the floor" : state.ladder.back().id;
}

std::string machinesDetail(const std::vector<Sample>& behind, const Rung& rung)
{
    if (std::any_of(behind.begin(), behind.end(), [](const Sample& s) { return s.hostLimited == "cpu"; }))
        return "the host reported it was CPU limited";
    const Sample* pick = nullptr;
    for (const auto& s : behind)
        if (encodesFewerThanCaptured(s)
            && (!pick || *s.hostEncFps / *s.hostCapFps < *pick->hostEncFps / *pick->hostCapFps))
            pick = &s;
    if (pick)
        return printfText("the host encoded only %.0f of the %.0f frames a second it captured (%.0f%%)",
            *pick->hostEncFps, *pick->hostCapFps, 100 * *pick->hostEncFps / *pick->hostCapFps);
    for (const auto& s : behind)
        if (s.hostEncMs && *s.hostEncMs > frameBudget(s, rung).pipelineMs
            && (!pick || *s.hostEncMs > *pick->hostEncMs))
            pick = &s;
    if (pick)
        return printfText("one frame spent %.1f ms inside the encoder, past the %.1f ms this rung allows for "
                          "pipelining, which is felt as lag rather than seen as stutter",
            *pick->hostEncMs, frameBudget(*pick, rung).pipelineMs);
    for (const auto& s : behind)
        if (s.decodeMs && *s.decodeMs > frameBudget(s, rung).pipelineMs
            && (!pick || *s.decodeMs > *pick->decodeMs))
            pick = &s;
    if (pick)
        return printfText("one frame spent %.1f ms being decoded here, past the %.1f ms this rung allows",
            *pick->decodeMs, frameBudget(*pick, rung).pipelineMs);
    for (const auto& s : behind)
        if (showsFewerThanSent(s)
            && (!pick || *s.renderedFps / *s.sourceFps < *pick->renderedFps / *pick->sourceFps))
            pick = &s;
    if (pick)
        return printfText("decode reached %.1f ms against a %.1f ms frame budget and only %.0f%% of the sent "
                          "frames reached the screen",
            pick->decodeMs.value_or(0), frameBudget(*pick, rung).frameMs,
            100 * *pick->renderedFps / *pick->sourceFps);
    return "the evidence did not survive to the reason line, which is a defect in this branch rather than a "
           "statement about the link";
}

} // namespace

const std::vector<Rung>& fpsFirst()
{
    static const std::vector<Rung> ladder {
        { "full@host", 0, 8192, 0, true },
        { "full@30", 0, 8192, 30, true },
        { "balanced@30", 1920, 1600, 30, true },
        { "low@30", 1280, 1024, 30, true },
    };
    return ladder;
}

const char* rawValue(Klass klass)
{
    switch (klass) {
    case Klass::connectivity:
        return "connectivity";
    case Klass::processing:
        return "processing";
    case Klass::congestion:
        return "congestion";
    case Klass::clean:
        return "clean";
    }
    return "clean";
}

const char* rawValue(Decision::Action action)
{
    switch (action) {
    case Decision::Action::hold:
        return "hold";
    case Decision::Action::stepDown:
        return "stepDown";
    case Decision::Action::stepUp:
        return "stepUp";
    case Decision::Action::probeUp:
        return "probeUp";
    }
    return "hold";
}

State::State(
    std::vector<Rung> ladderIn, std::optional<std::string> startRungId, std::map<std::string, double> demand)
    : ladder(std::move(ladderIn))
    , demandKbps(std::move(demand))
{
    if (ladder.empty())
        ladder.push_back({ "full@host", 0, 8192, 0, true });
    if (startRungId) {
        const auto it
            = std::find_if(ladder.begin(), ladder.end(), [&](const Rung& r) { return r.id == *startRungId; });
        if (it != ladder.end())
            index = int(it - ladder.begin());
    }
}

double State::ineffectiveCooldown(double) const
{
    return 1800;
}

Klass classify(const Sample& s, const Rung& rung)
{
    if (s.dark || (s.lossPct && *s.lossPct == 100))
        return Klass::connectivity;
    if (s.hostLimited == "cpu")
        return Klass::processing;
    if (s.hostLimited == "bw")
        return Klass::congestion;
    if (knownAtLeast(s.lossPct, 2))
        return Klass::congestion;
    if (knownAtLeast(s.stallMs, kFreezeMs))
        return Klass::congestion;
    if (encodesFewerThanCaptured(s))
        return Klass::processing;
    const auto budget = frameBudget(s, rung);
    if (s.hostEncMs && *s.hostEncMs > budget.pipelineMs)
        return Klass::processing;
    if (!s.decodeMs)
        return Klass::clean;
    if (*s.decodeMs > budget.pipelineMs)
        return Klass::processing;
    if (*s.decodeMs <= budget.frameMs)
        return Klass::clean;
    if (showsFewerThanSent(s))
        return Klass::processing;
    return Klass::clean;
}

bool countsAsClean(const Sample& s, const Rung& rung)
{
    if (classify(s, rung) != Klass::clean || knownAtLeast(s.stallMs, kFreezeMs))
        return false;
    if (s.lossPct)
        return *s.lossPct < 1;
    return s.renderedFps && *s.renderedFps > 0;
}

std::optional<double> weightedLossPct(const std::vector<Sample>& samples)
{
    std::vector<const Sample*> kept;
    for (const auto& s : samples)
        if (s.lossPct && *s.lossPct != 100 && !s.dark)
            kept.push_back(&s);
    if (kept.empty())
        return std::nullopt;
    double packets = 0;
    double weighted = 0;
    bool anyCounted = false;
    for (const auto* s : kept)
        if (s->packetsExpected && *s->packetsExpected > 0) {
            anyCounted = true;
            packets += double(*s->packetsExpected);
            weighted += double(*s->packetsExpected) * *s->lossPct;
        }
    if (anyCounted && packets > 0)
        return weighted / packets;
    double sum = 0;
    for (const auto* s : kept)
        sum += *s->lossPct;
    return sum / double(kept.size());
}

bool stillHostExplainsStall(const Sample& x, const std::vector<Sample>& samples)
{
    if (!x.stallMs)
        return false;
    const double from = x.at - *x.stallMs / 1000;
    std::optional<double> slowest;
    for (const auto& y : samples)
        if (y.hostEncFps && y.at > from && y.at <= x.at)
            slowest = std::min(slowest.value_or(*y.hostEncFps), *y.hostEncFps);
    return slowest && (*slowest < 0.5 || *x.stallMs <= 2000 / *slowest + kFreezeMs);
}

Decision decide(const State& state, const std::vector<Sample>& samplesIn, double now)
{
    // 1. A stall that began before the picture did belongs to no rung of this session, and one the
    //    host's still screen explains is no freeze. An outage the session called (a link down, the
    //    host gone, a rejoin) is no congestion: a smaller picture would not have crossed it. Its
    //    rounds and the first one after it measured the gap (its packets are counted lost once the
    //    link is back), so their loss and stalls are not counted, nor a stall reaching over it.
    std::vector<Sample> prepared = samplesIn;
    for (std::size_t i = 0; i < prepared.size(); ++i) {
        auto& s = prepared[i];
        if (s.outage || (i > 0 && samplesIn[i - 1].outage)) {
            if (!(s.lossPct && *s.lossPct == 100)) {
                s.lossPct.reset();
                s.packetsExpected.reset();
            }
            s.stallMs.reset();
        }
        if (!s.stallMs)
            continue;
        const double stallFrom = s.at - *s.stallMs / 1000;
        const bool overOutage = std::any_of(samplesIn.begin(), samplesIn.end(),
            [&](const Sample& y) { return y.outage && y.at > stallFrom && y.at - y.duration < s.at; });
        if (overOutage || (state.startedAt && stallFrom < *state.startedAt - s.duration)
            || stillHostExplainsStall(s, samplesIn))
            s.stallMs.reset();
    }
    const Evidence ev(state, std::move(prepared), now);
    const auto& S = ev.samples();
    const int count = int(state.ladder.size());
    const int index = std::clamp(state.index, 0, count - 1);
    const Rung& current = state.ladder[std::size_t(index)];

    const auto hold = [&](Klass klass, std::string reason) {
        return Decision { Decision::Action::hold, current, current, klass, std::move(reason), false, false };
    };
    const auto stepDown = [&](Klass klass, std::string reason, bool stallDriven) {
        return Decision { Decision::Action::stepDown, current, state.ladder[std::size_t(index + 1)], klass,
            std::move(reason), stallDriven, false };
    };

    std::optional<int> restoreIndex;
    if (ev.experimentFailed()) {
        for (int i = 0; i < count; ++i)
            if (state.ladder[std::size_t(i)].id == state.freezeRun->startedFrom) {
                if (i < index)
                    restoreIndex = i;
                break;
            }
    }
    const auto restoreDecision = [&] {
        return Decision { Decision::Action::stepUp, current, state.ladder[std::size_t(*restoreIndex)],
            Klass::clean,
            printfText(
                "Every smaller picture down to %@ was tried and the freezing went on anyway, so they bought "
                "nothing; putting the picture back to %@ and leaving freezes alone for a while.",
                floorRungId(state), state.freezeRun->startedFrom),
            false, true };
    };

    // 2. A blackout is answered by a rejoin, not by a smaller picture.
    {
        const Sample* newest = nullptr;
        for (const auto& s : S)
            if (now - s.at >= 0 && now - s.at <= 5)
                newest = &s;
        if (newest && isDarkSample(*newest)) {
            double darkFor = 0;
            for (auto it = S.rbegin(); it != S.rend(); ++it) {
                if (!(it->at <= now))
                    continue;
                if (!isDarkSample(*it))
                    break;
                darkFor += it->duration;
            }
            return hold(Klass::connectivity,
                printfText(
                    "The link has been dark for %.0fs, so nothing was measured; a rejoin answers a blackout "
                    "and a smaller picture does not.",
                    darkFor));
        }
    }

    bool stepDownTests = true;
    // 3. Gate: the floor cannot go lower, and a fresh change needs fresh evidence.
    if (index >= count - 1) {
        if (restoreIndex)
            return restoreDecision();
        stepDownTests = false;
    } else if (state.lastActionAt && now - *state.lastActionAt < kEvidenceAfterChange) {
        if (restoreIndex)
            return restoreDecision();
        return hold(Klass::clean,
            printfText(
                "Only %.0fs since the last change, and a reduction needs %.0fs of fresh evidence first.",
                now - *state.lastActionAt, kEvidenceAfterChange));
    }

    if (stepDownTests) {
        const bool restorePending = restoreIndex.has_value();
        // 4.
        const bool benched
            = state.lastIneffectiveAt && now - *state.lastIneffectiveAt < state.ineffectiveCooldown(now);
        // 5.
        double upSince = state.startedAt.value_or(kNegInf);
        for (const auto& s : S)
            if (isDarkSample(s) && s.at <= now)
                upSince = std::max(upSince, s.at + s.duration);

        const auto fresh = ev.fresh();
        const bool freshFreeze
            = std::any_of(fresh.begin(), fresh.end(), [&](const Sample& s) { return ev.countingFreeze(s); });
        std::vector<Sample> freezes;

        // 6. Freezes right after the picture comes up are it settling.
        double settlingStallMs = 0;
        for (const auto& s : S)
            if (upSince <= s.at && s.at <= now && ev.countingFreeze(s))
                settlingStallMs += *s.stallMs;
        if (state.startedAt && now - upSince < kSettlingStart && settlingStallMs < 5000) {
            if (freshFreeze)
                return hold(Klass::clean,
                    printfText(
                        "The picture has been up for %.0fs and freezes in the first %.0fs are it settling, "
                        "not the link; loss still counts.",
                        now - upSince, kSettlingStart));
        } else if (benched) {
            // 7. Smaller pictures were shown not to cure freezing on this link.
            if (!restorePending && freshFreeze)
                return hold(Klass::clean,
                    printfText(
                        "Every smaller picture down to %@ was tried and the freezing continued, so a smaller "
                        "one is not the cure; holding this rung for another %.0fs before freezes are worth "
                        "acting on again. Loss would still step down.",
                        floorRungId(state),
                        std::max(0.0, state.ineffectiveCooldown(now) - (now - *state.lastIneffectiveAt))));
        } else {
            // 8.
            for (const auto& s : fresh)
                if (ev.countingFreeze(s))
                    freezes.push_back(s);
        }

        // 9. One hard freeze is enough.
        for (const auto& x : freezes) {
            if (!ev.hardEnough(x))
                continue;
            const double stall = *x.stallMs;
            std::string reason;
            if (ev.freezeKind(x) == FreezeKind::flowing)
                reason = printfText(
                    "The picture froze for %.0f ms while packets kept arriving all through it, which "
                    "is a pipe too small for the picture.",
                    stall);
            else if (ev.justMovedUpBefore(x))
                reason = printfText("The picture froze for %.0f ms within %.0f seconds of moving up, so the "
                                    "sharper picture did not hold.",
                    stall, x.at - *state.lastUpgradeAt);
            else if (ev.repeated(x))
                reason = printfText(
                    "The picture froze for %.0f ms and had already frozen in the %.0f seconds before, "
                    "so this link is freezing repeatedly rather than pausing once.",
                    stall, kLookback);
            else
                reason
                    = printfText("The picture froze for %.0f ms, and too little of the last %.0f seconds was "
                                 "measured to call it a one-off, so it is treated as freezing.",
                        stall, kLookback);
            return stepDown(Klass::congestion, reason, true);
        }

        // 10.
        if (freezes.size() >= 2) {
            double worst = 0;
            for (const auto& s : freezes)
                worst = std::max(worst, *s.stallMs);
            return stepDown(Klass::congestion,
                printfText(
                    "%d freezes of %.0f ms or more in the last %.0fs, worst %.0f ms, with packets flowing.",
                    int(freezes.size()), kFreezeMs, kFreshWindow, worst),
                true);
        }

        const auto congestedWithLoss = [&](const std::vector<Sample>& list) {
            std::vector<Sample> out;
            for (const auto& s : list)
                if (s.lossPct && classify(s, current) == Klass::congestion)
                    out.push_back(s);
            return out;
        };

        // 11. Loss on the fast bar.
        {
            const auto lossy = congestedWithLoss(ev.window(3, 1));
            const double covered = durationSum(lossy);
            const auto loss = weightedLossPct(lossy);
            if (covered >= 3 && loss && *loss >= 8)
                return stepDown(Klass::congestion,
                    printfText(
                        "Packet loss averaged %.1f%% across %.0fs of packets that were flowing, past the "
                        "%.0f%% fast bar.",
                        *loss, covered, 8.0),
                    false);
        }

        const auto w5 = ev.window(5, 3);
        // 12. Loss on the steady bar.
        {
            const auto lossy = congestedWithLoss(w5);
            const auto loss = weightedLossPct(lossy);
            if (lossy.size() >= 3 && durationSum(w5) >= 5 && loss && *loss >= 5)
                return stepDown(Klass::congestion,
                    printfText(
                        "Packet loss averaged %.1f%% over %.0fs across %d samples with packets flowing, past "
                        "the %.0f%% bar.",
                        *loss, durationSum(w5), int(lossy.size()), 5.0),
                    false);
        }

        // 13. The host's own word on the link.
        {
            std::vector<Sample> saysBw;
            for (const auto& s : w5)
                if (s.hostLimited == "bw" && !isDarkSample(s))
                    saysBw.push_back(s);
            if (saysBw.size() >= 3 && durationSum(saysBw) >= 5)
                return stepDown(Klass::congestion,
                    printfText("The host reported it was bandwidth limited for %.0fs across %d samples, "
                               "which is its "
                               "own statement about the link.",
                        durationSum(saysBw), int(saysBw.size())),
                    false);
        }

        // 14. Machines that cannot keep up.
        {
            std::vector<Sample> behind;
            for (const auto& s : w5)
                if (classify(s, current) == Klass::processing)
                    behind.push_back(s);
            if (behind.size() >= 3 && durationSum(behind) >= 5)
                return stepDown(Klass::processing,
                    printfText("The machines could not keep up for %.0fs across %d samples: %@.",
                        durationSum(behind), int(behind.size()), machinesDetail(behind, current)),
                    false);
        }

        // 15.
        if (restorePending)
            return restoreDecision();

        // 16. A single long stall.
        {
            const Sample* newest = nullptr;
            for (const auto& s : fresh)
                if (!isDarkSample(s) && packetsFlowing(s) && knownAtLeast(s.stallMs, kHardFreezeMs))
                    newest = &s;
            if (newest) {
                if (ev.freezeKind(*newest) == FreezeKind::quiet)
                    return hold(Klass::connectivity,
                        printfText(
                            "The picture froze for %.1f seconds and almost no packets arrived during it, "
                            "which "
                            "is the connection going quiet rather than a link too small for the picture; a "
                            "smaller picture would not have helped.",
                            *newest->stallMs / 1000));
                if (!ev.hardEnough(*newest))
                    return hold(Klass::clean,
                        printfText(
                            "One freeze of %.0f ms with nothing like it in the %.0f seconds before; a single "
                            "freeze is usually the network pausing, so a smaller picture is kept for "
                            "freezing "
                            "that repeats.",
                            *newest->stallMs, kLookback));
            }
        }
    }

    // 17. Moving up.
    if (index <= 0)
        return hold(Klass::clean,
            "Already at the top rung, " + current.id + "; there is nothing sharper to move to.");
    const Rung& up = state.ladder[std::size_t(index - 1)];
    if (state.lastUpgradeAt && now - *state.lastUpgradeAt < kUpgradeSpacing)
        return hold(Klass::clean,
            printfText("Last upgrade was %.0fs ago and upgrades are held to one per %.0fs.",
                now - *state.lastUpgradeAt, kUpgradeSpacing));
    const auto waitIt = state.waitFor.find(up.id);
    const double need = waitIt == state.waitFor.end() ? kDefaultWait : waitIt->second;
    std::vector<Sample> cleanWindow;
    for (const auto& s : S)
        if (s.at <= now && now - s.at <= need)
            cleanWindow.push_back(s);
    if (std::any_of(cleanWindow.begin(), cleanWindow.end(), isDarkSample))
        return hold(
            Klass::connectivity, "The link went dark inside the clean window, so the clean run restarts.");
    double banked = 0;
    const Sample* breaker = nullptr;
    for (const auto& s : cleanWindow) {
        if (countsAsClean(s, current))
            banked += s.duration;
        else if (!breaker)
            breaker = &s;
    }
    if (breaker)
        return hold(classify(*breaker, current),
            printfText(
                "A %@ sample %.0fs ago broke the clean run; %.0fs of the %.0fs needed had been banked.",
                rawValue(classify(*breaker, current)), now - breaker->at, banked, need));
    if (banked < need)
        return hold(Klass::clean,
            printfText("%.0fs clean of the %.0fs needed before moving up to %@.", banked, need, up.id));
    const auto probe = [&](std::string reason) {
        return Decision { Decision::Action::probeUp, current, up, Klass::clean, std::move(reason), false,
            false };
    };
    const auto demandIt = state.demandKbps.find(up.id);
    if (demandIt == state.demandKbps.end())
        return probe(printfText("%.0fs clean with no remembered demand for %@, so this is a probe that will "
                                "be reversed quickly if it "
                                "does not hold.",
            banked, up.id));
    const double demand = demandIt->second;
    std::optional<double> estimate;
    for (const auto& s : cleanWindow)
        if (s.bweKbps)
            estimate = estimate ? std::min(*estimate, *s.bweKbps) : *s.bweKbps;
    if (!estimate)
        return probe(
            printfText("%.0fs clean and %@ is remembered as needing about %.0f kbps, but nothing estimated "
                       "the bandwidth, so this is a probe.",
                banked, up.id, demand));
    if (*estimate < kHeadroom * demand)
        return hold(Klass::clean,
            printfText("%.0fs clean, but the bandwidth estimate of %.0f kbps is under the %.0f kbps that %@ "
                       "needs at "
                       "%.1fx headroom.",
                banked, *estimate, kHeadroom * demand, up.id, kHeadroom));
    return Decision { Decision::Action::stepUp, current, up, Klass::clean,
        printfText(
            "%.0fs clean and the bandwidth estimate of %.0f kbps clears the %.0f kbps that %@ needs at %.1fx "
            "headroom.",
            banked, *estimate, kHeadroom * demand, up.id, kHeadroom),
        false, false };
}

State applying(const Decision& decision, const State& state, double now)
{
    State next = state;
    const int count = int(state.ladder.size());
    const int index = std::clamp(state.index, 0, count - 1);
    const std::string& currentId = state.ladder[std::size_t(index)].id;
    switch (decision.action) {
    case Decision::Action::hold:
        return next;
    case Decision::Action::stepDown: {
        if (state.lastUpgradeAt && state.lastUpgradeInto == currentId && now - *state.lastUpgradeAt < 60) {
            const auto it = state.waitFor.find(currentId);
            next.waitFor[currentId] = it == state.waitFor.end() ? 90 : std::min(600.0, it->second * 3);
        }
        next.index = std::min(index + 1, count - 1);
        next.lastActionAt = now;
        if (decision.stallDriven) {
            const bool reachesFloor = index + 1 >= count - 1;
            auto& run = next.freezeRun;
            if (run && !run->failedAt && now - run->lastStepAt <= 90) {
                run->steps += 1;
                run->lastStepAt = now;
                if (!run->reachedFloorAt && reachesFloor)
                    run->reachedFloorAt = now;
            } else {
                run = State::FreezeExperiment { currentId, 1, now,
                    reachesFloor ? std::optional<double>(now) : std::nullopt, std::nullopt };
            }
        } else {
            next.freezeRun.reset();
        }
        return next;
    }
    case Decision::Action::stepUp:
    case Decision::Action::probeUp: {
        int target = std::max(index - 1, 0);
        for (int i = 0; i < count; ++i)
            if (state.ladder[std::size_t(i)].id == decision.to.id) {
                if (i < index)
                    target = i;
                break;
            }
        if (decision.restoring && next.freezeRun) {
            if (!next.freezeRun->failedAt) {
                next.ineffectiveRounds += 1;
                next.lastIneffectiveAt = now;
                next.freezeRun->failedAt = now;
            }
            bool keep = false;
            for (int i = 0; i < target; ++i)
                if (state.ladder[std::size_t(i)].id == next.freezeRun->startedFrom)
                    keep = true;
            if (!keep)
                next.freezeRun.reset();
        } else if (!decision.restoring) {
            next.freezeRun.reset();
        }
        next.index = target;
        next.lastActionAt = now;
        next.lastUpgradeAt = now;
        next.lastUpgradeInto = state.ladder[std::size_t(target)].id;
        return next;
    }
    }
    return next;
}

} // namespace kovra::viewer::AutoQualityPolicy
