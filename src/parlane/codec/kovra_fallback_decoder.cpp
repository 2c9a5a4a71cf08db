#include "parlane/codec/kovra_fallback_decoder.h"

#include "parlane/codec/kovra_decoder_policy.h"
#include "parlane/codec/kovra_video_policy.h"

namespace parlane {

using kovra::webrtc::kVideoCodecError;
using kovra::webrtc::kVideoCodecOk;

KovraFallbackDecoder::KovraFallbackDecoder(
    std::shared_ptr<KovraHEVCDecoder> kovra, std::unique_ptr<kovra::webrtc::VideoDecoder> stock)
    : kovra_(std::move(kovra))
    , stock_(std::move(stock))
{
}

void KovraFallbackDecoder::setCallback(DecodedFrameCallback callback)
{
    kovra_->setCallback(callback);
    stock_->setCallback([callback](const kovra::webrtc::VideoFrame& frame) {
        if (callback)
            callback(frame);
    });
}

int KovraFallbackDecoder::startDecode(int numberOfCores)
{
    stock_->startDecode(numberOfCores);
    return kVideoCodecOk;
}

int KovraFallbackDecoder::releaseDecoder()
{
    kovra_->releaseDecoder();
    return stock_->releaseDecoder();
}

std::string KovraFallbackDecoder::implementationName() const
{
    return usingStock() ? "stock HEVC decoder (Kovra decoder fell back)"
                        : "KovraHEVCDecoder(BGRA)";
}

bool KovraFallbackDecoder::usingStock() const
{
    std::lock_guard guard(lock_);
    return usingStock_;
}

int KovraFallbackDecoder::decode(const kovra::webrtc::EncodedImage& image, bool missingFrames)
{
    if (usingStock())
        return stock_->decode(image, missingFrames);
    const int result = kovra_->decode(image, missingFrames);
    if (result == kVideoCodecOk)
        return kVideoCodecOk;
    const int64_t n = kovra_->consecutiveErrors();
    if (n < switchAfter)
        return result;
    {
        std::lock_guard guard(lock_);
        usingStock_ = true;
    }
    kovra_->releaseDecoder();
    KovraDecoderPolicy::setFallback(true);
    KovraVideoPolicy::log(
        "kovradec: FALLBACK to the stock decoder after " + std::to_string(n) + " refused frames in a row");
    if (image.frameType == kovra::webrtc::VideoFrameType::videoFrameKey)
        return stock_->decode(image, missingFrames);
    return kVideoCodecError;
}

} // namespace parlane
