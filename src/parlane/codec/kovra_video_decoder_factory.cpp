#include "parlane/codec/kovra_video_decoder_factory.h"

#include "parlane/codec/kovra_decoder_policy.h"
#include "parlane/codec/kovra_fallback_decoder.h"
#include "parlane/codec/kovra_video_policy.h"

#include <algorithm>
#include <cctype>

namespace parlane {

std::unique_ptr<kovra::webrtc::VideoDecoder> KovraVideoDecoderFactory::createDecoder(
    const kovra::webrtc::VideoCodecInfo& info)
{
    std::string name = info.name;
    std::transform(
        name.begin(), name.end(), name.begin(), [](unsigned char c) { return char(std::toupper(c)); });
    if (name != "H265" || !KovraDecoderPolicy::enabled())
        return DefaultVideoDecoderFactory::createDecoder(info);
    auto stock = DefaultVideoDecoderFactory::createDecoder(info);
    if (!stock)
        return DefaultVideoDecoderFactory::createDecoder(info);
    KovraDecoderPolicy::clear();
    KovraVideoPolicy::log(
        "kovradec: creating the Kovra HEVC decoder (BGRA output) with the stock decoder as fallback");
    return std::make_unique<KovraFallbackDecoder>(std::make_shared<KovraHEVCDecoder>(), std::move(stock));
}

} // namespace parlane
