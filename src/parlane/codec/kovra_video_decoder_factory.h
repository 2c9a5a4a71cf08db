#pragma once
// Decoder factory of the media client: H.265 goes to the own decoder (with the stock one as
// fallback) while the decoder policy allows it; everything else is stock.

#include "webrtc/video_codec.h"

namespace parlane {

class KovraVideoDecoderFactory : public kovra::webrtc::DefaultVideoDecoderFactory {
public:
    std::unique_ptr<kovra::webrtc::VideoDecoder> createDecoder(
        const kovra::webrtc::VideoCodecInfo& info) override;
};

} // namespace parlane
