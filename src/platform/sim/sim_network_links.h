// Simulated network links for tests: a scripted table of links, a neighbour table that can
// resolve a router only after so many nudges, scripted Wi-Fi names, and counts of the reads.
#pragma once

#include "platform/network_links.h"

#include <mutex>

namespace kovra::platform {

class SimNetworkLinks final : public NetworkLinks {
public:
    std::string backendName() const override { return "sim"; }
    std::vector<NetworkLinkFacts> links(bool withNeighbours) override;
    std::string neighbourMAC(const std::string& address, const std::string& interface) override;
    void nudge(const std::string& address) override;
    std::vector<std::string> wifiInterfaces() override;
    std::string wifiName(const std::string& interface) override;

    void setLinks(std::vector<NetworkLinkFacts> links);
    /// The router `address` answers with `mac` once it has been nudged `afterNudges` times.
    void setNeighbour(const std::string& address, const std::string& mac, int afterNudges = 0);
    void setWifi(const std::string& interface, const std::string& name);
    int readsWithNeighbours() const;
    int nudges() const;

private:
    struct Neighbour {
        std::string mac;
        int afterNudges = 0;
    };
    mutable std::mutex mutex_;
    std::vector<NetworkLinkFacts> links_;
    std::map<std::string, Neighbour> neighbours_;
    std::map<std::string, std::string> wifi_;
    std::map<std::string, int> nudged_;
    int fullReads_ = 0;
    int nudges_ = 0;
};

} // namespace kovra::platform
