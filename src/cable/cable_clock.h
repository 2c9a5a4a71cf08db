// The cable link's time base and small statistics helpers.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra::cable {

/// Seconds of the monotonic clock (the clock the X11 capture stamps its frames with).
double hostNow();
/// The value at min(n − 1, floor(p × (n − 1))) of the sorted list; NaN for an empty one.
double percentile(std::vector<double> values, double p);

/// Intervals between time stamps (seconds in, milliseconds out).
struct IntervalStats {
    int count = 0;
    double meanMs = 0, p50Ms = 0, p95Ms = 0, p99Ms = 0, maxMs = 0, fps = 0;
    /// None for fewer than 3 stamps.
    static std::optional<IntervalStats> of(const std::vector<double>& timestamps);
    std::string description() const;
};

} // namespace kovra::cable
