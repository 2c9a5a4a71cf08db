// Pairing by code in the cloud stand-in: codes a host offers, requests viewers make with them,
// and the host's answers. Held in memory (a restart forgets pending requests, as codes lapse).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::cloud {

struct PairRequestRecord {
    std::string rid;
    std::string deviceId; // the host that owns the code
    std::string viewerName;
    int64_t ts = 0; // Unix seconds
    std::string status = "waiting"; // waiting → approved | declined
    std::string grant; // made on approval
};

class PairingBook {
public:
    /// The host's current code (six characters of the pairing alphabet) → its device id.
    void offerCode(const std::string& code, const std::string& deviceId);
    std::optional<std::string> deviceForCode(const std::string& code) const;

    /// A new waiting request; its id.
    std::string addRequest(const std::string& deviceId, const std::string& viewerName, int64_t now);
    PairRequestRecord* request(const std::string& rid);
    /// The waiting requests of a host, oldest first.
    std::vector<PairRequestRecord> waiting(const std::string& deviceId) const;

private:
    std::map<std::string, std::string> codes_;
    std::map<std::string, PairRequestRecord> requests_;
    std::vector<std::string> order_;
};

} // namespace kovra::cloud
