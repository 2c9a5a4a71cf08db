// The viewer's cable display driver as the session uses it. CableDisplayClientSim is never live
// (the cable link is not built yet) and records what the session asks of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kovra {

class CableDisplayClientSim {
public:
    bool isLive() const { return false; }
    std::optional<double> liveSince() const { return std::nullopt; }
    /// Stops its viewer and presenter; the sim only records the reason.
    void teardown(const std::string& reason) { teardowns.push_back(reason); }
    /// The ask state the session clears after a rejoin.
    void clearAskState() { ++askStateClears; }

    std::vector<std::string> teardowns;
    int askStateClears = 0;
};

} // namespace kovra
