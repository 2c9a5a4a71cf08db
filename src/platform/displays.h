#pragma once
// Displays of the desktop as the capture and the viewers' display list see them: which one is
// the main display, where each lies on the desktop and its current mode (points and pixels).
// Backends: X11 (RandR 1.5 monitors) and a simulated one with a scripted display list.

#include "platform/screen_capture.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

// A display's current mode: its size in points and in pixels (on X11 one point is one pixel) and
// its refresh rate in Hz (0 when the display reports none).
struct DisplayMode {
    double pointWidth = 0;
    double pointHeight = 0;
    int64_t pixelWidth = 0;
    int64_t pixelHeight = 0;
    double refreshRate = 0;
    bool operator==(const DisplayMode&) const = default;
};

// Thread-safe; every call reads the display server afresh.
class Displays {
public:
    virtual ~Displays() = default;
    virtual std::string backendName() const = 0;
    // The main display's identifier; 0 when there is no display.
    virtual uint32_t mainDisplayId() = 0;
    // Identifiers of the active displays, in the server's order.
    virtual std::vector<uint32_t> activeDisplays() = 0;
    // The display's rectangle on the desktop; nullopt for an unknown identifier.
    virtual std::optional<CaptureRect> bounds(uint32_t displayId) = 0;
    // The display's current mode; nullopt when it cannot be read.
    virtual std::optional<DisplayMode> currentMode(uint32_t displayId) = 0;
};

enum class DisplaysBackend { automatic, x11, sim };

// Builds the facility: X11 when asked for or when automatic and the display opens, else sim.
// `displayName` empty means $DISPLAY. Throws CaptureError (unsupported) when X11 is asked for
// and the display does not open.
std::unique_ptr<Displays> makeDisplays(
    DisplaysBackend requested = DisplaysBackend::automatic, const std::string& displayName = {});

} // namespace kovra::platform
