// The latency probe's barcode on the screen: a small window without a frame, above every other
// window and out of the window manager's hands, in the bottom-left corner of the captured display,
// repainted with the host clock at every refresh so that each captured picture carries the time
// its content was drawn. Main thread only.
#pragma once

#include "engine/streamer/latency_probe.h"
#include "platform/displays.h"

#include <cstdint>
#include <memory>

namespace kovra {

class LatencyProbeWindow {
public:
    explicit LatencyProbeWindow(std::shared_ptr<platform::Displays> displays);
    ~LatencyProbeWindow();
    LatencyProbeWindow(const LatencyProbeWindow&) = delete;
    LatencyProbeWindow& operator=(const LatencyProbeWindow&) = delete;

    /// Shows the barcode on that display (an unknown display leaves a shown window as it is).
    void show(uint32_t display);
    /// Moves the barcode when the capture moved to another display or the display changed shape.
    void follow(uint32_t display);
    void hide();
    uint32_t shownOn() const { return shownOn_; }
    /// The window's frame on the desktop (empty while hidden).
    platform::CaptureRect frame() const;

    /// Hooks for LatencyProbe::setWindow: each call is carried to the main thread.
    static LatencyProbe::Window hooksFor(std::shared_ptr<LatencyProbeWindow> window);

private:
    class Surface;
    std::shared_ptr<platform::Displays> displays_;
    std::unique_ptr<Surface> surface_;
    uint32_t shownOn_ = 0;
    platform::CaptureRect shownGeometry_;
};

} // namespace kovra
