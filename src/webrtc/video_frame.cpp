#include "webrtc/video_frame.h"

extern "C" {
#include <libswscale/swscale.h>
}

#include <stdexcept>

namespace kovra::webrtc {
namespace {

AVPixelFormat avFormat(VideoPixelFormat f)
{
    switch (f) {
    case VideoPixelFormat::i420:
        return AV_PIX_FMT_YUV420P;
    case VideoPixelFormat::nv12:
        return AV_PIX_FMT_NV12;
    case VideoPixelFormat::bgra:
        return AV_PIX_FMT_BGRA;
    case VideoPixelFormat::i444:
        return AV_PIX_FMT_YUV444P;
    case VideoPixelFormat::i444p10:
        return AV_PIX_FMT_YUV444P10LE;
    }
    return AV_PIX_FMT_NONE;
}

// Bytes per row and rows of plane `i`.
std::pair<int, int> planeShape(VideoPixelFormat f, int i, int w, int h)
{
    const int cw = (w + 1) / 2, ch = (h + 1) / 2;
    switch (f) {
    case VideoPixelFormat::i420:
        return i == 0 ? std::pair { w, h } : std::pair { cw, ch };
    case VideoPixelFormat::nv12:
        return i == 0 ? std::pair { w, h } : std::pair { cw * 2, ch };
    case VideoPixelFormat::bgra:
        return { w * 4, h };
    case VideoPixelFormat::i444:
        return { w, h };
    case VideoPixelFormat::i444p10:
        return { w * 2, h };
    }
    return { 0, 0 };
}

} // namespace

int planeCount(VideoPixelFormat format)
{
    switch (format) {
    case VideoPixelFormat::bgra:
        return 1;
    case VideoPixelFormat::nv12:
        return 2;
    default:
        return 3;
    }
}

std::shared_ptr<const PlanarBuffer> VideoFrameBuffer::toI420() const
{
    const int w = width(), h = height();
    auto out = PlanarBuffer::create(w, h, VideoPixelFormat::i420);
    SwsContext* sws = sws_getContext(
        w, h, avFormat(pixelFormat()), w, h, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws)
        throw std::runtime_error("no conversion to I420 for this pixel format");
    const uint8_t* src[4] = { planeData(0), planeData(1), planeData(2), nullptr };
    const int srcStride[4] = { planeStride(0), planeStride(1), planeStride(2), 0 };
    uint8_t* dst[4]
        = { out->mutablePlaneData(0), out->mutablePlaneData(1), out->mutablePlaneData(2), nullptr };
    const int dstStride[4] = { out->planeStride(0), out->planeStride(1), out->planeStride(2), 0 };
    sws_scale(sws, src, srcStride, 0, h, dst, dstStride);
    sws_freeContext(sws);
    return out;
}

PlanarBuffer::PlanarBuffer(int width, int height, VideoPixelFormat format)
    : width_(width)
    , height_(height)
    , format_(format)
{
    if (width <= 0 || height <= 0 || width > 16384 || height > 16384)
        throw std::invalid_argument("picture size out of range");
    for (int i = 0; i < planeCount(format); ++i) {
        auto [bytes, rows] = planeShape(format, i, width, height);
        strides_[i] = bytes;
        planes_[i].assign(size_t(bytes) * rows, 0);
    }
    if (format == VideoPixelFormat::i420 || format == VideoPixelFormat::nv12) {
        for (int i = 1; i < planeCount(format); ++i)
            std::fill(planes_[i].begin(), planes_[i].end(), 128);
    }
}

std::shared_ptr<PlanarBuffer> PlanarBuffer::create(int width, int height, VideoPixelFormat format)
{
    return std::make_shared<PlanarBuffer>(width, height, format);
}

std::shared_ptr<PlanarBuffer> PlanarBuffer::copy(
    int width, int height, VideoPixelFormat format, const uint8_t* const planes[], const int strides[])
{
    auto out = create(width, height, format);
    for (int i = 0; i < planeCount(format); ++i) {
        auto [bytes, rows] = planeShape(format, i, width, height);
        if (!planes[i] || strides[i] < bytes)
            throw std::invalid_argument("plane missing or stride too small");
        for (int r = 0; r < rows; ++r)
            std::copy_n(
                planes[i] + size_t(r) * strides[i], bytes, out->planes_[i].data() + size_t(r) * bytes);
    }
    return out;
}

const uint8_t* PlanarBuffer::planeData(int i) const
{
    return i >= 0 && i < planeCount(format_) ? planes_[i].data() : nullptr;
}

int PlanarBuffer::planeStride(int i) const
{
    return i >= 0 && i < planeCount(format_) ? strides_[i] : 0;
}

uint8_t* PlanarBuffer::mutablePlaneData(int i)
{
    return i >= 0 && i < planeCount(format_) ? planes_[i].data() : nullptr;
}

std::shared_ptr<const PlanarBuffer> PlanarBuffer::toI420() const
{
    if (format_ == VideoPixelFormat::i420)
        return shared_from_this();
    return VideoFrameBuffer::toI420();
}

} // namespace kovra::webrtc
