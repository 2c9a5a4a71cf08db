#include "engine/agent/screen_control_policy.h"

#include <cmath>

namespace kovra::ScreenControlPolicy {

Decision decide(bool leaseActive, const std::optional<std::string>& leaseRequester,
    const std::optional<std::string>& pendingRequester, const std::string& requester,
    std::optional<double> idle, bool locked, std::optional<ControlLease::Clock::time_point> quietUntil,
    const std::string& quietReason, ControlLease::Clock::time_point now, double handsOffSeconds)
{
    using Kind = Decision::Kind;
    if (leaseActive) {
        if (!leaseRequester || *leaseRequester == requester)
            return { Kind::alreadyActive, "" };
        return { Kind::refuse, "another session has control of this computer right now" };
    }
    if (pendingRequester) {
        if (*pendingRequester == requester)
            return { Kind::ask, "" };
        return { Kind::refuse, "another session is already asking the person at this computer" };
    }
    if (quietUntil && *quietUntil > now) {
        const double left = std::chrono::duration<double>(*quietUntil - now).count();
        return { Kind::refuse,
            quietReason + "; asking again in " + std::to_string(static_cast<long long>(std::ceil(left)))
                + " s" };
    }
    if (locked)
        return { Kind::grantNow, "the screen is locked, nobody is using it" };
    if (!idle)
        return { Kind::ask, "" };
    if (*idle >= handsOffSeconds)
        return { Kind::grantNow,
            "nobody has used this computer for " + std::to_string(static_cast<long long>(*idle)) + " s" };
    return { Kind::ask, "" };
}

int clampMinutes(std::optional<double> minutes)
{
    if (!minutes || std::isnan(*minutes))
        return defaultMinutes;
    const double whole = std::trunc(*minutes);
    if (whole < 1)
        return 1;
    if (whole > maxMinutes)
        return maxMinutes;
    return int(whole);
}

bool isPerson(InputKind kind, int64_t marker, ControlLeaseStore::Point at,
    const std::vector<ControlLeaseStore::Point>& agentPoints)
{
    if (marker == agentMarker)
        return false;
    if (kind != InputKind::move)
        return true;
    for (const auto& p : agentPoints)
        if (std::hypot(p.x - at.x, p.y - at.y) <= agentPointSlop)
            return false;
    return true;
}

bool personApproved(
    bool isMouseOrKey, std::optional<double> ageSeconds, bool hasCGEvent, bool inPanel, int64_t marker)
{
    return isMouseOrKey && hasCGEvent && inPanel && ageSeconds && *ageSeconds >= 0 && *ageSeconds < 1
        && marker != agentMarker;
}

bool pressFromPerson(platform::InputSourceKind source)
{
    return source == platform::InputSourceKind::physical;
}

bool panelSeen(std::optional<double> clearSince, double clickAt)
{
    return clearSince && clickAt - *clearSince >= clearBeforeClick;
}

ClickVerdict clickVerdict(bool approved, bool seen, platform::PointerSources::PointerRoad road)
{
    using Road = platform::PointerSources::PointerRoad;
    if (!approved)
        return ClickVerdict::notPerson;
    if (road == Road::deviceChanged)
        return ClickVerdict::deviceChanged;
    if (road == Road::moved)
        return ClickVerdict::pointerMoved;
    if (road == Road::cursorHidden)
        return ClickVerdict::cursorHidden;
    return seen ? ClickVerdict::person : ClickVerdict::tooSoon;
}

} // namespace kovra::ScreenControlPolicy
