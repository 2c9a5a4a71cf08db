// The usage block as rows and figures: hidden or shown, the table of controls (the first ten
// until all are asked for), the session numbers and the controls unused lately. Pure.
#pragma once

#include "app/journal/usage_summary.h"
#include "app/settings/blocks/block_rows.h"

#include <vector>

namespace kovra::settings {

inline constexpr int usageFirstRows = 10;

/// "Not used in the last 30 days" from 30 days of history on, else "Not used yet (<n> day[s] of
/// history so far)".
std::string unusedTitle(long long coverageDays);
/// A count in the table: "–" for 0.
std::string usageCell(long long count);
/// "<w> this week · <m> this month · <y> this year".
std::string sessionsText(long long week, long long month, long long year);
/// "Not measured yet", else the seconds with one decimal ("1.2 s").
std::string firstPictureText(const std::optional<long long>& medianMs);
/// "<label>: <w> in the last 7 days, <m> in the last 30 days, <y> in the last year".
std::string usageRowAccessibleName(const UsageSummary::Row& row);
/// How many table rows show.
size_t usageVisibleRows(size_t total, bool showAll);
/// The foot button's title; none when the table has no foot.
std::optional<std::string> usageFootTitle(size_t total, bool showAll);
/// The unused labels joined by "  ·  ".
std::string unusedText(const std::vector<std::string>& labels);

/// The block's groups: one while hidden; else controls and settings, sessions and (with rows)
/// the unused controls.
std::vector<BlockGroup> usageRows(const UsageSummary& usage, bool hidden);

} // namespace kovra::settings
