// The host's viewer count per leg publisher, summed by side: the relay's publisher, or the local
// legs (LAN and cable). Counts of publishers that are gone are never summed.
#pragma once

#include <map>
#include <optional>
#include <vector>

namespace kovra {

template <typename Identity> struct LegViewerTally {
    std::map<Identity, int> counts; // the last count each publisher reported

    /// The total of the asked side over the publishers that exist now (`known`); without a relay
    /// publisher every known one is local.
    int viewers(
        bool relay, const std::vector<Identity>& known, const std::optional<Identity>& relaySide) const
    {
        int total = 0;
        for (const Identity& id : known) {
            const bool onRelay = relaySide && *relaySide == id;
            if (onRelay != relay)
                continue;
            if (auto it = counts.find(id); it != counts.end())
                total += it->second;
        }
        return total;
    }
    void forget(const Identity& leg) { counts.erase(leg); }
};

} // namespace kovra
