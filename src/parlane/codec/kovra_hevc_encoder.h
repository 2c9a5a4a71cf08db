#pragma once
// The host's own H.265 encoder: 4:2:0 or 4:4:4, 8- or 10-bit as the video policy asks, on one
// compression session; Annex B output with parameter sets before keyframes, the keyframe SPS
// certified into the video policy. Entered on the layer's encoder thread; outputs arrive on the
// session's worker thread.

#include "platform/video_compression.h"
#include "webrtc/video_codec.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace parlane {

class KovraHEVCEncoder : public kovra::webrtc::VideoEncoder {
public:
    KovraHEVCEncoder();
    ~KovraHEVCEncoder() override;

    void setCallback(EncodedImageCallback callback) override;
    int startEncode(const kovra::webrtc::VideoEncoderSettings& settings, int numberOfCores) override;
    int releaseEncoder() override;
    int encode(const kovra::webrtc::VideoFrame& frame,
        const std::vector<kovra::webrtc::VideoFrameType>& frameTypes) override;
    int setBitrate(uint32_t bitrateKbps, uint32_t framerate) override;
    std::string implementationName() const override;
    int resolutionAlignment() const { return 2; }

    // Submissions the session refused in a row (any accepted one resets it).
    int64_t consecutiveErrors() const;
    std::string profileName() const;
    bool sessionFailed() const;
    // Life-time counters: frames taken on, keyframes delivered, frames refused or lost.
    int64_t frames() const;
    int64_t keyframes() const;
    int64_t errors() const;
    // The current session's value of a property (for checks and probes).
    std::optional<kovra::platform::VideoPropertyValue> sessionProperty(const std::string& key) const;

    // True when KOVRA_HEVC_FORCE_FAIL is "1": every session creation fails.
    static bool forceFail();
    // Four printable bytes as text, else "0x" and eight hexadecimal digits.
    static std::string fourCC(uint32_t code);
    // RTP timestamp (90 kHz) of a frame timestamp in nanoseconds.
    static uint32_t rtpTimeStamp(int64_t timeStampNs);

private:
    struct InFlight {
        uint32_t rtp = 0;
        int64_t captureMs = 0;
        int64_t timeStampNs = 0;
        kovra::webrtc::VideoRotation rotation = kovra::webrtc::VideoRotation::rotation0;
        double submitted = 0;
        int w = 0;
        int h = 0;
        uint64_t gen = 0;
        bool keyDemand = false;
    };
    using SessionPtr = std::shared_ptr<kovra::platform::VideoCompressionSession>;

    int32_t createSessionLocked();
    std::tuple<SessionPtr, int32_t, std::string> createOnce(bool lowLatency);
    void applyRate(kovra::platform::VideoCompressionSession& session, int64_t bps, int64_t fps);
    void drainRetiring();
    int submit(kovra::platform::PixelBuffer::Ptr buffer, const InFlight& record, bool forceKey);
    void handleOutput(
        int32_t status, uint32_t flags, const kovra::platform::EncodedSample* sample, int64_t ptsUs);
    static double now();

    mutable std::mutex lock_;
    SessionPtr session_;
    std::vector<SessionPtr> retiring_; // replaced sessions, completed outside the lock
    EncodedImageCallback callback_;
    int width_ = 0;
    int height_ = 0;
    int64_t bitrateBps_ = 0;
    int64_t framerate_ = 60;
    std::string profile_;
    std::string profileName_ = "Main";
    bool pendingKeyframe_ = false;
    bool sessionFailed_ = false;
    int64_t frames_ = 0;
    int64_t keyframes_ = 0;
    int64_t errors_ = 0;
    uint32_t lastInputFormat_ = 0;
    double lastStatsAt_ = 0;
    double encodeMsSum_ = 0;
    int64_t encodeMsCount_ = 0;
    std::map<int64_t, InFlight> inflight_;
    int64_t consecutiveErrors_ = 0;
    uint64_t genCounter_ = 0;
    uint64_t normalGen_ = 0;
    int64_t pinnedBps_ = 0;
    int pinSkipped_ = 0;
    std::atomic<bool> avgFloorLogged_ { false };
};

} // namespace parlane
