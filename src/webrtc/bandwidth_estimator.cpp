#include "webrtc/bandwidth_estimator.h"

#include <algorithm>

namespace kovra::webrtc {

namespace {

constexpr double kProbeFactor = 3.0;
constexpr auto kProbeSpacing = std::chrono::milliseconds(500);

} // namespace

RampState rampStep(RampState s, const BandwidthFeedback& feedback, std::chrono::steady_clock::time_point now)
{
    const double loss = std::clamp(feedback.fractionLost, 0.0, 1.0);
    bool delayed = false;
    if (feedback.roundTripTimeSeconds && *feedback.roundTripTimeSeconds >= 0) {
        const double rtt = *feedback.roundTripTimeSeconds;
        if (!s.minRtt || rtt < *s.minRtt)
            s.minRtt = rtt;
        delayed = rtt > 0.1 && rtt > 2 * *s.minRtt;
    }
    const bool clean = loss < 0.02 && !delayed;
    if (s.probing && !clean) {
        // The last step went past what the link carries: back to the last clean rate.
        s.probing = false;
        if (s.lastCleanBps > 0)
            s.estimateBps = std::min(s.estimateBps, s.lastCleanBps);
    }
    if (loss > 0.10) {
        s.estimateBps = int64_t(double(s.estimateBps) * (1.0 - 0.5 * loss));
    } else if (clean) {
        const auto spacing = s.probing
            ? std::chrono::duration_cast<std::chrono::steady_clock::duration>(kProbeSpacing)
            : std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1));
        if (!s.lastIncrease || now - *s.lastIncrease >= spacing) {
            if (s.probing) {
                s.lastCleanBps = s.estimateBps;
                s.estimateBps = int64_t(double(s.estimateBps) * kProbeFactor);
            } else {
                s.estimateBps = int64_t(double(s.estimateBps) * 1.08) + 1000;
            }
            s.lastIncrease = now;
        }
    }
    s.estimateBps = std::clamp(s.estimateBps, s.minBps, s.maxBps);
    return s;
}

BandwidthEstimator::BandwidthEstimator(int64_t startBps, int64_t minBps, int64_t maxBps)
{
    state_.minBps = std::min(minBps, maxBps);
    state_.maxBps = std::max(minBps, maxBps);
    state_.estimateBps = std::clamp(startBps, state_.minBps, state_.maxBps);
}

void BandwidthEstimator::setBounds(int64_t minBps, int64_t maxBps)
{
    state_.minBps = std::min(minBps, maxBps);
    state_.maxBps = std::max(minBps, maxBps);
    state_.estimateBps = std::clamp(state_.estimateBps, state_.minBps, state_.maxBps);
}

void BandwidthEstimator::reset(int64_t bps)
{
    state_.estimateBps = std::clamp(bps, state_.minBps, state_.maxBps);
    state_.lastIncrease.reset();
    state_.probing = true;
    state_.lastCleanBps = 0;
}

int64_t BandwidthEstimator::update(
    const BandwidthFeedback& feedback, std::chrono::steady_clock::time_point now)
{
    state_ = rampStep(state_, feedback, now);
    return state_.estimateBps;
}

bool isValid(const BandwidthSettings& s)
{
    for (const auto& v : { s.minBps, s.currentBps, s.maxBps })
        if (v && *v < 0)
            return false;
    if (s.maxBps && *s.maxBps == 0)
        return false;
    if (s.minBps && s.currentBps && *s.minBps > *s.currentBps)
        return false;
    if (s.currentBps && s.maxBps && *s.currentBps > *s.maxBps)
        return false;
    if (s.minBps && s.maxBps && *s.minBps > *s.maxBps)
        return false;
    return true;
}

RateBounds senderRateBounds(
    const BandwidthSettings& settings, std::optional<int64_t> encodingMaxBps, int senders)
{
    const int64_t n = std::max(1, senders);
    int64_t maxBps = settings.maxBps ? *settings.maxBps / n : kDefaultMaxBitrateBps;
    if (encodingMaxBps && *encodingMaxBps > 0)
        maxBps = std::min(maxBps, *encodingMaxBps);
    maxBps = std::max<int64_t>(maxBps, 1);
    const int64_t minBps = settings.minBps ? *settings.minBps / n : kDefaultMinBitrateBps;
    return { std::min(minBps, maxBps), maxBps };
}

} // namespace kovra::webrtc
