// Whether the desktop's VNC viewer is the window in front: the active window (_NET_ACTIVE_WINDOW)
// judged by vnc_viewer_rules.h against the known viewers and the "vnc://" handler that
// mimeapps.list names (the person's own file first, then the data folders' applications ones).
#pragma once

#include "platform/workspace.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

/// The desktop entry that opens "vnc://" links: the first mimeapps.list (in $XDG_CONFIG_HOME or
/// ~/.config, then each applications folder) that names one, read from the applications folders.
std::optional<DesktopEntry> vncHandlerEntry();

namespace x11 {
class XcbConnection;
}

/// Asks, as often as a session's tick wants, whether the active window of one display is a VNC
/// viewer's. It keeps its display connection (opened again after an error) and reads the "vnc://"
/// handler again only when a mimeapps.list it read changed.
class VncViewerFront {
public:
    /// `display`: the X display to watch ($DISPLAY when empty).
    explicit VncViewerFront(std::string display = {});
    ~VncViewerFront();
    VncViewerFront(const VncViewerFront&) = delete;
    VncViewerFront& operator=(const VncViewerFront&) = delete;

    /// True while the active window is a VNC viewer's; false when another is, none is, or the
    /// display cannot tell.
    bool inFront();

private:
    const std::optional<DesktopEntry>& handler();

    std::string display_;
    std::unique_ptr<x11::XcbConnection> connection_;
    // The lists the handler was read from, with the times they were last written (none: absent).
    std::vector<std::pair<std::filesystem::path, std::optional<std::filesystem::file_time_type>>> read_;
    std::optional<DesktopEntry> handler_;
};

} // namespace kovra::platform
