// The usage journal as the viewer session uses it: the key a session is filed under, and the time
// to a session's first frame. UsageStoreSim keeps the records in memory until the journal exists.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra {

namespace UsageStore {
/// The device id trimmed of white space when not empty, else the trimmed name.
std::string sessionKey(const std::optional<std::string>& deviceId, const std::string& name);
} // namespace UsageStore

/// Simulated journal: records first-frame times in memory. Main thread.
class UsageStoreSim {
public:
    static UsageStoreSim& shared();
    void firstFrame(const std::string& device, long long ms) { firstFrames.emplace_back(device, ms); }
    std::vector<std::pair<std::string, long long>> firstFrames;
};

} // namespace kovra
