// The private tunnel's four operations over wireguard-tools and iproute2: interface "wg0", the
// hub's allowed addresses, and the home route. The answer rules are pure functions over the tools'
// results, so a stand-in can answer exactly as the daemon does. wg-quick runs what a configuration's
// PreUp/PostUp/PreDown/PostDown lines say, as root, so it is given only the one configuration
// file, and only while that file is root's alone and says to run nothing.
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

inline constexpr const char* kTunnelConfig = "/etc/wireguard/wg0.conf";

/// Empty when wg-quick may read this configuration text, else why not: a PreUp, PostUp, PreDown
/// or PostDown line (keys as wg-quick reads them: any case, spaces around).
std::string refuseConfigText(const std::string& text);
/// Empty when the file at `config` may be handed to wg-quick: a regular file (no link) owned by
/// root and writable by no group or other, in folders only root may change, whose text passes.
std::string refuseConfig(const std::filesystem::path& config);

/// Runs one tool: the daemon's runner, a test's script.
using Run = std::function<ToolResult(const std::string&, const std::vector<std::string>&)>;

class TunnelOps {
public:
    /// `config`: the configuration wg-quick brings up and down (empty: no file is read or checked,
    /// and wg-quick is named the tunnel, for a stand-in whose tools read nothing).
    TunnelOps(Run run, std::filesystem::path sysNet = "/sys/class/net",
        std::filesystem::path config = kTunnelConfig);
    Answer up();
    Answer down();
    std::string status();
    Answer addHomeRoute();
    /// Whether "wg0" is a WireGuard link.
    bool interfacePresent() const;

private:
    /// What wg-quick is given, or why it may not run.
    std::string wgQuickTarget(std::string& refusal) const;
    Run run_;
    std::filesystem::path sysNet_;
    std::filesystem::path config_;
};

} // namespace kovra::privd
