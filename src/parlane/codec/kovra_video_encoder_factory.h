#pragma once
// Encoder factory of the media client: H.265 goes to the own encoder (over the stock one as
// fallback) while the video policy asks for 4:4:4 or 10-bit; everything else is stock.

#include "webrtc/video_codec.h"

namespace parlane {

class KovraVideoEncoderFactory : public kovra::webrtc::DefaultVideoEncoderFactory {
public:
    std::unique_ptr<kovra::webrtc::VideoEncoder> createEncoder(
        const kovra::webrtc::VideoCodecInfo& info) override;
};

} // namespace parlane
