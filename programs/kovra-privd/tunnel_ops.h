// The private tunnel's four operations over wireguard-tools and iproute2: interface "wg0", the
// hub's allowed addresses, and the home route. The answer rules are pure functions over the tools'
// results, so a stand-in can answer exactly as the daemon does.
#pragma once

#include "privd_runner.h"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace kovra::privd {

struct Answer {
    bool ok = false;
    std::string text;
};

inline constexpr const char* kTunnel = "wg0";
inline constexpr const char* kHubAllowedIps = "10.77.0.0/24,192.168.1.0/24";
inline constexpr const char* kHomeSubnet = "192.168.1.0/24";

Answer upAnswer(const ToolResult& wgQuickUp);
Answer downAnswer(const ToolResult& wgQuickDown);
std::string statusAnswer(const ToolResult& wgShow);
/// After "wg set" (and, when it worked and the interface is there, "ip route add").
Answer routeAnswer(const ToolResult& wgSet, bool interfacePresent, const ToolResult* ipRoute);

/// Runs one tool: the daemon's runner, a test's script.
using Run = std::function<ToolResult(const std::string&, const std::vector<std::string>&)>;

class TunnelOps {
public:
    TunnelOps(Run run, std::filesystem::path sysNet = "/sys/class/net");
    Answer up();
    Answer down();
    std::string status();
    Answer addHomeRoute();
    /// Whether "wg0" is a WireGuard link.
    bool interfacePresent() const;

private:
    Run run_;
    std::filesystem::path sysNet_;
};

} // namespace kovra::privd
