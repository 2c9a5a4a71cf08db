// The rules that keep one window per device and bring forward the window the person expects:
// what changes when the person asks for devices, whether a device's window is already open and
// what is done with it by who asked, the quality a new session opens at, and whether a link asks
// to be opened while the app is in the background. Main thread.
#pragma once

#include "app/viewer/model/session_request.h"

#include <functional>
#include <string>
#include <vector>

class QWidget;

namespace kovra::viewer::OpeningRules {

/// The link's query holds "front=1" exactly (name and value case-sensitive; the fragment does not count).
bool linkAsksFront(const std::string& link);

/// The neighbours these rules act on: the session origin marks, the keep-connected keeper, the
/// native sessions (those of the session registry) and the application's windows.
struct Neighbours {
    /// The automatic-open marks of these bare device keys are dropped.
    std::function<void(const std::vector<std::string>& bareKeys)> clearAutomaticMarks;
    /// The keep-connected keeper stops holding these devices closed.
    std::function<void(const std::vector<std::string>& bareKeys)> keeperPersonOpened;
    /// Consumes a pending automatic-open mark of the device.
    std::function<void(const std::string& bareKey)> takeAutomaticMark;
    /// A native session is live (started, not stopped) under this display name, minimized or
    /// behind a tab as well (the session registry installs its lookup with its first session).
    std::function<bool(const std::string& name)> liveNativeSession;
    /// The application's top-level windows in its stacking order (default: Qt's).
    std::function<std::vector<QWidget*>()> windows;
};
Neighbours& neighbours();

/// Drops the automatic marks and keeper holds of the devices and un-minimizes their remembered
/// window state ("winstate_" + id as passed), so they never reopen minimized.
void personAsked(const std::vector<std::string>& ids);
/// A visible or minimized window titled with the device's name, id, room or bare key (the name
/// "Unknown device" never counts): left alone when the app asked by itself, else restored and
/// brought forward. True when one was found.
bool frontSessionWindow(const std::string& deviceId, const std::string& name, OpenOrigin origin);
/// The quality a genuinely new session opens at (chosen and logged unless a live native session or
/// a visible window already has that name).
void beginFreshSession(const std::string& deviceId, const std::string& name);

} // namespace kovra::viewer::OpeningRules
