#include "webrtc/bandwidth_estimator.h"

#include <algorithm>

namespace kovra::webrtc {

BandwidthEstimator::BandwidthEstimator(int64_t startBps, int64_t minBps, int64_t maxBps)
    : estimate_(startBps)
    , min_(std::min(minBps, maxBps))
    , max_(std::max(minBps, maxBps))
{
    estimate_ = std::clamp(estimate_, min_, max_);
}

void BandwidthEstimator::setBounds(int64_t minBps, int64_t maxBps)
{
    min_ = std::min(minBps, maxBps);
    max_ = std::max(minBps, maxBps);
    estimate_ = std::clamp(estimate_, min_, max_);
}

void BandwidthEstimator::reset(int64_t bps)
{
    estimate_ = std::clamp(bps, min_, max_);
    lastIncrease_.reset();
}

int64_t BandwidthEstimator::update(
    const BandwidthFeedback& feedback, std::chrono::steady_clock::time_point now)
{
    const double loss = std::clamp(feedback.fractionLost, 0.0, 1.0);
    bool delayed = false;
    if (feedback.roundTripTimeSeconds && *feedback.roundTripTimeSeconds >= 0) {
        const double rtt = *feedback.roundTripTimeSeconds;
        if (!minRtt_ || rtt < *minRtt_)
            minRtt_ = rtt;
        delayed = rtt > 0.1 && rtt > 2 * *minRtt_;
    }
    if (loss > 0.10) {
        estimate_ = int64_t(double(estimate_) * (1.0 - 0.5 * loss));
    } else if (loss < 0.02 && !delayed) {
        if (!lastIncrease_ || now - *lastIncrease_ >= std::chrono::seconds(1)) {
            estimate_ = int64_t(double(estimate_) * 1.08) + 1000;
            lastIncrease_ = now;
        }
    }
    estimate_ = std::clamp(estimate_, min_, max_);
    return estimate_;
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
