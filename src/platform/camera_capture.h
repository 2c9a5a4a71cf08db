#pragma once
// Cameras: the video capture devices of the machine, their formats (size, pixel format, frame-rate
// ranges) and capture sessions that deliver NV12 pictures on their own thread.
// Backends: V4L2 (linux/) and a simulated one with scripted devices and synthetic pictures (sim/).

#include "platform/pixel_buffer.h"
#include "platform/screen_capture.h" // CaptureError

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

// Which way a camera faces; the values are those peers and settings use.
enum class CameraPosition : int { unspecified = 0, back = 1, front = 2 };

// Device types by the names the client's options use.
inline constexpr const char* cameraTypeBuiltInWideAngle = "builtInWideAngleCamera";
inline constexpr const char* cameraTypeExternal = "externalUnknown";

struct FrameRateRange {
    double minFrameRate = 0;
    double maxFrameRate = 0;
    bool operator==(const FrameRateRange&) const = default;
};

struct CameraFormat {
    int32_t width = 0;
    int32_t height = 0;
    uint32_t sourcePixelFormat = 0; // the device's own four-character code ('YUYV', 'MJPG', 'NV12', ...)
    std::vector<FrameRateRange> frameRateRanges;
    // e.g. "1280x720 'YUYV' fps 5-30"
    std::string description() const;
    bool operator==(const CameraFormat&) const = default;
};

struct CameraDevice {
    std::string uniqueId; // stable per device: the V4L2 node path, or a sim name
    std::string localizedName;
    std::string deviceType = cameraTypeExternal;
    CameraPosition position = CameraPosition::unspecified;
    // e.g. "Integrated Camera (/dev/video0)"
    std::string description() const;
    bool operator==(const CameraDevice&) const = default;
};

struct CameraFrame {
    PixelBuffer::Ptr buffer; // NV12 (video range)
    int64_t timeStampNs = 0; // monotonic clock
    int rotation = 0; // degrees clockwise: 0, 90, 180 or 270
};

// One running camera. Frames go to the handler on the session's own thread; after stop() returns no
// handler call is running or will follow. Thread-safe.
class CameraSession {
public:
    using FrameHandler = std::function<void(const CameraFrame&)>;
    virtual ~CameraSession() = default;
    // Starts `device` in `format` at `fps` frames per second. Throws CaptureError (sourceGone for a
    // missing device, unsupportedHere for a format it refuses, transient when it is busy).
    virtual void start(const CameraDevice& device, const CameraFormat& format, int fps) = 0;
    // Idempotent.
    virtual void stop() = 0;
    virtual bool isRunning() const = 0;
    // The pixel format of delivered pictures.
    PixelFormat outputPixelFormat() const { return PixelFormat::Nv12Video; }
};

// The camera facility of one backend. Thread-safe.
class CameraCapture {
public:
    virtual ~CameraCapture() = default;
    virtual std::string backendName() const = 0;
    // Video capture devices present now (an empty list when there are none).
    virtual std::vector<CameraDevice> devices() = 0;
    // Formats of a device, as it lists them; empty for an unknown device.
    virtual std::vector<CameraFormat> supportedFormats(const CameraDevice& device) = 0;
    virtual std::unique_ptr<CameraSession> createSession(CameraSession::FrameHandler onFrame) = 0;

    // Called when cameras may have come or gone (V4L2: a node of the device folder appeared, went or
    // changed permissions; sim: the scripted list changed). Runs on a backend thread; list the
    // devices again from there or hand the notice on.
    void setOnDevicesChanged(std::function<void()> handler);

protected:
    void notifyDevicesChanged();

private:
    std::mutex changeMutex_;
    std::function<void()> onDevicesChanged_;
};

enum class CameraBackend { automatic, v4l2, sim };

// V4L2 unless the simulated cameras are asked for (a machine without cameras lists none).
CameraBackend chooseCameraBackend(CameraBackend requested);

// Builds the facility (`videoDirectory` is where device nodes are looked for).
std::unique_ptr<CameraCapture> makeCameraCapture(
    CameraBackend requested = CameraBackend::automatic, const std::string& videoDirectory = "/dev");

} // namespace kovra::platform
