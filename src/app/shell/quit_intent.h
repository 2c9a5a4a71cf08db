// The marker of the person's own quit, user-quit in $XDG_CONFIG_HOME/kovramymac: the time (ISO 8601, UTC) and
// this machine's boot time in whole seconds, one line each. Written at quit unless the app quit by
// itself (a relaunch), removed at the next launch; nothing in the app reads it (it is for tools).
#pragma once

#include <filesystem>

namespace kovra::QuitIntent {

std::filesystem::path markerPath();
/// Removes the marker; a missing one is fine.
void clearOnLaunch();
/// Writes the marker atomically unless `AppRelaunch::quitWasProgrammatic()`; failures are ignored.
void recordIfUserInitiated();

} // namespace kovra::QuitIntent
