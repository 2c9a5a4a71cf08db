// The Picture pane's blocks as rows: the quality new sessions start at, the Thunderbolt display,
// this computer's screen while it is driven, and "Plug in and go". Pure.
#pragma once

#include "app/settings/blocks/block_rows.h"

#include <vector>

namespace kovra::settings {

BlockGroup streamQualityRows();
BlockGroup cableDisplayRows();
BlockGroup hostScreenRows();
/// Dimmed with the Sidecar sentence where the feature is missing; footnote "Last: …" while an
/// event is known.
BlockGroup plugInScreenRows(bool available, const std::optional<std::string>& lastEvent);

/// "Automatic" for 0, else "<n> Mbps".
std::string budgetLabel(int mbps);
/// The stepper's rungs: 0, then the ladder in order.
std::vector<int> budgetRungs(const std::vector<int>& ladder);

} // namespace kovra::settings
