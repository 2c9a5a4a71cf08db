#include "engine/coherence/device_profile.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kovra::coherence {

namespace {

std::string lower(std::string_view text)
{
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// Towards zero, held inside the 64-bit range; not a number reads as 0.
int64_t truncated(double value)
{
    if (!std::isfinite(value))
        return std::isnan(value)
            ? 0
            : (value > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min());
    if (value >= 9.2e18)
        return std::numeric_limits<int64_t>::max();
    if (value <= -9.2e18)
        return std::numeric_limits<int64_t>::min();
    return int64_t(value);
}

} // namespace

int64_t roundAway(double value)
{
    return truncated(std::round(value));
}

std::string wholeSize(double w, double h)
{
    return std::to_string(truncated(w)) + "x" + std::to_string(truncated(h));
}

WireSize DeviceProfile::pixels() const
{
    return { double(roundAway(logical.w * scale)), double(roundAway(logical.h * scale)) };
}

DeviceProfile DeviceProfile::landscape() const
{
    return { name + " (landscape)", { logical.h, logical.w }, scale, reportedByDevice };
}

const std::vector<DeviceProfile>& DeviceProfile::presets()
{
    static const std::vector<DeviceProfile> all {
        { "iPhone (compact)", { 375, 667 }, 2, false },
        { "iPhone", { 393, 852 }, 3, false },
        { "iPhone Max", { 440, 956 }, 3, false },
        { "iPad mini", { 744, 1133 }, 2, false },
        { "iPad Air 11-inch", { 820, 1180 }, 2, false },
        { "iPad Air 13-inch", { 1024, 1366 }, 2, false },
        { "iPad Pro 11-inch", { 834, 1210 }, 2, false },
        { "iPad Pro 13-inch", { 1032, 1376 }, 2, false },
    };
    return all;
}

std::optional<DeviceProfile> DeviceProfile::preset(std::string_view name)
{
    const std::string wanted = lower(name);
    for (const auto& p : presets()) {
        if (lower(p.name) == wanted)
            return p;
    }
    return std::nullopt;
}

std::string_view wireName(FitPolicy policy)
{
    return policy == FitPolicy::exact ? "exact" : "ratio";
}

std::optional<FitPolicy> fitPolicyFrom(std::string_view text)
{
    if (text == "exact")
        return FitPolicy::exact;
    if (text == "ratio")
        return FitPolicy::ratio;
    return std::nullopt;
}

ReshapeResult ReshapeResult::make(uint32_t windowID, WireSize requested, WireSize achieved, std::string note,
    FitPolicy policy, std::optional<WireSize> deviceLogical, std::optional<double> viewerScale)
{
    ReshapeResult r;
    r.windowID = windowID;
    r.requested = requested;
    r.achieved = achieved;
    r.note = std::move(note);
    r.policy = policy;
    r.deviceLogical = deviceLogical.value_or(requested);
    if (viewerScale) {
        r.viewerScale = *viewerScale;
    } else if (achieved.w > 0 && r.deviceLogical.w > 0) {
        const double byHeight = achieved.h > 0 ? r.deviceLogical.h / achieved.h : 1;
        r.viewerScale = std::min(r.deviceLogical.w / achieved.w, byHeight);
    } else {
        r.viewerScale = 1;
    }
    return r;
}

bool ReshapeResult::isExact() const
{
    return std::abs(deltaW()) < 1 && std::abs(deltaH()) < 1;
}

bool ReshapeResult::refusedSmaller() const
{
    return deltaW() > 1 || deltaH() > 1;
}

double ReshapeResult::deviceAspect() const
{
    return deviceLogical.h > 0 ? deviceLogical.w / deviceLogical.h : 0;
}

double ReshapeResult::achievedAspect() const
{
    return achieved.h > 0 ? achieved.w / achieved.h : 0;
}

double ReshapeResult::aspectError() const
{
    const double device = deviceAspect();
    if (!(device > 0))
        return 1;
    return std::abs(achievedAspect() - device) / device;
}

bool ReshapeResult::isAspectMatched() const
{
    return deviceAspect() > 0 && aspectError() <= 0.02;
}

std::string ReshapeResult::summary() const
{
    const std::string got = wholeSize(achieved.w, achieved.h);
    if (isExact())
        return "exact " + got;
    if (policy == FitPolicy::ratio && isAspectMatched()) {
        char scale[64];
        std::snprintf(scale, sizeof scale, "%.2f", std::isfinite(viewerScale) ? viewerScale : 0.0);
        return "device-shaped " + got + " at " + scale + "x (app would not go to "
            + wholeSize(deviceLogical.w, deviceLogical.h) + "; proportions match)";
    }
    if (refusedSmaller())
        return "app refused smaller: asked " + wholeSize(requested.w, requested.h) + ", got " + got;
    return "off by " + wholeSize(deltaW(), deltaH()) + ": got " + got;
}

} // namespace kovra::coherence
