// The usage summary as a pure computation over the journal's events and rollups.
#pragma once

#include "app/journal/usage_codec.h"
#include "app/journal/usage_summary.h"

#include <vector>

namespace kovra::UsageSummaryRules {

/// The summary at `now` (seconds since 1970; not positive is 0, capped at the ceiling).
UsageSummary summarize(const std::vector<UsageEvent>& events, const UsageRollup& rollup, double now);

} // namespace kovra::UsageSummaryRules
