#pragma once
// What WebRTC receives for H.265 while the own decoder is allowed: the own decoder with the stock
// one started beside it; six refusals in a row switch to the stock decoder for good.

#include "parlane/codec/kovra_hevc_decoder.h"

#include <memory>
#include <mutex>

namespace parlane {

class KovraFallbackDecoder : public kovra::webrtc::VideoDecoder {
public:
    static constexpr int64_t switchAfter = 6;

    KovraFallbackDecoder(
        std::shared_ptr<KovraHEVCDecoder> kovra, std::unique_ptr<kovra::webrtc::VideoDecoder> stock);

    void setCallback(DecodedFrameCallback callback) override;
    int startDecode(int numberOfCores) override;
    int decode(const kovra::webrtc::EncodedImage& image, bool missingFrames) override;
    int releaseDecoder() override;
    std::string implementationName() const override;

    bool usingStock() const;

private:
    std::shared_ptr<KovraHEVCDecoder> kovra_;
    std::unique_ptr<kovra::webrtc::VideoDecoder> stock_;
    mutable std::mutex lock_;
    bool usingStock_ = false;
};

} // namespace parlane
