// The Access pane's blocks as rows: the engine choice, remote commands and tunnels (each with the
// audit log's row while it is on), and Kovra Rozeruva, the private tunnel home. Pure.
#pragma once

#include "app/settings/blocks/block_rows.h"

#include <filesystem>

namespace kovra::settings {

/// The engine choice is dimmed while Apple Screen Sharing is not offered; its detail says where
/// same-network Macs open.
BlockGroup engineRows(bool offerAppleEngine, bool nativeMacLAN);
/// The engine choice's tags over the one stored flag: "apple" while on, "kovra" while off.
std::string engineTag(bool nativeMacLAN);
bool nativeMacLANFor(const std::string& tag);

BlockGroup remoteCommandsRows(bool execEnabled);
BlockGroup remoteTunnelsRows(bool tunnelEnabled);
/// The audit log's path as shown: the home folder written as "~".
std::string shownPath(const std::filesystem::path& path, const std::filesystem::path& home);

BlockGroup anywhereRows(bool railUp, const std::optional<std::string>& railAddress);

} // namespace kovra::settings
