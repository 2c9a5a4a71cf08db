// The system's packet-tunnel parts: saved tunnel configurations (the tunnel-provider manager) and
// the activation of a system extension that carries a tunnel. On Linux both are NetworkManager's
// WireGuard connections (linux/networkmanager_tunnel.h) where it runs; the simulations
// (sim/sim_tunnel_provider.h) serve tests.
#pragma once

#include <QVariantList>
#include <QVariantMap>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

/// An error as the system reports it: a domain, a code and a description for people.
struct TunnelError {
    std::string domain;
    int code = 0;
    std::string description;
    bool operator==(const TunnelError&) const = default;
};

/// The domain of tunnel-configuration errors; code 5: the person has not yet allowed the
/// configuration.
inline constexpr const char* kVpnErrorDomain = "VPNErrorDomain";
inline constexpr int kVpnConfigurationAwaitingApproval = 5;

/// The tunnel-provider protocol of one configuration.
struct TunnelProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    bool disconnectOnSleep = true;
    QVariantMap providerConfiguration;
    bool operator==(const TunnelProtocol&) const = default;
};

/// One saved (or new) configuration.
struct TunnelManager {
    int id = 0; ///< 0 for a manager not saved yet
    TunnelProtocol protocol;
    std::string localizedDescription;
    bool enabled = false;
    bool onDemandEnabled = false;
    QVariantList onDemandRules;
    bool operator==(const TunnelManager&) const = default;
};

/// The app's saved configurations. Completions may come on any thread.
class TunnelProvider {
public:
    virtual ~TunnelProvider() = default;
    virtual void loadAll(std::function<void(std::vector<TunnelManager>, std::optional<TunnelError>)> done)
        = 0;
    /// Saves (adds when `manager.id` is 0); `done` gets the stored manager or the error.
    virtual void save(
        const TunnelManager& manager, std::function<void(TunnelManager, std::optional<TunnelError>)> done)
        = 0;
    /// Reads `manager` back as stored.
    virtual void reload(
        const TunnelManager& manager, std::function<void(TunnelManager, std::optional<TunnelError>)> done)
        = 0;
    /// Starts the tunnel of a saved manager; an error when it does not start.
    virtual std::optional<TunnelError> startTunnel(const TunnelManager& manager) = 0;
    virtual void stopTunnel(const TunnelManager& manager) = 0;
};

/// How the system answers one activation request. Calls may come on any thread.
struct SystemExtensionAnswers {
    /// An installed copy is about to be replaced: true to replace it.
    std::function<bool()> replaceInstalled;
    std::function<void()> needsUserApproval;
    std::function<void(int result)> finished;
    std::function<void(TunnelError error)> failed;
};

/// The activation of system extensions by identifier.
class SystemExtensions {
public:
    virtual ~SystemExtensions() = default;
    virtual void submitActivation(const std::string& identifier, SystemExtensionAnswers answers) = 0;
};

/// The system's tunnel parts on this machine: both set where NetworkManager runs (on the system
/// bus, or the bus "KOVRA_NM_BUS" names), both null elsewhere.
struct SystemTunnelParts {
    std::shared_ptr<SystemExtensions> extensions;
    std::shared_ptr<TunnelProvider> provider;
};
SystemTunnelParts systemTunnelParts();

} // namespace kovra::platform
