#include "app/viewer/model/update_reopen_verdict.h"

#include <cmath>

namespace kovra {
namespace {

std::string whole(double seconds)
{
    return std::to_string(static_cast<long long>(std::trunc(seconds)));
}

} // namespace

UpdateReopenVerdict UpdateReopenVerdict::save(bool hasDevice, bool controlOn,
    std::optional<double> sinceFrame, std::optional<double> sinceInput, std::optional<double> pausedFor)
{
    if (!hasDevice)
        return { false, "no device id" };
    if (!sinceFrame)
        return { false, "never showed a picture" };
    if (pausedFor && *pausedFor >= 0 && *pausedFor < 3600)
        return { true, "paused by its hidden window " + whole(*pausedFor) + "s ago with a live picture" };
    if (*sinceFrame >= 0 && *sinceFrame <= 60) {
        std::string reason = "picture " + whole(*sinceFrame) + "s ago, ";
        if (controlOn)
            reason += "driving";
        else
            reason += "view-only, input "
                + (sinceInput ? whole(*sinceInput) + "s ago" : std::string("unreadable"));
        return { true, reason };
    }
    return { false, "no picture for " + whole(*sinceFrame) + "s (dormant)" };
}

UpdateReopenVerdict UpdateReopenVerdict::reopen(bool controlOn, std::optional<double> sinceInput)
{
    const std::string w = controlOn ? "driving" : "view-only";
    if (!sinceInput || *sinceInput < 0 || !std::isfinite(*sinceInput))
        return { false, w + ", input unreadable: offered, not reopened" };
    if (*sinceInput >= 300)
        return { false,
            w + " and nobody at this computer for " + whole(*sinceInput) + "s: offered, not reopened" };
    return { true, w + ", input " + whole(*sinceInput) + "s ago" };
}

} // namespace kovra
