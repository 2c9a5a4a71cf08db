#include "app/viewer/session/host_back_rules.h"

namespace kovra::HostBack {

bool shouldLook(const Watch& w, std::optional<double> waitLeft, double now)
{
    if (w.looking || !waitLeft || *waitLeft < kWorthALook)
        return false;
    return !w.lastLookAt || now - *w.lastLookAt >= kLookSpacing;
}

void lookBegun(Watch& w, double now)
{
    w.looking = true;
    w.lastLookAt = now;
}

bool lookAnswered(Watch& w, bool answered, bool stillWaiting)
{
    w.looking = false;
    const bool wasAway = w.lastAnswered == false;
    w.lastAnswered = answered;
    return answered && wasAway && stillWaiting;
}

void forget(Watch& w)
{
    const bool looking = w.looking;
    w = {};
    w.looking = looking; // a look under way still ends; its word counts for the next outage
}

} // namespace kovra::HostBack
