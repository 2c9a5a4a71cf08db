#include "webrtc/video_frame.h"

#include <stdexcept>
#include <vector>

namespace kovra::webrtc {

using platform::PixelBuffer;
using platform::PixelFormat;

platform::PixelFormat toPixelFormat(VideoPixelFormat format)
{
    switch (format) {
    case VideoPixelFormat::i420:
        return PixelFormat::I420Video;
    case VideoPixelFormat::nv12:
        return PixelFormat::Nv12Video;
    case VideoPixelFormat::bgra:
        return PixelFormat::Bgra;
    case VideoPixelFormat::i444:
        return PixelFormat::I444Video;
    case VideoPixelFormat::i444p10:
        return PixelFormat::I444P10Video;
    case VideoPixelFormat::i420p10:
        return PixelFormat::I420P10Video;
    }
    return PixelFormat::I420Video;
}

std::optional<VideoPixelFormat> videoPixelFormat(platform::PixelFormat format)
{
    switch (format) {
    case PixelFormat::I420Video:
    case PixelFormat::I420Full:
        return VideoPixelFormat::i420;
    case PixelFormat::Nv12Video:
    case PixelFormat::Nv12Full:
        return VideoPixelFormat::nv12;
    case PixelFormat::Bgra:
        return VideoPixelFormat::bgra;
    case PixelFormat::I444Video:
        return VideoPixelFormat::i444;
    case PixelFormat::I444P10Video:
        return VideoPixelFormat::i444p10;
    case PixelFormat::I420P10Video:
        return VideoPixelFormat::i420p10;
    default:
        return std::nullopt;
    }
}

platform::PixelFormat scaledFormat(platform::PixelFormat source)
{
    if (videoPixelFormat(source))
        return source;
    const auto info = platform::pixelFormatInfo(source);
    if (!info)
        return PixelFormat::I420Video;
    const bool fullChroma = info->chromaShiftX == 0 && info->chromaShiftY == 0;
    if (info->bitDepth > 8)
        return fullChroma ? PixelFormat::I444P10Video : PixelFormat::I420P10Video;
    return fullChroma ? PixelFormat::I444Video : PixelFormat::I420Video;
}

int planeCount(VideoPixelFormat format)
{
    return platform::pixelFormatInfo(toPixelFormat(format))->planes;
}

namespace {

// The planes of `buffer` described as a pixel buffer; `release` keeps their owner alive.
PixelBuffer::Ptr wrapPlanes(const VideoFrameBuffer& buffer, std::function<void()> release)
{
    const PixelFormat format = toPixelFormat(buffer.pixelFormat());
    std::vector<platform::PixelPlane> planes;
    for (int i = 0; i < planeCount(buffer.pixelFormat()); ++i) {
        // Read-only use: the wrapper is never written through.
        planes.push_back({ const_cast<uint8_t*>(buffer.planeData(i)), buffer.planeStride(i), 0, 0 });
    }
    return PixelBuffer::wrap(buffer.width(), buffer.height(), format, planes, std::move(release));
}

std::shared_ptr<PlanarBuffer> convertToI420(const PixelBuffer& source)
{
    auto out = PixelBuffer::create(source.width(), source.height(), PixelFormat::I420Video);
    platform::PixelTransfer transfer;
    if (!out || !transfer.transfer(source, *out))
        throw std::runtime_error("no conversion to I420 for this pixel format");
    return PlanarBuffer::wrap(std::move(out));
}

} // namespace

const platform::PixelBuffer::Ptr& VideoFrameBuffer::pixelBuffer() const
{
    static const PixelBuffer::Ptr none;
    return none;
}

std::shared_ptr<const PlanarBuffer> VideoFrameBuffer::toI420() const
{
    if (const auto& own = pixelBuffer())
        return convertToI420(*own);
    auto wrapped = wrapPlanes(*this, {});
    if (!wrapped)
        throw std::runtime_error("the picture's planes do not fit its format");
    return convertToI420(*wrapped);
}

platform::PixelBuffer::Ptr toPixelBuffer(std::shared_ptr<const VideoFrameBuffer> buffer)
{
    if (!buffer)
        return nullptr;
    if (const auto& own = buffer->pixelBuffer())
        return own;
    const VideoFrameBuffer& ref = *buffer;
    return wrapPlanes(ref, [keep = std::move(buffer)] {});
}

PlanarBuffer::PlanarBuffer(platform::PixelBuffer::Ptr buffer, VideoPixelFormat format)
    : buffer_(std::move(buffer))
    , format_(format)
{
    if (!buffer_)
        throw std::invalid_argument("no pixel buffer");
}

std::shared_ptr<PlanarBuffer> PlanarBuffer::create(int width, int height, VideoPixelFormat format)
{
    auto buffer = PixelBuffer::create(width, height, toPixelFormat(format));
    if (!buffer)
        throw std::invalid_argument("picture size out of range");
    buffer->fillBlack();
    return std::make_shared<PlanarBuffer>(std::move(buffer), format);
}

std::shared_ptr<PlanarBuffer> PlanarBuffer::copy(
    int width, int height, VideoPixelFormat format, const uint8_t* const planes[], const int strides[])
{
    std::vector<platform::PixelPlane> given;
    for (int i = 0; i < planeCount(format); ++i)
        given.push_back({ const_cast<uint8_t*>(planes[i]), strides[i], 0, 0 });
    auto source = PixelBuffer::wrap(width, height, toPixelFormat(format), given, {});
    if (!source)
        throw std::invalid_argument("plane missing, stride too small or size out of range");
    auto out = PixelBuffer::create(width, height, toPixelFormat(format));
    if (!out || !out->copyFrom(*source))
        throw std::invalid_argument("picture size out of range");
    return std::make_shared<PlanarBuffer>(std::move(out), format);
}

std::shared_ptr<PlanarBuffer> PlanarBuffer::wrap(platform::PixelBuffer::Ptr buffer)
{
    if (!buffer)
        return nullptr;
    auto format = videoPixelFormat(buffer->format());
    if (!format)
        return nullptr;
    return std::make_shared<PlanarBuffer>(std::move(buffer), *format);
}

const uint8_t* PlanarBuffer::planeData(int i) const
{
    return i >= 0 && i < buffer_->planeCount() ? buffer_->planeData(i) : nullptr;
}

int PlanarBuffer::planeStride(int i) const
{
    return i >= 0 && i < buffer_->planeCount() ? buffer_->planeStride(i) : 0;
}

uint8_t* PlanarBuffer::mutablePlaneData(int i)
{
    return i >= 0 && i < buffer_->planeCount() ? buffer_->planeData(i) : nullptr;
}

std::shared_ptr<const PlanarBuffer> PlanarBuffer::toI420() const
{
    if (format_ == VideoPixelFormat::i420)
        return shared_from_this();
    return convertToI420(*buffer_);
}

} // namespace kovra::webrtc
