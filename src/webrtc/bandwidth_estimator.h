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

    /// Starts again from `bps` (clamped into the bounds), as an outside estimate asks.
    void reset(int64_t bps);

    int64_t estimateBps() const { return estimate_; }

private:
    int64_t estimate_, min_, max_;
    std::optional<double> minRtt_;
    std::optional<std::chrono::steady_clock::time_point> lastIncrease_;
};

/// Bounds and a starting value the application hands the estimate (see
/// PeerConnection::setBandwidthEstimate); absent values are left to the estimator.
struct BandwidthSettings {
    std::optional<int64_t> minBps, currentBps, maxBps;
    bool operator==(const BandwidthSettings&) const = default;
};

inline constexpr int64_t kDefaultMinBitrateBps = 150'000;
inline constexpr int64_t kDefaultMaxBitrateBps = 20'000'000;
inline constexpr int64_t kDefaultStartBitrateBps = 2'500'000;

/// Whether the settings can be applied: no negative value, a positive ceiling, and
/// min <= current <= max among those present.
bool isValid(const BandwidthSettings& settings);

/// The bounds of one sender's estimate when `senders` video senders share the settings: the
/// floor and ceiling (default 150 kbit/s and 20 Mbit/s) split evenly, the ceiling also capped
/// by the sender's own encoding limit; the floor never above the ceiling.
struct RateBounds {
    int64_t minBps = 0, maxBps = 0;
    bool operator==(const RateBounds&) const = default;
};
RateBounds senderRateBounds(
    const BandwidthSettings& settings, std::optional<int64_t> encodingMaxBps, int senders = 1);

} // namespace kovra::webrtc
