#include "app/viewer/ribbon/kovra_lock_offer.h"

namespace kovra::viewer::KovraLockOffer {

std::optional<Offer> offer(
    const std::string& host, std::optional<bool> hostLocked, bool holdsFloor, bool floorHeldBySomeone)
{
    // The host takes the lock only from the viewer with the floor, or from anyone while no one
    // has it; a seat that has not driven yet takes the free floor first, as its first key would.
    if (!hostLocked || (floorHeldBySomeone && !holdsFloor))
        return std::nullopt;
    Offer o;
    o.release = *hostLocked;
    o.title = o.release ? "Release Kovra Lock on " + host : "Lock " + host + " with Kovra Lock";
    if (!holdsFloor)
        o.messages.push_back(R"({"t":"floor","a":"take"})");
    o.messages.push_back(o.release ? R"({"t":"kovraLock","on":false})" : R"({"t":"kovraLock","on":true})");
    return o;
}

} // namespace kovra::viewer::KovraLockOffer
