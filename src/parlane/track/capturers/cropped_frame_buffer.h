#pragma once
// A frame buffer that carries a crop rectangle and an output size over a shared pixel buffer: the
// producer hands it on without touching a pixel, and the picture is cut and scaled once, when a
// consumer first reads a plane.

#include "platform/pixel_buffer.h"
#include "webrtc/video_frame.h"

#include <atomic>
#include <memory>
#include <mutex>

namespace parlane {

class CroppedFrameBuffer : public kovra::webrtc::VideoFrameBuffer {
public:
    // `crop` must lie inside `source`; the output is `width` × `height` in the source's format when the
    // frame layer can show it, else in I420. nullptr when the arguments do not fit.
    static std::shared_ptr<CroppedFrameBuffer> create(
        kovra::platform::PixelBuffer::Ptr source, kovra::platform::PixelRect crop, int width, int height);

    int width() const override { return width_; }
    int height() const override { return height_; }
    kovra::webrtc::VideoPixelFormat pixelFormat() const override { return format_; }
    const uint8_t* planeData(int i) const override;
    int planeStride(int i) const override;
    const kovra::platform::PixelBuffer::Ptr& pixelBuffer() const override;

    const kovra::platform::PixelBuffer::Ptr& source() const { return source_; }
    const kovra::platform::PixelRect& crop() const { return crop_; }
    // Whether the cut picture has been made (by a read).
    bool isRendered() const;

private:
    CroppedFrameBuffer(kovra::platform::PixelBuffer::Ptr source, kovra::platform::PixelRect crop, int width,
        int height, kovra::webrtc::VideoPixelFormat format);
    const kovra::platform::PixelBuffer::Ptr& rendered() const;

    kovra::platform::PixelBuffer::Ptr source_;
    kovra::platform::PixelRect crop_;
    int width_;
    int height_;
    kovra::webrtc::VideoPixelFormat format_;
    mutable std::once_flag once_;
    mutable kovra::platform::PixelBuffer::Ptr output_;
    mutable std::atomic<bool> done_ { false };
};

} // namespace parlane
