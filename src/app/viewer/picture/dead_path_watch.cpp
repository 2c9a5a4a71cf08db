#include "app/viewer/picture/dead_path_watch.h"

#include "app/viewer/picture/link_trouble.h"
#include "app/viewer/picture/printf_text.h"

#include <algorithm>

namespace kovra::viewer {

namespace {
using Kind = DeadPathWatch::Verdict::Kind;
constexpr double kTickGap = 2.5;
constexpr double kSilence = 3.0;
constexpr std::uint64_t kUnansweredChecks = 2;
constexpr double kPingAnswer = 2.0;

// Whole seconds as the seat's pill says them.
int whole(double seconds)
{
    return LinkTrouble::wholeSeconds(seconds);
}
} // namespace

DeadPathWatch::Verdict DeadPathWatch::tick(
    double now, bool armed, const std::optional<Sample>& sample, bool arrived)
{
    auto verdict = step(now, armed, sample, arrived);
    lastTickAt = now;
    return verdict;
}

void DeadPathWatch::reset()
{
    lastSample.reset();
    lastMoveAt.reset();
    txAtLastMove.reset();
    lastFreshTickAt.reset();
    pingSentAt.reset();
    fired = false;
    sawMove = false;
}

void DeadPathWatch::takeBaseline(const Sample& s)
{
    lastSample = s;
    lastMoveAt = s.at;
    txAtLastMove = s.tx;
}

DeadPathWatch::Verdict DeadPathWatch::step(
    double now, bool armed, const std::optional<Sample>& sample, bool arrived)
{
    if (!armed) {
        reset();
        return { Kind::disarmed, {} };
    }
    if (lastTickAt && now - *lastTickAt > kTickGap) {
        const double gap = now - *lastTickAt;
        reset();
        return { Kind::unmeasured,
            printfText("the watch did not tick for %.0fs, so the baseline restarts", gap) };
    }
    if (!sample || !sample->rx) {
        // One report without the path's counters (statistics gathered on a loaded machine come
        // back partial now and then) says nothing about the path: the baseline, and a ping in
        // flight, stay until the counters have been missing for longer than a tick gap.
        if (lastSample && lastFreshTickAt && now - *lastFreshTickAt <= kTickGap)
            return { fired || pingSentAt ? Kind::waiting : Kind::alive, {} };
        // Counters that go away while the path is already silent and a ping is out are the path
        // itself going: the media stack drops the selected pair once its checks fail. That says
        // more than "not measured" would (the watch would start over and never call it, leaving
        // the outage to the media client's own, much slower, timers). The reports keep their own
        // clock (the media stack's monotonic one) and `now` is the wall clock: the report's time
        // now is the last report's plus the ticks since it.
        if (fired)
            return { Kind::waiting, {} };
        if (lastSample && lastMoveAt && pingSentAt && lastFreshTickAt) {
            const double reportNow = lastSample->at + (now - *lastFreshTickAt);
            if (reportNow - *pingSentAt >= kPingAnswer) {
                fired = true;
                return { Kind::dead,
                    printfText("nothing arrived for %ds, the host did not answer a ping in %ds and "
                               "the path's counters went away",
                        whole(reportNow - *lastMoveAt), whole(reportNow - *pingSentAt)),
                    reportNow - *lastMoveAt };
            }
        }
        reset();
        return { Kind::unmeasured, "the SDK reported no packet counters for the media path" };
    }
    if (!lastSample || !lastMoveAt) {
        takeBaseline(*sample);
        sawMove = false;
        lastFreshTickAt = now;
        return { Kind::alive, {} };
    }
    if (!(sample->at > lastSample->at)) {
        // The previous report read again says nothing about the path: a loaded machine's
        // statistics may come slower than the ticks. Only a delivered report that did not advance
        // shows the statistics are stuck.
        if (arrived && now - lastFreshTickAt.value_or(now) > kTickGap) {
            reset();
            return { Kind::unmeasured, "the stats report stopped advancing, so the path cannot be read" };
        }
        return { fired || pingSentAt ? Kind::waiting : Kind::alive, {} };
    }
    lastFreshTickAt = now;
    // Packets arrived only where the same counters went up. Another pair, counters summed from
    // other entries (the media stack re-keys or leaves out a stream's entry in an outage) or a count
    // that went down is a new baseline: its own silence starts over, and an outage already called
    // stays called until packets move.
    const bool sameCounters
        = sample->pairID == lastSample->pairID && lastSample->rx && *sample->rx >= *lastSample->rx;
    if (!sameCounters) {
        takeBaseline(*sample);
        sawMove = false;
        pingSentAt.reset();
        return { fired ? Kind::waiting : Kind::alive, {} };
    }
    if (*sample->rx > *lastSample->rx) {
        sawMove = true;
        takeBaseline(*sample);
        pingSentAt.reset();
        fired = false;
        return { Kind::alive, {} };
    }
    lastSample = *sample;
    const double still = sample->at - *lastMoveAt;
    if (still < kSilence)
        return { Kind::alive, {} };
    if (fired)
        return { Kind::waiting, {} };
    if (sample->tx && txAtLastMove && *sample->tx >= *txAtLastMove
        && *sample->tx - *txAtLastMove >= kUnansweredChecks) {
        fired = true;
        return { Kind::dead,
            printfText("nothing arrived for %ds while %d connectivity checks went unanswered", whole(still),
                int(*sample->tx - *txAtLastMove)),
            still };
    }
    if (!pingSentAt) {
        pingSentAt = sample->at;
        return { Kind::askPing, {} };
    }
    const double sincePing = sample->at - *pingSentAt;
    if (sincePing >= kPingAnswer) {
        fired = true;
        return { Kind::dead,
            printfText("nothing arrived for %ds and the host did not answer a ping in %ds", whole(still),
                whole(sincePing)),
            still };
    }
    return { Kind::waiting, {} };
}

DeadPathWatch::Verdict DeadPathRoads::tick(double now, bool armed,
    const std::optional<DeadPathWatch::Sample>& stats, bool arrived, std::uint64_t heard,
    std::optional<double> heardAt)
{
    const auto byCounters = counters.tick(now, armed, stats, arrived);
    const auto before = arrivals.lastSample;
    const auto byArrivals = arrivals.tick(
        now, armed, DeadPathWatch::Sample { now, heard, std::nullopt, std::string("picture") });
    // What arrived since the last look counts from when it arrived (after that look, by this one),
    // not from the look that saw it: the silence told is the one since the last picture.
    if (heardAt && before && before->rx && heard > *before->rx && arrivals.lastMoveAt == now)
        arrivals.lastMoveAt = std::clamp(*heardAt, before->at, now);
    if (!armed)
        return { Kind::disarmed, {} };
    // Counters read fresh and moving within the silence: the path carries packets. Counters that
    // came back after going away, or a pair the media stack switched to in an outage, are a new
    // baseline, not packets: only a move seen since then overrules the other reading.
    const bool countersMoving = byCounters.kind == Kind::alive && counters.sawMove && counters.lastSample
        && counters.lastSample->rx && counters.lastFreshTickAt && now - *counters.lastFreshTickAt <= kTickGap
        && counters.lastMoveAt && counters.lastSample->at - *counters.lastMoveAt < kSilence;
    if (byCounters.kind == Kind::dead) {
        arrivals.fired = true;
        return byCounters;
    }
    if (byArrivals.kind == Kind::dead) {
        if (countersMoving) {
            arrivals = {};
            return { Kind::alive, {} };
        }
        counters.fired = counters.lastSample.has_value();
        return byArrivals;
    }
    // An outage called, and the counters move again: the host's machine answers. A still screen
    // sends no picture, and a ping queued in the outage may wait on the data channel's back-off
    // for as long again, so this is the first sign of the host to come.
    if (countersMoving && arrivals.fired) {
        arrivals = {};
        return { Kind::answered, "counters" };
    }
    if (byCounters.kind == Kind::askPing)
        return { Kind::askPing, "counters" };
    if (byArrivals.kind == Kind::askPing && !countersMoving)
        return { Kind::askPing, "picture" };
    if (byCounters.kind == Kind::waiting || byArrivals.kind == Kind::waiting)
        return { Kind::waiting, {} };
    // Counters that cannot be read are said (once, by the seat) only while the other reading
    // cannot be either.
    if (byCounters.kind == Kind::unmeasured && byArrivals.kind == Kind::unmeasured)
        return byCounters;
    return { Kind::alive, {} };
}

} // namespace kovra::viewer
