#pragma once

// Video frames as the client hands them to renderers, their two buffer kinds and rotation, and the
// conversions to and from the WebRTC layer's frames (which share the pixels, never copy them).

#include "parlane/types/dimensions.h"
#include "platform/pixel_buffer.h"
#include "webrtc/video_frame.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace parlane {

enum class VideoRotation : int { _0 = 0, _90 = 90, _180 = 180, _270 = 270 };

// Degrees 0, 90, 180, 270; anything else gives nothing.
std::optional<VideoRotation> videoRotationFromRaw(int degrees);

// Anything that holds a frame's pixels.
class VideoBuffer {
public:
    virtual ~VideoBuffer() = default;
};

// Buffers that can hand the WebRTC layer its frame buffer.
class RTCCompatibleVideoBuffer : public VideoBuffer {
public:
    virtual std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> toRTCType() const = 0;
};

// A frame held in a pixel buffer (any format but planar I420).
class CVPixelVideoBuffer : public RTCCompatibleVideoBuffer {
public:
    // Wraps the pixel buffer in a new WebRTC frame buffer (no copy); null pixel buffers are refused by
    // throwing std::invalid_argument.
    explicit CVPixelVideoBuffer(kovra::platform::PixelBuffer::Ptr pixelBuffer);
    // Around an existing WebRTC frame buffer that lives in a pixel buffer.
    explicit CVPixelVideoBuffer(std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> rtcBuffer);

    kovra::platform::PixelBuffer::Ptr pixelBuffer() const;
    std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> toRTCType() const override { return rtcBuffer_; }

private:
    std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> rtcBuffer_;
};

// A planar 8-bit 4:2:0 frame; views forward to the WebRTC buffer.
class I420VideoBuffer : public RTCCompatibleVideoBuffer {
public:
    explicit I420VideoBuffer(std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> rtcBuffer);

    std::int32_t chromaWidth() const { return (rtcBuffer_->width() + 1) / 2; }
    std::int32_t chromaHeight() const { return (rtcBuffer_->height() + 1) / 2; }
    const std::uint8_t* dataY() const { return rtcBuffer_->planeData(0); }
    const std::uint8_t* dataU() const { return rtcBuffer_->planeData(1); }
    const std::uint8_t* dataV() const { return rtcBuffer_->planeData(2); }
    std::int32_t strideY() const { return rtcBuffer_->planeStride(0); }
    std::int32_t strideU() const { return rtcBuffer_->planeStride(1); }
    std::int32_t strideV() const { return rtcBuffer_->planeStride(2); }
    // A new BGRA pixel buffer converted from the planes (copies), or nothing.
    kovra::platform::PixelBuffer::Ptr toPixelBuffer() const;
    std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> toRTCType() const override { return rtcBuffer_; }

private:
    std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> rtcBuffer_;
};

class VideoFrame {
public:
    VideoFrame(Dimensions dimensions, VideoRotation rotation, std::int64_t timeStampNs,
        std::shared_ptr<const VideoBuffer> buffer)
        : dimensions_(dimensions)
        , rotation_(rotation)
        , timeStampNs_(timeStampNs)
        , buffer_(std::move(buffer))
    {
    }

    const Dimensions& dimensions() const { return dimensions_; }
    VideoRotation rotation() const { return rotation_; }
    std::int64_t timeStampNs() const { return timeStampNs_; }
    const std::shared_ptr<const VideoBuffer>& buffer() const { return buffer_; }

    // The WebRTC frame around the same buffer; nothing (logged as an error) when the buffer cannot give one.
    std::optional<kovra::webrtc::VideoFrame> toRTCType() const;
    // The pixel buffer of a pixel-buffer frame, the converted picture of an I420 frame, nothing otherwise.
    kovra::platform::PixelBuffer::Ptr toCVPixelBuffer() const;

private:
    Dimensions dimensions_;
    VideoRotation rotation_;
    std::int64_t timeStampNs_;
    std::shared_ptr<const VideoBuffer> buffer_;
};

// A client frame around the WebRTC frame's buffer: planar I420 buffers become I420VideoBuffer, other
// pixel-buffer-backed ones CVPixelVideoBuffer; any other buffer is logged as an error and gives nothing.
std::optional<VideoFrame> toParlaneType(const kovra::webrtc::VideoFrame& frame);

} // namespace parlane
