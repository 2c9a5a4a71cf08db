#include "engine/streamer/constant_rate.h"

#include "engine/streamer/policy_support.h"

#include <algorithm>
#include <cmath>

namespace kovra {

double ConstantRate::intervalFor(int maxFPS)
{
    return 1.0 / double(std::max(1, maxFPS));
}

std::optional<int64_t> ConstantRate::slotToFill(double stillSeconds, double interval, int64_t synthSlot)
{
    if (!(interval > 0) || !std::isfinite(stillSeconds) || stillSeconds <= 0)
        return std::nullopt;
    // A tiny epsilon keeps 0.1 / (1/30) from truncating to 2.999….
    const double slotCount = std::min(stillSeconds / interval + 1e-9, 1.0e15);
    const int64_t slot = int64_t(slotCount);
    if (slot <= 0 || slot <= synthSlot)
        return std::nullopt;
    return slot;
}

int64_t ConstantRate::repeatPtsNs(int64_t lastRealPtsNs, int64_t slot, double interval)
{
    return lastRealPtsNs + int64_t(std::llround(double(slot) * interval * 1e9));
}

bool ConstantRate::windowClosed(double windowStart, double now)
{
    return now - windowStart >= summaryWindowSeconds;
}

std::string ConstantRate::summaryLine(
    int64_t synth, double seconds, int rate, int64_t copyFailures, int32_t lastCopyRC)
{
    std::string suffix;
    if (copyFailures > 0)
        suffix = " (" + std::to_string(copyFailures) + " copies failed, last rc " + std::to_string(lastCopyRC)
            + ")";
    return formatText("constant-fps: re-submitted %lld still frames in %.0fs at %d fps", (long long)synth,
               seconds, rate)
        + suffix;
}

bool StillRepeat::qualifies(int width, int height)
{
    return width > 0 && height > 0 && int64_t(width) * int64_t(height) >= minPixels;
}

bool StillRepeat::keepScheduled(bool armed, double dueAt, double now)
{
    return armed && dueAt <= now + firstDelaySeconds + armSlackSeconds;
}

StillRepeat::TickDecision StillRepeat::decideTick(const TickInputs& in)
{
    using Kind = TickDecision::Kind;
    if (!in.currentGeneration)
        return { Kind::stale };
    if (!(in.stillWanted || in.refineWanted) || !in.captureActive || in.constantFPS || !in.hasFrame
        || !(in.lastFrameAt > 0))
        return { Kind::disarm };
    const double still = in.now - in.lastFrameAt;
    if (still < stillThresholdSeconds)
        return { Kind::reschedule, firstDelaySeconds - still, still };
    if (in.echoPending)
        return { Kind::reschedule, echoWaitSeconds, still };
    if (in.intentionalIdle)
        return { Kind::disarm, 0, still };
    if (in.stillWanted && qualifies(in.width, in.height))
        return { Kind::repeat, repeatEverySeconds, still };
    if (in.refineWanted)
        return { Kind::refine, 0, still };
    return { Kind::disarm, 0, still };
}

int StillRepeat::refineRate(int maxFPS)
{
    return std::clamp(maxFPS, 1, refineMaxFPS);
}

int StillRepeat::refineFrames(int maxFPS)
{
    return std::max(1, int(std::lround(refineRate(maxFPS) * refineRunSeconds)));
}

int64_t StillRepeat::repeatPtsNs(int64_t hostNowNs, int64_t framePtsNs, std::optional<int64_t> lastEmitNs)
{
    constexpr int64_t oneMs = 1'000'000;
    int64_t pts = hostNowNs > framePtsNs ? hostNowNs : framePtsNs + oneMs;
    if (lastEmitNs && pts <= *lastEmitNs)
        pts = *lastEmitNs + oneMs;
    return pts;
}

bool StillRepeat::logEpisode(int64_t episodes, std::optional<double> lastLogAt, double now)
{
    return episodes <= episodesAlwaysLogged || !lastLogAt || now - *lastLogAt >= episodeLogEverySeconds;
}

std::string StillRepeat::episodeLine(
    double stillSeconds, uint64_t seq, int64_t repeats, int width, int height)
{
    return formatText(
        "still: repeat of the last frame after %.0f ms still (episode %llu, %lld repeats so far, %dx%d)",
        stillSeconds * 1000, (unsigned long long)seq, (long long)repeats, width, height);
}

} // namespace kovra
