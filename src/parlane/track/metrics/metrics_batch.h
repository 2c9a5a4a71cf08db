#pragma once
// The metrics batch of one statistics snapshot of a track: one single-sample time series per
// reported quality figure, with the strings it names (identity, track sid, rid) gathered in order of
// first use. Pure; no I/O.

#include "parlane/types/track_statistics.h"
#include "zadivur_metrics.pb.h"

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace parlane {

// Strings in order of first insertion, without duplicates.
class OrderedStringSet {
public:
    // Whether `value` was new, and its position.
    std::pair<bool, uint32_t> append(const std::string& value);
    const std::vector<std::string>& strings() const { return strings_; }

private:
    std::vector<std::string> strings_;
    std::unordered_map<std::string, uint32_t> positions_;
};

// Builds the batch of `statistics`, attributing every series to `identity`.
zadivur::MetricsBatch makeMetricsBatch(
    const TrackStatistics& statistics, const std::optional<std::string>& identity);


} // namespace parlane
