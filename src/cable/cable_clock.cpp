#include "cable/cable_clock.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace kovra::cable {

double hostNow()
{
    timespec t {};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return std::numeric_limits<double>::quiet_NaN();
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    const size_t index = std::min(n - 1, size_t(p * double(n - 1)));
    return values[index];
}

std::optional<IntervalStats> IntervalStats::of(const std::vector<double>& t)
{
    if (t.size() < 3)
        return std::nullopt;
    std::vector<double> intervals;
    for (size_t i = 0; i + 1 < t.size(); ++i)
        intervals.push_back((t[i + 1] - t[i]) * 1000);
    std::sort(intervals.begin(), intervals.end());
    IntervalStats s;
    s.count = int(t.size());
    double sum = 0;
    for (double v : intervals)
        sum += v;
    s.meanMs = sum / double(intervals.size());
    s.p50Ms = percentile(intervals, 0.5);
    s.p95Ms = percentile(intervals, 0.95);
    s.p99Ms = percentile(intervals, 0.99);
    s.maxMs = intervals.back();
    const double span = t.back() - t.front();
    s.fps = span > 0 ? double(t.size() - 1) / span : 0;
    return s;
}

std::string IntervalStats::description() const
{
    char text[200];
    std::snprintf(text, sizeof text,
        "n=%d fps=%.1f interval mean=%.2f p50=%.2f p95=%.2f p99=%.2f max=%.2f ms", count, fps, meanMs, p50Ms,
        p95Ms, p99Ms, maxMs);
    return text;
}

} // namespace kovra::cable
