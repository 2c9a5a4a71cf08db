// Raw video frames: the buffers the application pushes into a VideoSource and the pictures a
// decoder hands to renderers. Buffers are immutable once shared. Pixels live in platform
// PixelBuffers, which carry the project's one table of pixel formats.
#pragma once

#include "platform/pixel_buffer.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace kovra::webrtc {

enum class VideoRotation { rotation0 = 0, rotation90 = 90, rotation180 = 180, rotation270 = 270 };

enum class VideoPixelFormat {
    i420, ///< 8-bit Y, U, V planes, chroma halved both ways
    nv12, ///< 8-bit Y plane and interleaved UV plane, chroma halved both ways
    bgra, ///< 8-bit packed B, G, R, A
    i444, ///< 8-bit Y, U, V planes at full size
    i444p10, ///< 16-bit little-endian words holding 10-bit Y, U, V planes at full size
    i420p10, ///< 16-bit little-endian words holding 10-bit Y, U, V planes, chroma halved both ways
};

/// The pixel-buffer format of a frame format (video range for YUV).
platform::PixelFormat toPixelFormat(VideoPixelFormat format);
/// The frame format that shows a pixel-buffer format's planes as they are (either range), if any.
std::optional<VideoPixelFormat> videoPixelFormat(platform::PixelFormat format);
/// The format a scaled copy of a `source` picture is made in: the source's own when a frame can
/// carry it, otherwise the three-plane format with the same chroma sampling and bit depth, so a
/// scaled layer never loses 4:4:4 chroma or 10-bit samples.
platform::PixelFormat scaledFormat(platform::PixelFormat source);

class PlanarBuffer;

/// A picture in memory. Implementations may wrap other pixel-buffer types.
class VideoFrameBuffer {
public:
    virtual ~VideoFrameBuffer() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual VideoPixelFormat pixelFormat() const = 0;
    /// Plane `i` (0-based) and its bytes per row; nullptr/0 past the last plane.
    virtual const uint8_t* planeData(int i) const = 0;
    virtual int planeStride(int i) const = 0;
    /// The pixel buffer holding the planes, when the picture lives in one (null otherwise).
    virtual const platform::PixelBuffer::Ptr& pixelBuffer() const;
    /// This picture as 8-bit I420 (itself when it already is one).
    virtual std::shared_ptr<const PlanarBuffer> toI420() const;
};

/// `buffer` as a pixel buffer without copying: its own one, or a wrapper that keeps `buffer`
/// alive. nullptr for an empty or unusable buffer.
platform::PixelBuffer::Ptr toPixelBuffer(std::shared_ptr<const VideoFrameBuffer> buffer);

/// The layer's frame buffer: a shared PixelBuffer seen through the frame-buffer interface.
class PlanarBuffer : public VideoFrameBuffer, public std::enable_shared_from_this<PlanarBuffer> {
public:
    /// A black picture. Throws std::invalid_argument for a side outside 1..16384.
    static std::shared_ptr<PlanarBuffer> create(
        int width, int height, VideoPixelFormat format = VideoPixelFormat::i420);
    /// A copy of `planes` (as many as the format has) with the given strides. Throws
    /// std::invalid_argument for a missing plane or a stride shorter than a row.
    static std::shared_ptr<PlanarBuffer> copy(
        int width, int height, VideoPixelFormat format, const uint8_t* const planes[], const int strides[]);
    /// `buffer` itself (no copy); nullptr when its format has no VideoPixelFormat.
    static std::shared_ptr<PlanarBuffer> wrap(platform::PixelBuffer::Ptr buffer);

    explicit PlanarBuffer(platform::PixelBuffer::Ptr buffer, VideoPixelFormat format);

    int width() const override { return buffer_->width(); }
    int height() const override { return buffer_->height(); }
    VideoPixelFormat pixelFormat() const override { return format_; }
    const uint8_t* planeData(int i) const override;
    int planeStride(int i) const override;
    /// Writable plane for the one who fills the picture before sharing it.
    uint8_t* mutablePlaneData(int i);
    const platform::PixelBuffer::Ptr& pixelBuffer() const override { return buffer_; }
    std::shared_ptr<const PlanarBuffer> toI420() const override;

private:
    platform::PixelBuffer::Ptr buffer_;
    VideoPixelFormat format_;
};

/// Number of planes of a format.
int planeCount(VideoPixelFormat format);

class VideoFrame {
public:
    VideoFrame(std::shared_ptr<const VideoFrameBuffer> buffer, VideoRotation rotation, int64_t timeStampNs)
        : buffer_(std::move(buffer))
        , rotation_(rotation)
        , timeStampNs_(timeStampNs)
    {
    }
    int width() const { return buffer_ ? buffer_->width() : 0; }
    int height() const { return buffer_ ? buffer_->height() : 0; }
    const std::shared_ptr<const VideoFrameBuffer>& buffer() const { return buffer_; }
    VideoRotation rotation() const { return rotation_; }
    int64_t timeStampNs() const { return timeStampNs_; }

private:
    std::shared_ptr<const VideoFrameBuffer> buffer_;
    VideoRotation rotation_;
    int64_t timeStampNs_;
};

} // namespace kovra::webrtc
