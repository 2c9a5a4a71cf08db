#include "parlane/track/buffer_capturer.h"

namespace parlane {

BufferCapturer::BufferCapturer(
    std::weak_ptr<kovra::webrtc::VideoSource> delegate, BufferCaptureOptions options)
    : VideoCapturer(std::move(delegate))
    , options_(std::move(options))
{
}

void BufferCapturer::capture(const kovra::platform::CaptureSample& sampleBuffer)
{
    VideoCapturer::capture(sampleBuffer, options_);
}

void BufferCapturer::capture(
    kovra::platform::PixelBuffer::Ptr pixelBuffer, std::int64_t timeStampNs, VideoRotation rotation)
{
    VideoCapturer::capture(std::move(pixelBuffer), timeStampNs, rotation, options_);
}

} // namespace parlane
