// The window teleport blocks as rows: what Tarnwell is, the switch that lets paired devices take
// single windows from this computer, and the windows pulled over here and their Dock icons (each
// row with its own texts). Pure.
#pragma once

#include "app/settings/blocks/block_rows.h"

#include <array>
#include <vector>

namespace kovra::settings {

/// The intro's three paragraphs, in order.
std::array<std::string, 3> tarnwellIntroTexts();
BlockGroup tarnwellIntroRows();
/// The shield line follows the switch while sharing is on.
BlockGroup tarnwellShareRows(bool coherenceEnabled);

struct PulledWindowLine {
    std::string id;
    std::string appName;
    std::string title;
};
struct DockIconLine {
    std::string id;
    std::string name;
    std::optional<std::string> bundleID;
};
/// Two groups: the windows pulled over (or their hint), and the Dock icons (the removal failure
/// first, then the icons or their hint, then the launcher folder).
std::array<BlockGroup, 2> tarnwellHereRows(const std::vector<PulledWindowLine>& windows,
    const std::vector<DockIconLine>& icons, const std::optional<std::string>& mintFailure);
/// "Close the <app> window pulled over from another computer".
std::string closeWindowAccessibleName(const std::string& appName);
/// "Opens <bundle id>", or the sentence for an icon whose link did not read.
std::string dockIconDetail(const std::optional<std::string>& bundleID);
/// "Move the <name> Dock icon to the Trash".
std::string removeIconAccessibleName(const std::string& name);

} // namespace kovra::settings
