// The Connect pane's blocks as rows: reaching this computer, what happens at start-up, the
// connecting screen (with the arrangement and clock of its previews) and the session's own
// switches. Pure.
#pragma once

#include "app/settings/blocks/block_rows.h"

namespace kovra::settings {

BlockGroup hostConnectionRows();
/// The approval row stands between the two switches while the login item waits for approval.
BlockGroup hostStartupRows(bool launchNeedsApproval);
BlockGroup connectingScreenRows();
BlockGroup inSessionRows();

/// How the connecting-screen previews lie: a row of 180-wide cards 12 apart, a row of 132-wide
/// cards 8 apart, or a column of 180-wide cards 12 apart; the first that fits `width`.
struct PreviewArrangement {
    bool row = true;
    double cardWidth = 180;
    double spacing = 12;
    bool operator==(const PreviewArrangement&) const = default;
};
PreviewArrangement previewArrangement(double width, int count);
/// The stage (1 to 4) every preview shows `secondsSinceReference` (from 1 January 2001 UTC)
/// seconds in: one step each 1.2 s.
int previewStage(double secondsSinceReference);
/// The stage now.
int previewStageNow();
/// "<title> connecting screen", with ", selected" for the chosen one.
std::string previewAccessibleName(const std::string& title, bool selected);

} // namespace kovra::settings
