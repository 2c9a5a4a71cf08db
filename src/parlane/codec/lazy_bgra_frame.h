#pragma once
// A decoded picture shown as BGRA, converted on the first read of its pixels and only then: a
// picture no renderer looks at is never converted, and several renderers share one conversion.

#include "platform/pixel_buffer.h"
#include "webrtc/video_frame.h"

#include <mutex>

namespace parlane {

class LazyBgraFrame : public kovra::webrtc::VideoFrameBuffer {
public:
    /// `source`: a three-plane picture `convertsToBgra` takes; `pool`: where the BGRA copy comes
    /// from (same size), shared with the decoder.
    LazyBgraFrame(kovra::platform::PixelBuffer::Ptr source, kovra::platform::PixelBufferPool::Ptr pool);

    int width() const override { return source_->width(); }
    int height() const override { return source_->height(); }
    kovra::webrtc::VideoPixelFormat pixelFormat() const override
    {
        return kovra::webrtc::VideoPixelFormat::bgra;
    }
    const uint8_t* planeData(int i) const override;
    int planeStride(int i) const override;
    /// The BGRA picture (converted now if not yet); null when the conversion failed.
    const kovra::platform::PixelBuffer::Ptr& pixelBuffer() const override;
    /// The decoded picture as it came from the decoder.
    const kovra::platform::PixelBuffer::Ptr& source() const { return source_; }

private:
    kovra::platform::PixelBuffer::Ptr source_;
    kovra::platform::PixelBufferPool::Ptr pool_;
    mutable std::once_flag once_;
    mutable kovra::platform::PixelBuffer::Ptr bgra_;
};

} // namespace parlane
