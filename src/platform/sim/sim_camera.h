#pragma once
// Simulated cameras: scripted devices and formats, sessions that make synthetic NV12 pictures at the
// asked frame rate on their own thread, and controls to fail starts and push chosen pictures.

#include "platform/camera_capture.h"

#include <memory>
#include <optional>
#include <vector>

namespace kovra::platform {

struct SimCameraState; // shared by the facility and its sessions (in the .cpp)

class SimCameraCapture : public CameraCapture {
public:
    // One device "Sim Camera" (built-in, position unspecified) with 640x480, 1280x720 and 1920x1080
    // at 1-30 frames per second.
    SimCameraCapture();
    ~SimCameraCapture() override;

    std::string backendName() const override { return "sim"; }
    std::vector<CameraDevice> devices() override;
    std::vector<CameraFormat> supportedFormats(const CameraDevice& device) override;
    std::unique_ptr<CameraSession> createSession(CameraSession::FrameHandler onFrame) override;

    // --- test controls ---
    struct ScriptedDevice {
        CameraDevice device;
        std::vector<CameraFormat> formats;
    };
    // Replaces the devices (a camera plugged in or out) and tells the change handler.
    void setDevices(std::vector<ScriptedDevice> devices);
    // The next session start fails with this error.
    void failNextStart(CaptureError error);
    // Pictures are made at the session's frame rate (default) or only when pushed.
    void setAutomaticFrames(bool automatic);
    // Gives `buffer` to every running session, delivered on its thread.
    void pushFrame(PixelBuffer::Ptr buffer, int rotation = 0);

    struct StartRecord {
        CameraDevice device;
        CameraFormat format;
        int fps = 0;
    };
    std::optional<StartRecord> lastStart() const;
    int runningSessionCount() const;

private:
    std::shared_ptr<SimCameraState> state_;
};

} // namespace kovra::platform
