// What the codecs of a glass run see, with times: the target rate each encoder is given (the
// bandwidth estimate), the bytes it hands out and how long each frame takes from encode() to its
// output, and the bytes each decoder takes in. The session wraps its codec factories with it.
#pragma once

#include "webrtc/video_codec.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace kovra::glass {

/// Where one painted stamp was on its road (steady clock ns; 0 where it was not seen).
struct StampStages {
    int64_t captured = 0; // the capture handed the picture on
    int64_t encodeIn = 0; // the encoder was given it
    int64_t encodeOut = 0; // its access unit came out
    int64_t decodeIn = 0; // the viewer's decoder was given that access unit
};

struct RatePoint {
    int64_t ns = 0; // steady clock
    int64_t value = 0; // bytes, or bits per second for targets
};

class RateMeter : public std::enable_shared_from_this<RateMeter> {
public:
    std::shared_ptr<webrtc::VideoEncoderFactory> wrap(std::shared_ptr<webrtc::VideoEncoderFactory> inner);
    std::shared_ptr<webrtc::VideoDecoderFactory> wrap(std::shared_ptr<webrtc::VideoDecoderFactory> inner);

    void targetSet(int64_t bps);
    /// The encoder was given the frame of time `frameNs`, whose pixels carry `stamp` (0: none).
    void encodeStarted(int64_t frameNs, uint16_t stamp = 0);
    /// `bytes` of an access unit, `unitBytes` of them in NAL units (without start codes).
    void encoded(int64_t frameNs, size_t bytes, size_t unitBytes = 0);
    void received(size_t bytes, size_t unitBytes = 0);
    /// A captured picture carrying `stamp` (read from its pixels) left the capture.
    void stampCaptured(uint16_t stamp);
    /// The stages of `stamp` seen so far; forgets them (each stamp is measured once).
    StampStages takeStages(uint16_t stamp);

    std::vector<RatePoint> targets() const;
    std::vector<RatePoint> encodedBytes() const;
    std::vector<RatePoint> receivedBytes() const;
    /// encode() → output of the frames whose output came at or after `fromNs`.
    std::vector<double> encodeMs(int64_t fromNs) const;

private:
    mutable std::mutex mutex_;
    std::vector<RatePoint> targets_, encoded_, received_;
    std::map<int64_t, int64_t> started_; // frame timestamp → encode() time
    std::vector<RatePoint> encodeMs_; // output time, microseconds
    // Stage times by stamp; the encoder's frames and the decoder's access units are matched to
    // stamps by frame time and by size.
    // The last few seconds of stamps, by stamp number modulo the size (a few kB, so the memory the
    // demo prints stays the host's own).
    std::array<StampStages, 1024> stages_ {};
    std::array<uint16_t, 1024> stageStamps_ {};
    StampStages& stagesOf(uint16_t stamp);
    std::map<int64_t, uint16_t> stampOfFrame_;
    std::map<size_t, uint16_t> stampOfSize_;
};

/// Bits per second of the byte points in [fromNs, toNs); 0 for an empty span.
double bitsPerSecond(const std::vector<RatePoint>& bytes, int64_t fromNs, int64_t toNs);

/// Seconds from `startNs` until the bytes of one second first reach `fraction` of `targetBps`
/// (checked at each point, over the second before it); nothing when they never do.
std::optional<double> secondsToRate(
    const std::vector<RatePoint>& bytes, int64_t startNs, double targetBps, double fraction = 0.9);

/// Seconds from `startNs` until a target of at least `fraction` of `targetBps` was set.
std::optional<double> secondsToTarget(
    const std::vector<RatePoint>& targets, int64_t startNs, double targetBps, double fraction = 0.9);

int64_t steadyNowNs();

} // namespace kovra::glass
