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

/// How a connect attempt ended when the opener ended it.
enum class ConnectOutcome { timedOut, failed, abandoned };

/// Simulated journal: records first-frame times and connect attempts in memory. Main thread.
class UsageStoreSim {
public:
    static UsageStoreSim& shared();
    void firstFrame(const std::string& device, long long ms) { firstFrames.emplace_back(device, ms); }
    /// Opens an attempt; its token.
    int connectBegan(const std::string& device)
    {
        began.push_back(device);
        return ++lastToken;
    }
    void connectEnded(const std::string& device, int token, ConnectOutcome outcome)
    {
        ended.push_back({ device, token, outcome });
    }
    struct Ended {
        std::string device;
        int token = 0;
        ConnectOutcome outcome = ConnectOutcome::failed;
        bool operator==(const Ended&) const = default;
    };
    std::vector<std::pair<std::string, long long>> firstFrames;
    std::vector<std::string> began;
    std::vector<Ended> ended;
    int lastToken = 0;
};

} // namespace kovra
