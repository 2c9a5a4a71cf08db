#pragma once
// Encoder factory of the media client: H.265 goes to the own encoder (over the stock one as
// fallback) while the video policy asks for 4:4:4 or 10-bit; everything else is stock.

#include "parlane/codec/kovra_encoder_probe.h"
#include "webrtc/video_codec.h"

namespace parlane {

class KovraVideoEncoderFactory : public kovra::webrtc::DefaultVideoEncoderFactory {
public:
    // With the probe on, every encoder comes wrapped in the measuring wrapper.
    explicit KovraVideoEncoderFactory(ProbeSwitches probe = KovraEncoderProbe::switches())
        : probe_(probe)
    {
    }
    std::unique_ptr<kovra::webrtc::VideoEncoder> createEncoder(
        const kovra::webrtc::VideoCodecInfo& info) override;

private:
    std::unique_ptr<kovra::webrtc::VideoEncoder> createInner(const kovra::webrtc::VideoCodecInfo& info);
    const ProbeSwitches probe_;
};

} // namespace parlane
