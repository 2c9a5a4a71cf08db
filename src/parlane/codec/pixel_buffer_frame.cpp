#include "parlane/codec/pixel_buffer_frame.h"

namespace parlane {

using kovra::platform::PixelFormat;
using kovra::webrtc::VideoPixelFormat;

namespace {
std::optional<VideoPixelFormat> frameFormat(PixelFormat format)
{
    switch (format) {
    case PixelFormat::Bgra:
        return VideoPixelFormat::bgra;
    case PixelFormat::I420Video:
        return VideoPixelFormat::i420;
    case PixelFormat::Nv12Video:
        return VideoPixelFormat::nv12;
    case PixelFormat::I444Video:
        return VideoPixelFormat::i444;
    case PixelFormat::I444P10Video:
        return VideoPixelFormat::i444p10;
    default:
        return std::nullopt;
    }
}
} // namespace

PixelBufferFrame::PixelBufferFrame(kovra::platform::PixelBuffer::Ptr buffer)
    : buffer_(std::move(buffer))
{
    format_ = frameFormat(buffer_->format()).value_or(VideoPixelFormat::bgra);
}

std::shared_ptr<PixelBufferFrame> PixelBufferFrame::make(kovra::platform::PixelBuffer::Ptr buffer)
{
    if (!buffer || !frameFormat(buffer->format()))
        return nullptr;
    return std::make_shared<PixelBufferFrame>(std::move(buffer));
}

const uint8_t* PixelBufferFrame::planeData(int i) const
{
    return i >= 0 && i < buffer_->planeCount() ? buffer_->planeData(i) : nullptr;
}

int PixelBufferFrame::planeStride(int i) const
{
    return i >= 0 && i < buffer_->planeCount() ? buffer_->planeStride(i) : 0;
}

} // namespace parlane
