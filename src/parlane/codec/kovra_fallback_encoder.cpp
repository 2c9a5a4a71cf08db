#include "parlane/codec/kovra_fallback_encoder.h"

#include "parlane/codec/kovra_encoder_probe.h"
#include "parlane/codec/kovra_video_policy.h"

namespace parlane {

using kovra::webrtc::kVideoCodecError;
using kovra::webrtc::kVideoCodecOk;
using kovra::webrtc::VideoFrameType;

KovraFallbackEncoder::KovraFallbackEncoder(
    std::shared_ptr<KovraHEVCEncoder> kovra, std::unique_ptr<kovra::webrtc::VideoEncoder> stock)
    : kovra_(std::move(kovra))
    , stock_(std::move(stock))
{
}

void KovraFallbackEncoder::setCallback(EncodedImageCallback callback)
{
    bool stock = false;
    {
        std::lock_guard guard(lock_);
        callback_ = callback;
        stock = usingStock_;
    }
    if (stock)
        stock_->setCallback(std::move(callback));
    else
        kovra_->setCallback(std::move(callback));
}

int KovraFallbackEncoder::startEncode(const kovra::webrtc::VideoEncoderSettings& settings, int numberOfCores)
{
    std::lock_guard guard(lock_);
    settings_ = settings;
    cores_ = numberOfCores;
    usingStock_ = false;
    if (kovra_->startEncode(settings, numberOfCores) == kVideoCodecOk)
        return kVideoCodecOk;
    return engageStockLocked("Kovra encoder refused to start") ? kVideoCodecOk : kVideoCodecError;
}

bool KovraFallbackEncoder::engageStockLocked(const std::string& reason)
{
    if (!settings_)
        return false;
    kovra_->releaseEncoder();
    stock_->setCallback(callback_);
    const int rc = stock_->startEncode(*settings_, cores_);
    usingStock_ = true;
    forceKeyOnStock_ = true;
    KovraVideoPolicy::setFallback(true);
    KovraVideoPolicy::log(
        "FALLBACK to the stock encoder (" + reason + "); stock start rc=" + std::to_string(rc));
    return rc == kVideoCodecOk;
}

int KovraFallbackEncoder::releaseEncoder()
{
    bool stock = false;
    {
        std::lock_guard guard(lock_);
        stock = usingStock_;
    }
    if (stock)
        return stock_->releaseEncoder();
    kovra_->releaseEncoder();
    return kVideoCodecOk;
}

int KovraFallbackEncoder::encode(
    const kovra::webrtc::VideoFrame& frame, const std::vector<VideoFrameType>& frameTypes)
{
    {
        std::unique_lock guard(lock_);
        if (usingStock_) {
            const bool forceKey = forceKeyOnStock_;
            forceKeyOnStock_ = false;
            guard.unlock();
            return stock_->encode(
                frame, forceKey ? std::vector { VideoFrameType::videoFrameKey } : frameTypes);
        }
    }
    const int result = kovra_->encode(frame, frameTypes);
    if (result == kVideoCodecOk)
        return result;
    {
        std::lock_guard guard(lock_);
        const int64_t refused = kovra_->consecutiveErrors();
        if (refused < switchAfter) {
            if (!usingStock_)
                return result;
        } else if (!usingStock_) {
            const bool started = engageStockLocked(std::to_string(refused) + " refused frames in a row");
            if (!started && !usingStock_)
                return result;
        }
    }
    // This frame becomes the stock encoder's first keyframe.
    return stock_->encode(frame, { VideoFrameType::videoFrameKey });
}

int KovraFallbackEncoder::setBitrate(uint32_t bitrateKbps, uint32_t framerate)
{
    bool stock = false;
    {
        std::lock_guard guard(lock_);
        stock = usingStock_;
    }
    if (stock)
        return stock_->setBitrate(bitrateKbps, framerate);
    kovra_->setBitrate(bitrateKbps, framerate);
    return kVideoCodecOk;
}

std::string KovraFallbackEncoder::implementationName() const
{
    bool stock = false;
    {
        std::lock_guard guard(lock_);
        stock = usingStock_;
    }
    if (stock)
        return stock_->implementationName() + " (fallback from Kovra)";
    return "KovraHEVC(" + kovra_->profileName() + ")";
}

bool KovraFallbackEncoder::usingStock() const
{
    std::lock_guard guard(lock_);
    return usingStock_;
}

std::shared_ptr<kovra::platform::VideoCompressionSession> KovraFallbackEncoder::probeSession() const
{
    if (usingStock())
        return KovraSessionPeek::session(*stock_);
    return kovra_->probeSession();
}

} // namespace parlane
