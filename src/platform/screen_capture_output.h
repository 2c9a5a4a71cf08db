#pragma once
// Internal to the screen capture backends: turning a captured BGRA source picture into a stream's
// output picture (crop, placement, scaling, pixel format) and its changed areas.

#include "platform/pixel_buffer.h"
#include "platform/screen_capture.h"

#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kovra::platform {

// Intersection of two rectangles; empty when they do not meet.
CaptureRect intersectRects(const CaptureRect& a, const CaptureRect& b);

// The part of a `sourceWidth` × `sourceHeight` source a configuration captures, on whole pixels;
// empty when its source rectangle lies outside the source.
CaptureRect effectiveCrop(const StreamConfiguration& configuration, int sourceWidth, int sourceHeight);

// Changed areas of the source (source points) as areas of the output picture.
std::vector<CaptureRect> dirtyRectsInPicture(
    const std::vector<CaptureRect>& sourceDirty, const CaptureRect& crop, double scale);

// Output pictures of one stream from a pool of `queueDepth` buffers. Capture thread only.
class OutputComposer {
public:
    enum class Result { ok, dropped, failed };
    // Fills `picture` with `crop` of `source` placed at the origin; `placement` tells where.
    // `dropped` when consumers hold every buffer of the pool.
    Result compose(const PixelBuffer& source, const StreamConfiguration& configuration,
        const CaptureRect& crop, PixelBuffer::Ptr& picture, ContentPlacement& placement);

private:
    PixelBufferPool::Ptr pool_;
    PixelTransfer transfer_;
};

// The stream plumbing every backend shares.

// Throws CaptureError (invalidArgument) when called on `captureThread`: a stream cannot be started
// from its own thread.
void refuseStartOnStreamThread(std::thread::id captureThread);
// Makes `audio` with `maker` (when there is one) and starts it, each recorded block handed to
// `deliver` as an audio sample; a CaptureError (no monitor, a refusing server) leaves it empty, and
// so pictures only.
void startStreamAudio(std::unique_ptr<SystemAudioCapture>& audio,
    const ScreenCapture::SystemAudioMaker& maker, const SystemAudioCaptureOptions& options,
    std::function<void(const CaptureSample&)> deliver);
// Stops and drops the stream's recorder, then waits for its capture thread.
void endStreamAudioAndThread(std::unique_ptr<SystemAudioCapture>& audio, std::thread& thread);
// Tells `onStop` (when set) of `failure`, whatever it throws. The caller touches nothing of the
// stream afterwards: the handler may destroy it.
void tellStreamStopped(const ScreenCaptureStream::StopHandler& onStop, const CaptureError& failure);

} // namespace kovra::platform
