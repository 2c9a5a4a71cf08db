#include "platform/sim/sim_network_links.h"

namespace kovra::platform {

std::vector<NetworkLinkFacts> SimNetworkLinks::links(bool withNeighbours)
{
    std::lock_guard lock(mutex_);
    if (!withNeighbours)
        return links_;
    ++fullReads_;
    auto out = links_;
    for (auto& link : out) {
        const auto n = neighbours_.find(link.gateway);
        if (n != neighbours_.end() && nudged_[link.gateway] >= n->second.afterNudges && link.ipv4.empty()) {
            link.ipv4["ARPResolvedIPAddress"] = link.gateway;
            link.ipv4["ARPResolvedHardwareAddress"] = n->second.mac;
        }
    }
    return out;
}

std::string SimNetworkLinks::neighbourMAC(const std::string& address, const std::string&)
{
    std::lock_guard lock(mutex_);
    const auto n = neighbours_.find(address);
    if (n == neighbours_.end() || nudged_[address] < n->second.afterNudges)
        return {};
    return n->second.mac;
}

void SimNetworkLinks::nudge(const std::string& address)
{
    std::lock_guard lock(mutex_);
    ++nudged_[address];
    ++nudges_;
}

std::vector<std::string> SimNetworkLinks::wifiInterfaces()
{
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    for (const auto& [name, ssid] : wifi_)
        names.push_back(name);
    return names;
}

std::string SimNetworkLinks::wifiName(const std::string& interface)
{
    std::lock_guard lock(mutex_);
    const auto found = wifi_.find(interface);
    return found == wifi_.end() ? std::string() : found->second;
}

void SimNetworkLinks::setLinks(std::vector<NetworkLinkFacts> links)
{
    std::lock_guard lock(mutex_);
    links_ = std::move(links);
}

void SimNetworkLinks::setNeighbour(const std::string& address, const std::string& mac, int afterNudges)
{
    std::lock_guard lock(mutex_);
    neighbours_[address] = { mac, afterNudges };
}

void SimNetworkLinks::setWifi(const std::string& interface, const std::string& name)
{
    std::lock_guard lock(mutex_);
    wifi_[interface] = name;
}

int SimNetworkLinks::readsWithNeighbours() const
{
    std::lock_guard lock(mutex_);
    return fullReads_;
}

int SimNetworkLinks::nudges() const
{
    std::lock_guard lock(mutex_);
    return nudges_;
}

} // namespace kovra::platform
