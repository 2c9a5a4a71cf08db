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

} // namespace kovra::webrtc
