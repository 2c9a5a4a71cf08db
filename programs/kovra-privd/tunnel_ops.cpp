#include "tunnel_ops.h"

#include <fstream>
#include <sstream>

namespace kovra::privd {

namespace {

bool contains(const std::string& text, const char* phrase)
{
    return text.find(phrase) != std::string::npos;
}

std::string trimmed(const std::string& text)
{
    const auto begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return {};
    return text.substr(begin, text.find_last_not_of(" \t\r\n") - begin + 1);
}

} // namespace

Answer upAnswer(const ToolResult& tool)
{
    if (contains(tool.output, "already exists"))
        return { true, "already up" };
    return { tool.status == 0, tool.output };
}

Answer downAnswer(const ToolResult& tool)
{
    if (contains(tool.output, "is not a WireGuard interface") || contains(tool.output, "No such"))
        return { true, "already down" };
    return { tool.status == 0, tool.output };
}

std::string statusAnswer(const ToolResult& tool)
{
    if (tool.status == 0)
        return tool.output;
    return "down (" + trimmed(tool.output) + ")";
}

Answer routeAnswer(const ToolResult& wgSet, bool interfacePresent, const ToolResult* ipRoute)
{
    if (wgSet.status != 0)
        return { false, "wg set: " + wgSet.output };
    if (!interfacePresent || !ipRoute)
        return { false, "wg0.name missing — rail not up?" };
    if (ipRoute->status == 0 || contains(ipRoute->output, "File exists"))
        return { true, "home route via wg0" };
    return { false, ipRoute->output };
}

TunnelOps::TunnelOps(Run run, std::filesystem::path sysNet)
    : run_(std::move(run))
    , sysNet_(std::move(sysNet))
{
}

bool TunnelOps::interfacePresent() const
{
    std::ifstream uevent(sysNet_ / kTunnel / "uevent");
    std::string line;
    while (std::getline(uevent, line)) {
        if (line == "DEVTYPE=wireguard")
            return true;
    }
    return false;
}

Answer TunnelOps::up()
{
    return upAnswer(run_("wg-quick", { "up", kTunnel }));
}

Answer TunnelOps::down()
{
    return downAnswer(run_("wg-quick", { "down", kTunnel }));
}

std::string TunnelOps::status()
{
    return statusAnswer(run_("wg", { "show", kTunnel }));
}

Answer TunnelOps::addHomeRoute()
{
    // The hub is the tunnel's configured peer (wg-quick set it up from wg0's configuration).
    const ToolResult peers = run_("wg", { "show", kTunnel, "peers" });
    std::istringstream lines(peers.output);
    std::string hub;
    std::getline(lines, hub);
    hub = trimmed(hub);
    ToolResult set = peers;
    if (peers.status == 0 && hub.empty())
        set = { 1, "wg0 has no hub peer\n" };
    else if (peers.status == 0)
        set = run_("wg", { "set", kTunnel, "peer", hub, "allowed-ips", kHubAllowedIps });
    if (set.status != 0 || !interfacePresent())
        return routeAnswer(set, interfacePresent(), nullptr);
    const ToolResult route = run_("ip", { "route", "add", kHomeSubnet, "dev", kTunnel });
    return routeAnswer(set, true, &route);
}

} // namespace kovra::privd
