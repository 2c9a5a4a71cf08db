#pragma once
// A platform pixel buffer seen as a WebRTC frame buffer (no copy).

#include "platform/pixel_buffer.h"
#include "webrtc/video_frame.h"

namespace parlane {

class PixelBufferFrame : public kovra::webrtc::VideoFrameBuffer {
public:
    explicit PixelBufferFrame(kovra::platform::PixelBuffer::Ptr buffer);
    // nullptr for formats the frame buffer cannot show (BGRA, I420, NV12, I444, I444P10 can).
    static std::shared_ptr<PixelBufferFrame> make(kovra::platform::PixelBuffer::Ptr buffer);

    int width() const override { return buffer_->width(); }
    int height() const override { return buffer_->height(); }
    kovra::webrtc::VideoPixelFormat pixelFormat() const override { return format_; }
    const uint8_t* planeData(int i) const override;
    int planeStride(int i) const override;
    const kovra::platform::PixelBuffer::Ptr& pixelBuffer() const override { return buffer_; }

private:
    kovra::platform::PixelBuffer::Ptr buffer_;
    kovra::webrtc::VideoPixelFormat format_ = kovra::webrtc::VideoPixelFormat::bgra;
};

} // namespace parlane
