// Whether the desktop's VNC viewer is the window in front: the active window (_NET_ACTIVE_WINDOW)
// judged by vnc_viewer_rules.h against the known viewers and the "vnc://" handler that
// mimeapps.list names (the person's own file first, then the data folders' applications ones).
#pragma once

#include "platform/workspace.h"

#include <optional>
#include <string>

namespace kovra::platform {

/// The desktop entry that opens "vnc://" links: the first mimeapps.list (in $XDG_CONFIG_HOME or
/// ~/.config, then each applications folder) that names one, read from the applications folders.
std::optional<DesktopEntry> vncHandlerEntry();

/// True while the active window of `display` ($DISPLAY when empty) is a VNC viewer's; false when
/// another is, none is, or the display cannot tell.
bool vncViewerInFront(const std::string& display = {});

} // namespace kovra::platform
