// BufferCapturer: the capturer without a device. Its owner feeds it frames, one call per frame, and
// each goes through the capturer base's frame path into the track's video source, sharing the
// producer's pixel buffer (no copy, no scaling).
#pragma once

#include "parlane/track/video_capturer.h"
#include "parlane/types/video_options.h"

namespace parlane {

class BufferCapturer : public VideoCapturer {
public:
    /// `delegate`: the video source that receives the frames. `options` reach only local renderers;
    /// they never limit or change the frames.
    BufferCapturer(std::weak_ptr<kovra::webrtc::VideoSource> delegate, BufferCaptureOptions options);

    const BufferCaptureOptions& options() const { return std::get<BufferCaptureOptions>(options_); }

    using VideoCapturer::capture;
    /// A capture sample (screen and extra displays): timestamp from its presentation time.
    void capture(const kovra::platform::CaptureSample& sampleBuffer);
    /// A pixel buffer with its own timestamp and rotation (streamed windows).
    void capture(
        kovra::platform::PixelBuffer::Ptr pixelBuffer, std::int64_t timeStampNs, VideoRotation rotation);

private:
    const AnyVideoCaptureOptions options_;
};

} // namespace parlane
