#include "app/host/lan_leg_repair.h"

#include <algorithm>
#include <cstdio>

namespace kovra::LanLegRepairPolicy {
namespace {

std::string joined(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

const char* chromaLabel(bool chroma444)
{
    return chroma444 ? "4:4:4" : "4:2:0";
}

} // namespace

Facts::Facts(std::optional<std::string> network_, bool chroma444_, std::vector<std::string> viewers_)
    : network(network_.value_or("none"))
    , chroma444(chroma444_)
    , viewers(std::move(viewers_))
{
    std::sort(viewers.begin(), viewers.end());
}

std::string Facts::changes(const Facts& old) const
{
    std::vector<std::string> parts;
    if (network != old.network)
        parts.push_back("network " + old.network + " → " + network);
    if (chroma444 != old.chroma444) {
        std::string part = "room chroma ";
        part.append(chromaLabel(old.chroma444)).append(" → ").append(chromaLabel(chroma444));
        parts.push_back(std::move(part));
    }
    if (viewers != old.viewers)
        parts.push_back("viewers [" + joined(old.viewers) + "] → [" + joined(viewers) + "]");
    std::string out;
    for (const std::string& part : parts)
        out += (out.empty() ? "" : "; ") + part;
    return out;
}

Decision onStall(const State& state, const Facts& facts, double now)
{
    if (!state.facts)
        return { true, 0, "first repair" };
    if (!(*state.facts == facts))
        return { true, 0, "changed since the last repair: " + facts.changes(*state.facts) };
    if (state.sinceChange.empty())
        return { true, 0, "no repair since the facts last changed" };
    const std::size_t n = state.sinceChange.size();
    const double last = state.sinceChange.back();
    const double wait = backoff[std::min<std::size_t>(n - 1, 2)];
    if (now - last >= wait) {
        char reason[96];
        std::snprintf(
            reason, sizeof reason, "nothing changed; repair %d after waiting %.0f s", int(n + 1), now - last);
        return { true, 0, reason };
    }
    const std::string tail = n < 3 ? "the next waits " + std::to_string(static_cast<long long>(wait)) + " s"
                                   : "the Wi-Fi leg stays parked and is tried again every "
            + std::to_string(static_cast<long long>(wait / 60)) + " minutes";
    return { false, last + wait,
        "nothing changed since repair " + std::to_string(n) + " (same network, room chroma and viewers), so "
            + tail };
}

State noteRepair(const State& state, const Facts& facts, double now)
{
    State next;
    if (state.facts && *state.facts == facts)
        next.sinceChange = state.sinceChange;
    next.sinceChange.push_back(now);
    next.facts = facts;
    next.holding = false;
    return next;
}

OnFailure onReconnectFailed(std::vector<std::string> otherLegViewers)
{
    if (otherLegViewers.empty())
        return { false, "no viewer on another leg, so the full restart drops nobody" };
    std::sort(otherLegViewers.begin(), otherLegViewers.end());
    return { true,
        joined(otherLegViewers)
            + " watching on another leg, so the Wi-Fi leg parks rather than take that leg down" };
}

} // namespace kovra::LanLegRepairPolicy
