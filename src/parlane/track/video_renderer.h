// Frame consumers of video tracks and capturers: the VideoRenderer interface, the capture options a
// renderer may be shown with, and the adapter that lets a renderer watch a WebRTC video track.
#pragma once

#include "parlane/types/video_frame.h"
#include "parlane/types/video_options.h"
#include "platform/camera_capture.h"
#include "webrtc/media_stream_track.h"

#include <QSizeF>

#include <memory>
#include <variant>

namespace parlane {

/// Any video capture record; monostate when a frame comes with none (received frames).
using AnyVideoCaptureOptions
    = std::variant<std::monostate, BufferCaptureOptions, CameraCaptureOptions, ScreenShareCaptureOptions>;

/// The capture device a camera frame came from (none for other capturers).
using CaptureDevice = kovra::platform::CameraDevice;

/// Receives frames. Adaptive-stream figures are read on the main thread; the frame calls come on the
/// thread that delivers the frame (a capturer's processing queue or the WebRTC rendering thread), so
/// implementations must accept calls from any thread. Every operation but the two adaptive-stream
/// figures is optional (the defaults do nothing).
class VideoRenderer {
public:
    virtual ~VideoRenderer() = default;
    /// Whether this renderer takes part in adaptive stream.
    virtual bool isAdaptiveStreamEnabled() const = 0;
    /// The size in pixels at which the track is shown; zero while it cannot be shown.
    virtual QSizeF adaptiveStreamSize() const = 0;
    /// A new frame size reported by the track.
    virtual void setSize(QSizeF size) { (void)size; }
    virtual void render(const VideoFrame& frame) { (void)frame; }
    /// The same frame with the device and options it was captured with (none for received frames).
    virtual void render(const VideoFrame& frame, const CaptureDevice* captureDevice,
        const AnyVideoCaptureOptions* captureOptions)
    {
        (void)frame, (void)captureDevice, (void)captureOptions;
    }
};

/// Watches a WebRTC video track for one renderer, which it holds weakly: each frame is turned into a
/// client VideoFrame and handed to render(frame) and then render(frame, nullptr, nullptr). Does
/// nothing once the renderer is gone.
class VideoRendererAdapter : public kovra::webrtc::VideoRenderer {
public:
    explicit VideoRendererAdapter(std::weak_ptr<parlane::VideoRenderer> renderer)
        : renderer_(std::move(renderer))
    {
    }
    std::shared_ptr<parlane::VideoRenderer> renderer() const { return renderer_.lock(); }

    void setSize(int width, int height) override;
    void renderFrame(const kovra::webrtc::VideoFrame& frame) override;

private:
    std::weak_ptr<parlane::VideoRenderer> renderer_;
};

} // namespace parlane
