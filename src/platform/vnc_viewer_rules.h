// Whether a window is the desktop's VNC viewer's: a known VNC viewer program by its WM_CLASS or
// its process, or the program the desktop opens "vnc://" links with (the x-scheme-handler/vnc
// entry of mimeapps.list). Pure rules; vnc_viewer_front.h reads the display and the files.
#pragma once

#include "platform/secure_input.h"
#include "platform/workspace.h"

#include <optional>
#include <string>

namespace kovra::platform {

/// The desktop entry id (".desktop" left off) that mimeapps.list text names first for
/// "x-scheme-handler/vnc" in its [Default Applications] group; none when it names none.
std::optional<std::string> vncHandlerId(const std::string& mimeappsText);

/// Whether a window (its WM_CLASS parts and its process's name) is a VNC viewer's: a known viewer
/// (vncviewer, TigerVNC Viewer, xtightvncviewer, Vinagre, Remmina, KRDC), or the handler entry's
/// program (its StartupWMClass, its desktop id, or its Exec program's file name).
bool isVncViewerWindow(const GrabCandidate& window, const std::optional<DesktopEntry>& handler);

} // namespace kovra::platform
