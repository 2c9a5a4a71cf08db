#include "platform/linux/frame_rate_control.h"

#include <algorithm>
#include <cmath>

namespace kovra::platform::detail {

namespace {

// Cheap screen content would otherwise walk the QP down to where each frame costs libx265 far more
// residual coding (measured at 1080p on two cores: about a fifth longer encodes, frames several times
// larger) for no visible gain; the rate stays below target then, as the content needs no more.
constexpr double kMinQp = 20;
constexpr double kMaxQp = 51;

} // namespace

RateState afterFrame(RateState s, const RateTargets& t, int64_t bits, bool keyframe, double intervalSeconds)
{
    const double fps = std::max(1, t.fps);
    const double interval
        = intervalSeconds > 0 ? std::clamp(intervalSeconds, 0.25 / fps, 2.0 / fps) : 1.0 / fps;
    const double budget = std::max(1.0, double(t.bitRate) * interval);
    const double buffer = std::max(budget, double(t.bufferBits > 0 ? t.bufferBits : t.bitRate));
    const double drain = double(t.maxRate > 0 ? t.maxRate : t.bitRate) * interval;
    s.fullnessBits = std::clamp(s.fullnessBits + double(bits) - drain, -buffer / 2, 2 * buffer);
    if (!keyframe && bits > 0) {
        const double step = 0.5 * 6.0 * std::log2(double(bits) / budget);
        s.qp += std::clamp(step, -3.0, 3.0);
    }
    if (s.fullnessBits > buffer)
        s.qp += 2;
    else if (s.fullnessBits > buffer / 2)
        s.qp += 1;
    else if (s.fullnessBits < -buffer / 4 && !keyframe && double(bits) < budget)
        s.qp -= 0.5;
    s.qp = std::clamp(s.qp, kMinQp, kMaxQp);
    return s;
}

int nextQp(const RateState& s)
{
    return int(std::lround(s.qp));
}

RateFollow followRate(RateFollow s, int64_t targetBps, int64_t bits, int qp, int64_t nowUs)
{
    constexpr int64_t kWindowUs = 1'000'000;
    constexpr double kBusyQp = 30;
    constexpr double kMaxScale = 1.5;
    if (s.windowStartUs < 0 || nowUs < s.windowStartUs) {
        s.windowStartUs = nowUs;
        s.windowBits = 0;
        s.windowFrames = 0;
        s.windowQpSum = 0;
    }
    s.windowBits += std::max<int64_t>(0, bits);
    s.windowQpSum += qp;
    ++s.windowFrames;
    const int64_t elapsed = nowUs - s.windowStartUs;
    if (elapsed < kWindowUs || targetBps <= 0)
        return s;
    const double used = double(s.windowBits) * 1e6 / double(elapsed) / double(targetBps);
    const double meanQp = s.windowQpSum / s.windowFrames;
    if (used < 0.95 && meanQp >= kBusyQp)
        s.scale = std::min(kMaxScale, s.scale * std::min(1.25, 1.0 / std::max(used, 0.01)));
    else if (used > 1.02)
        s.scale = std::max(1.0, s.scale / used);
    else if (used < 0.95)
        s.scale = std::max(1.0, s.scale * 0.9);
    s.windowStartUs = nowUs;
    s.windowBits = 0;
    s.windowFrames = 0;
    s.windowQpSum = 0;
    return s;
}

bool followCadence(FrameCadence& c, int64_t ptsUs, int fps)
{
    if (c.lastPtsUs >= 0 && ptsUs > c.lastPtsUs) {
        const double interval = double(std::min<int64_t>(ptsUs - c.lastPtsUs, 1'000'000));
        c.meanIntervalUs = c.meanIntervalUs > 0 ? 0.9 * c.meanIntervalUs + 0.1 * interval : interval;
    }
    c.lastPtsUs = ptsUs;
    if (c.meanIntervalUs <= 0 || fps <= 0)
        return false;
    const double cadence = std::clamp(c.meanIntervalUs * fps / 1e6, 1.0, 4.0);
    if (std::abs(cadence - c.applied) <= 0.2 * c.applied)
        return false;
    c.applied = cadence;
    return true;
}

} // namespace kovra::platform::detail
