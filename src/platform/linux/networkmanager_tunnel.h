// The system's tunnel on Linux: a NetworkManager WireGuard connection, saved, started and stopped
// over D-Bus. The saved tunnel configuration is one "wireguard" connection; "activation" checks
// that NetworkManager runs and can carry WireGuard (1.16 or later).
#pragma once

#include "platform/tunnel_provider.h"

#include <QDBusConnection>
#include <QString>

#include <map>
#include <memory>
#include <mutex>

namespace kovra::platform {

/// The bus NetworkManager is asked on: the system bus, or the private bus of a test's stand-in
/// that the environment setting "KOVRA_NM_BUS" names.
QDBusConnection networkManagerBus();

/// Answers synchronously on the calling thread; every call is bounded by `timeoutMs`.
class NetworkManagerTunnel final : public TunnelProvider, public SystemExtensions {
public:
    explicit NetworkManagerTunnel(QDBusConnection bus, int timeoutMs = 5000);

    /// Whether NetworkManager owns its name on `bus`.
    static bool running(QDBusConnection bus);

    void loadAll(std::function<void(std::vector<TunnelManager>, std::optional<TunnelError>)> done) override;
    void save(const TunnelManager& manager,
        std::function<void(TunnelManager, std::optional<TunnelError>)> done) override;
    void reload(const TunnelManager& manager,
        std::function<void(TunnelManager, std::optional<TunnelError>)> done) override;
    std::optional<TunnelError> startTunnel(const TunnelManager& manager) override;
    void stopTunnel(const TunnelManager& manager) override;

    void submitActivation(const std::string& identifier, SystemExtensionAnswers answers) override;

    /// The interface the connection brings up.
    static constexpr const char* kInterface = "kovra-rail";

private:
    std::optional<TunnelManager> read(const QString& path, std::optional<TunnelError>& error);
    int idFor(const QString& path);
    QString pathFor(int id) const;

    QDBusConnection bus_;
    const int timeoutMs_;
    mutable std::mutex mutex_;
    std::map<int, QString> paths_; // manager id -> connection object path
    int nextId_ = 1;
};

} // namespace kovra::platform
