// Sender-side bandwidth estimate from receiver-report feedback (loss fraction and round-trip
// time): a pure decision with the clock passed in.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kovra::webrtc {

struct BandwidthFeedback {
    double fractionLost = 0; ///< 0..1 since the previous report
    std::optional<double> roundTripTimeSeconds;
};

class BandwidthEstimator {
public:
    /// Starts at `startBps`, never leaves [minBps, maxBps].
    BandwidthEstimator(int64_t startBps, int64_t minBps, int64_t maxBps);

    /// Loss above 10 % cuts the rate by half the loss; loss below 2 % raises it by 8 % (at most
    /// once per second); a round-trip time more than twice the lowest seen (and above 100 ms)
    /// holds the rate; anything between holds it.
    int64_t update(const BandwidthFeedback& feedback, std::chrono::steady_clock::time_point now);

    /// New caps (from the sender's encoding parameters); the estimate is clamped into them.
    void setBounds(int64_t minBps, int64_t maxBps);

    int64_t estimateBps() const { return estimate_; }

private:
    int64_t estimate_, min_, max_;
    std::optional<double> minRtt_;
    std::optional<std::chrono::steady_clock::time_point> lastIncrease_;
};

} // namespace kovra::webrtc
