#include "parlane/track/capturers/cropped_frame_buffer.h"

namespace parlane {

using kovra::platform::PixelBuffer;
using kovra::platform::PixelRect;
using kovra::webrtc::VideoPixelFormat;

std::shared_ptr<CroppedFrameBuffer> CroppedFrameBuffer::create(
    PixelBuffer::Ptr source, PixelRect crop, int width, int height)
{
    if (!source || width < 1 || height < 1 || width > 16384 || height > 16384 || crop.width < 1
        || crop.height < 1 || crop.x < 0 || crop.y < 0 || crop.x > source->width() - crop.width
        || crop.y > source->height() - crop.height)
        return nullptr;
    const VideoPixelFormat format
        = kovra::webrtc::videoPixelFormat(source->format()).value_or(VideoPixelFormat::i420);
    return std::shared_ptr<CroppedFrameBuffer>(
        new CroppedFrameBuffer(std::move(source), crop, width, height, format));
}

CroppedFrameBuffer::CroppedFrameBuffer(
    PixelBuffer::Ptr source, PixelRect crop, int width, int height, VideoPixelFormat format)
    : source_(std::move(source))
    , crop_(crop)
    , width_(width)
    , height_(height)
    , format_(format)
{
}

const PixelBuffer::Ptr& CroppedFrameBuffer::rendered() const
{
    std::call_once(once_, [this] {
        kovra::platform::PixelTransfer transfer;
        PixelBuffer::Ptr out = PixelBuffer::create(width_, height_, kovra::webrtc::toPixelFormat(format_));
        if (out && transfer.transfer(*source_, *out, crop_))
            output_ = std::move(out);
        else if (out) {
            out->fillBlack();
            output_ = std::move(out);
        }
        done_.store(true);
    });
    return output_;
}

const uint8_t* CroppedFrameBuffer::planeData(int i) const
{
    const auto& out = rendered();
    return out && i >= 0 && i < out->planeCount() ? out->planeData(i) : nullptr;
}

int CroppedFrameBuffer::planeStride(int i) const
{
    const auto& out = rendered();
    return out && i >= 0 && i < out->planeCount() ? out->planeStride(i) : 0;
}

const PixelBuffer::Ptr& CroppedFrameBuffer::pixelBuffer() const
{
    return rendered();
}

bool CroppedFrameBuffer::isRendered() const
{
    return done_.load();
}

} // namespace parlane
