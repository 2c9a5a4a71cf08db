// The person's switches for remote commands and tunnels, and the tunnel port allow-list: the
// environment (KOVRA_EXEC_ENABLED, KOVRA_TUNNEL_ENABLED, KOVRA_TUNNEL_PORTS) wins over the
// settings ("kovra.exec.enabled", "kovra.tunnel.enabled", "kovra.tunnel.ports"). Read afresh for
// every request, from any thread.
#pragma once

#include "platform/defaults.h"
#include "platform/process_runner.h"

#include <optional>
#include <set>
#include <string>

namespace kovra {

/// Where the switches are read from (defaults: this process's environment and settings).
struct RemoteSwitchSources {
    std::optional<platform::Environment> env;
    std::optional<platform::Defaults> settings;
};

struct ExecPolicy {
    static bool isEnabled(const RemoteSwitchSources& from = {});
};

struct TunnelPolicy {
    static bool isEnabled(const RemoteSwitchSources& from = {});
    static std::set<int> allowedPorts(const RemoteSwitchSources& from = {});
    /// The allow-list text parsed: comma-separated decimal numbers; {22} when none parses.
    static std::set<int> parsePorts(const std::string& text);
};

/// "1", or "true"/"yes" in any case.
bool switchWordOn(const std::string& value);

} // namespace kovra
