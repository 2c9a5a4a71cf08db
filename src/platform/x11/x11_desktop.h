#pragma once
// Private to the X11 backends: the desktop as RandR monitors and top-level windows.

#include "platform/screen_capture.h"
#include "platform/secure_input.h"
#include "platform/x11/xcb_connection.h"

#include <optional>
#include <string>
#include <vector>
#include <xcb/randr.h>
#include <xcb/xcb.h>

namespace kovra::platform::x11 {

// Identifier of the whole-screen display used when RandR lists no monitor.
constexpr uint32_t wholeScreenDisplayId = 1;

// Facts of one window that decide its layer.
struct WindowLayerFacts {
    bool overrideRedirect = false;
    std::vector<std::string> windowTypes; // _NET_WM_WINDOW_TYPE_* suffixes, e.g. "NORMAL", "DOCK"
    std::vector<std::string> states; // _NET_WM_STATE_* suffixes, e.g. "ABOVE"
};
// Layer of a window: 0 for ordinary application windows, negative below them, positive above.
int64_t windowLayerFor(const WindowLayerFacts& facts);

// A top-level window with the facts listing and filtering need.
struct TopLevelWindow {
    WindowInfo info;
    bool isDesktop = false;
    int32_t processId = 0; // 0 when unknown
    WindowLayerFacts layerFacts; // what the layer was made from
};

// Monitors (primary first is not implied; RandR order). One whole-screen display when none.
std::vector<DisplayInfo> listDisplays(XcbConnection& conn);
// The desktop rectangle of one display, read afresh; nullopt when it is gone.
std::optional<CaptureRect> displayFrame(XcbConnection& conn, uint32_t displayId);
// The refresh rate of a RandR mode in Hz (0 when its timings give none).
double modeRefreshRate(const xcb_randr_mode_info_t& mode);
// The refresh rate of the mode the display's first output shows; 0 when it has none (a monitor
// laid over no output, the whole-screen display) or it cannot be read.
double displayRefreshRate(XcbConnection& conn, uint32_t displayId);
// The primary monitor, else the first.
uint32_t mainDisplayId(XcbConnection& conn);
// Top-level windows front to back: the window manager's client list when one runs, else the root's
// children. Unmapped windows only when `includeUnmapped`.
std::vector<TopLevelWindow> listTopLevelWindows(XcbConnection& conn, bool includeUnmapped);
// One window's description; nullopt when it does not exist.
std::optional<TopLevelWindow> describeWindow(XcbConnection& conn, xcb_window_t window);
// The running application of a local process from /proc; `className` names it when given.
std::optional<RunningApplicationInfo> applicationForProcess(
    int32_t processId, const std::string& className = {});
// The local process that owns a window, asked of the server (X-Resource), for clients that set
// no _NET_WM_PID; 0 when it cannot tell.
int32_t processOwningWindow(XcbConnection& conn, uint32_t window);
// WM_CLASS of a window or, for one a toolkit or window manager put inside a frame, of its nearest
// ancestor below the root that has one, with the process behind that window; none when none has.
std::optional<GrabCandidate> windowClassOf(XcbConnection& conn, xcb_window_t window);
// This process's identifier: its executable's file name.
std::optional<std::string> currentProcessIdentifier();

} // namespace kovra::platform::x11
