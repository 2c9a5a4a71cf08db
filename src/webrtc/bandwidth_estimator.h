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

/// The estimate and what it remembers between reports.
struct RampState {
    int64_t estimateBps = 0;
    int64_t minBps = 0, maxBps = 0;
    bool probing = true; ///< start-up: clean reports multiply the rate
    int64_t lastCleanBps = 0; ///< the rate before the last probe step (0: none yet)
    std::optional<double> minRtt;
    std::optional<std::chrono::steady_clock::time_point> lastIncrease;
};

/// One report's step of the ramp, as a congestion controller starts a link. While probing, a
/// clean report (loss under 2 %, no delay growth) triples the rate (at most every half second),
/// so a clean link reaches its ceiling within a few reports; loss over 2 % or delay growth (a
/// round-trip time above 100 ms and twice the lowest seen) ends probing, back at the last rate
/// that was clean. After probing: loss above 10 % cuts the rate by half the loss, loss below 2 %
/// raises it by 8 % (at most once per second), delay growth or loss between holds it. The result
/// stays within [minBps, maxBps].
RampState rampStep(
    RampState state, const BandwidthFeedback& feedback, std::chrono::steady_clock::time_point now);

/// The sender's estimate: the ramp's state, fed by receiver reports.
class BandwidthEstimator {
public:
    /// Starts probing at `startBps`, never leaves [minBps, maxBps].
    BandwidthEstimator(int64_t startBps, int64_t minBps, int64_t maxBps);

    /// Applies one report (see rampStep) and returns the new estimate.
    int64_t update(const BandwidthFeedback& feedback, std::chrono::steady_clock::time_point now);

    /// New caps (from the sender's encoding parameters); the estimate is clamped into them.
    void setBounds(int64_t minBps, int64_t maxBps);

    /// Starts again from `bps` (clamped into the bounds), as an outside estimate asks, and probes.
    void reset(int64_t bps);

    int64_t estimateBps() const { return state_.estimateBps; }
    bool probing() const { return state_.probing; }

private:
    RampState state_;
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
