#include "parlane/types/video_frame.h"

#include "parlane/codec/lazy_bgra_frame.h"
#include "parlane/support/logger.h"
#include "parlane/support/video_buffer_conversion.h"

#include <cxxabi.h>
#include <stdexcept>
#include <typeinfo>

namespace parlane {

namespace {

std::string unqualifiedTypeName(const std::type_info& type)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : type.name();
    std::free(demangled);
    const auto colon = name.rfind("::");
    return colon == std::string::npos ? name : name.substr(colon + 2);
}

} // namespace

std::optional<VideoRotation> videoRotationFromRaw(int degrees)
{
    switch (degrees) {
    case 0:
    case 90:
    case 180:
    case 270:
        return static_cast<VideoRotation>(degrees);
    default:
        return std::nullopt;
    }
}

CVPixelVideoBuffer::CVPixelVideoBuffer(kovra::platform::PixelBuffer::Ptr pixelBuffer)
{
    auto wrapped = kovra::webrtc::PlanarBuffer::wrap(std::move(pixelBuffer));
    if (!wrapped) {
        throw std::invalid_argument("CVPixelVideoBuffer: no usable pixel buffer");
    }
    rtcBuffer_ = std::move(wrapped);
}

CVPixelVideoBuffer::CVPixelVideoBuffer(std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> rtcBuffer)
    : rtcBuffer_(std::move(rtcBuffer))
{
}

kovra::platform::PixelBuffer::Ptr CVPixelVideoBuffer::pixelBuffer() const
{
    return rtcBuffer_->pixelBuffer();
}

I420VideoBuffer::I420VideoBuffer(std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> rtcBuffer)
    : rtcBuffer_(std::move(rtcBuffer))
{
}

kovra::platform::PixelBuffer::Ptr I420VideoBuffer::toPixelBuffer() const
{
    const auto& planes = rtcBuffer_->pixelBuffer();
    if (planes) {
        return i420ToBgraPixelBuffer(*planes);
    }
    const auto i420 = rtcBuffer_->toI420();
    return i420 && i420->pixelBuffer() ? i420ToBgraPixelBuffer(*i420->pixelBuffer()) : nullptr;
}

std::optional<kovra::webrtc::VideoFrame> VideoFrame::toRTCType() const
{
    const auto* compatible = dynamic_cast<const RTCCompatibleVideoBuffer*>(buffer_.get());
    if (!compatible) {
        PARLANE_LOG_ERROR("VideoFrame", "The frame's buffer cannot be handed to the WebRTC layer");
        return std::nullopt;
    }
    return kovra::webrtc::VideoFrame(compatible->toRTCType(),
        static_cast<kovra::webrtc::VideoRotation>(static_cast<int>(rotation_)), timeStampNs_);
}

kovra::platform::PixelBuffer::Ptr VideoFrame::toCVPixelBuffer() const
{
    if (const auto* pixel = dynamic_cast<const CVPixelVideoBuffer*>(buffer_.get())) {
        return pixel->pixelBuffer();
    }
    if (const auto* i420 = dynamic_cast<const I420VideoBuffer*>(buffer_.get())) {
        return i420->toPixelBuffer();
    }
    return nullptr;
}

std::optional<VideoFrame> toParlaneType(const kovra::webrtc::VideoFrame& frame)
{
    const auto& rtcBuffer = frame.buffer();
    std::shared_ptr<const VideoBuffer> buffer;
    // A decoded picture shown as BGRA on demand is not converted just to be asked about.
    const bool lazy = rtcBuffer && dynamic_cast<const LazyBgraFrame*>(rtcBuffer.get());
    if (rtcBuffer && rtcBuffer->pixelFormat() == kovra::webrtc::VideoPixelFormat::i420) {
        buffer = std::make_shared<const I420VideoBuffer>(rtcBuffer);
    } else if (rtcBuffer && (lazy || rtcBuffer->pixelBuffer())) {
        buffer = std::make_shared<const CVPixelVideoBuffer>(rtcBuffer);
    } else {
        const std::string name
            = rtcBuffer ? unqualifiedTypeName(typeid(*rtcBuffer)) : std::string("no buffer");
        PARLANE_LOG_ERROR("VideoFrame", "The WebRTC frame's buffer is not a known type (" + name + ")");
        return std::nullopt;
    }
    const auto rotation
        = videoRotationFromRaw(static_cast<int>(frame.rotation())).value_or(VideoRotation::_0);
    return VideoFrame(
        Dimensions(frame.width(), frame.height()), rotation, frame.timeStampNs(), std::move(buffer));
}

} // namespace parlane
