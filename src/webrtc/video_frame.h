// Raw video frames: the buffers the application pushes into a VideoSource and the pictures a
// decoder hands to renderers. Buffers are immutable once shared.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace kovra::webrtc {

enum class VideoRotation { rotation0 = 0, rotation90 = 90, rotation180 = 180, rotation270 = 270 };

enum class VideoPixelFormat {
    i420, ///< 8-bit Y, U, V planes, chroma halved both ways
    nv12, ///< 8-bit Y plane and interleaved UV plane, chroma halved both ways
    bgra, ///< 8-bit packed B, G, R, A
    i444, ///< 8-bit Y, U, V planes at full size
    i444p10, ///< 16-bit little-endian words holding 10-bit Y, U, V planes at full size
};

class PlanarBuffer;

/// A picture in memory. Implementations may wrap other pixel-buffer types (they then convert
/// in toI420()).
class VideoFrameBuffer {
public:
    virtual ~VideoFrameBuffer() = default;
    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual VideoPixelFormat pixelFormat() const = 0;
    /// Plane `i` (0-based) and its bytes per row; nullptr/0 past the last plane.
    virtual const uint8_t* planeData(int i) const = 0;
    virtual int planeStride(int i) const = 0;
    /// This picture as 8-bit I420 (itself when it already is one).
    virtual std::shared_ptr<const PlanarBuffer> toI420() const;
};

/// A picture that owns its planes, in any of the formats above.
class PlanarBuffer : public VideoFrameBuffer, public std::enable_shared_from_this<PlanarBuffer> {
public:
    /// A zero-filled picture (black luma 0) with tightly packed planes.
    static std::shared_ptr<PlanarBuffer> create(
        int width, int height, VideoPixelFormat format = VideoPixelFormat::i420);
    /// A copy of `planes` (as many as the format has) with the given strides.
    static std::shared_ptr<PlanarBuffer> copy(
        int width, int height, VideoPixelFormat format, const uint8_t* const planes[], const int strides[]);

    int width() const override { return width_; }
    int height() const override { return height_; }
    VideoPixelFormat pixelFormat() const override { return format_; }
    const uint8_t* planeData(int i) const override;
    int planeStride(int i) const override;
    uint8_t* mutablePlaneData(int i);
    std::shared_ptr<const PlanarBuffer> toI420() const override;

    PlanarBuffer(int width, int height, VideoPixelFormat format);

private:
    int width_, height_;
    VideoPixelFormat format_;
    std::vector<uint8_t> planes_[3];
    int strides_[3] = { 0, 0, 0 };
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
