#pragma once
// What WebRTC receives for H.265 while the video policy asks for 4:4:4 or 10-bit: the own encoder,
// switching once (until the next start) to the stock encoder when the own one cannot start or
// its session refuses eight frames in a row. The first stock frame is a keyframe.

#include "parlane/codec/kovra_hevc_encoder.h"

#include <memory>
#include <mutex>
#include <optional>

namespace parlane {

class KovraFallbackEncoder : public kovra::webrtc::VideoEncoder, public KovraProbeSessionProviding {
public:
    static constexpr int64_t switchAfter = 8;

    KovraFallbackEncoder(
        std::shared_ptr<KovraHEVCEncoder> kovra, std::unique_ptr<kovra::webrtc::VideoEncoder> stock);

    void setCallback(EncodedImageCallback callback) override;
    int startEncode(const kovra::webrtc::VideoEncoderSettings& settings, int numberOfCores) override;
    int releaseEncoder() override;
    int encode(const kovra::webrtc::VideoFrame& frame,
        const std::vector<kovra::webrtc::VideoFrameType>& frameTypes) override;
    int setBitrate(uint32_t bitrateKbps, uint32_t framerate) override;
    std::string implementationName() const override;

    bool usingStock() const;
    // The own encoder's session, or the stock encoder's when it encodes (if it shows one).
    std::shared_ptr<kovra::platform::VideoCompressionSession> probeSession() const override;
    KovraHEVCEncoder& kovra() const { return *kovra_; }
    kovra::webrtc::VideoEncoder& stock() const { return *stock_; }

private:
    bool engageStockLocked(const std::string& reason);

    const std::shared_ptr<KovraHEVCEncoder> kovra_;
    const std::unique_ptr<kovra::webrtc::VideoEncoder> stock_;
    mutable std::mutex lock_;
    EncodedImageCallback callback_;
    std::optional<kovra::webrtc::VideoEncoderSettings> settings_;
    int cores_ = 0;
    bool usingStock_ = false;
    bool forceKeyOnStock_ = false;
};

} // namespace parlane
