#include "parlane/codec/kovra_video_encoder_factory.h"

#include "parlane/codec/kovra_fallback_encoder.h"
#include "parlane/codec/kovra_probe_encoder.h"
#include "parlane/codec/kovra_video_policy.h"

#include <algorithm>
#include <cctype>

namespace parlane {

std::unique_ptr<kovra::webrtc::VideoEncoder> KovraVideoEncoderFactory::createEncoder(
    const kovra::webrtc::VideoCodecInfo& info)
{
    auto encoder = createInner(info);
    if (!probe_.enabled || !encoder)
        return encoder;
    KovraEncoderProbe::emitLine("wrapping encoder for " + info.name);
    return std::make_unique<KovraProbeEncoder>(std::move(encoder), info.name, probe_);
}

std::unique_ptr<kovra::webrtc::VideoEncoder> KovraVideoEncoderFactory::createInner(
    const kovra::webrtc::VideoCodecInfo& info)
{
    std::string name = info.name;
    std::transform(
        name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    const bool h265 = name == "H265";
    if (h265 && (KovraVideoPolicy::chroma444() || KovraVideoPolicy::tenBit())) {
        if (auto stock = DefaultVideoEncoderFactory::createEncoder(info)) {
            KovraVideoPolicy::log(std::string("creating Kovra HEVC encoder (chroma ")
                + (KovraVideoPolicy::chroma444() ? "444" : "420") + ", "
                + (KovraVideoPolicy::tenBit() ? "10" : "8") + "-bit) with the stock encoder as fallback");
            return std::make_unique<KovraFallbackEncoder>(
                std::make_shared<KovraHEVCEncoder>(), std::move(stock));
        }
    }
    if (h265)
        KovraVideoPolicy::log("created the stock H265 encoder (Kovra encoder not requested by policy)");
    return DefaultVideoEncoderFactory::createEncoder(info);
}

} // namespace parlane
