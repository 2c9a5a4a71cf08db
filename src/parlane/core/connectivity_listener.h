// Watches the network path: whether there is connectivity, and whether the network
// switched (another interface or IPv4 address, or a drop that came back within the
// switching window). Also answers which interface type carries traffic now.
#pragma once

#include "parlane/core/connectivity_policy.h"
#include "parlane/support/multicast_delegate.h"
#include "platform/path_monitor.h"

#include <QTimer>

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

namespace parlane {

class ConnectivityListener;

class ConnectivityListenerDelegate {
public:
    virtual ~ConnectivityListenerDelegate() = default;
    virtual void didUpdateConnectivity(ConnectivityListener&, bool /*hasConnectivity*/) { }
    virtual void didSwitchNetwork(ConnectivityListener&, const kovra::platform::NetworkPath&) { }
};

/// Main-thread object; delegates are held weakly and called in order on the delegate
/// set's serial queue (not the main thread).
class ConnectivityListener {
public:
    explicit ConnectivityListener(std::unique_ptr<kovra::platform::PathMonitor> monitor,
        std::chrono::milliseconds switchInterval = std::chrono::seconds(3));
    ~ConnectivityListener();

    /// The process-wide listener over the Linux path monitor, created (and started) on
    /// first use on the main thread; it lives for the rest of the process.
    static ConnectivityListener& shared();

    void addDelegate(std::weak_ptr<ConnectivityListenerDelegate> delegate);

    std::optional<bool> hasConnectivity() const { return m_tracker.hasConnectivity(); }
    const std::optional<std::string>& ipv4() const { return m_tracker.ipv4(); }
    const std::optional<kovra::platform::NetworkPath>& path() const { return m_tracker.path(); }
    bool isPossiblySwitchingNetwork() const { return m_tracker.isPossiblySwitchingNetwork(); }

    /// The type of the first available interface the current path uses.
    std::optional<kovra::platform::NetworkInterfaceType> activeInterfaceType() const;

private:
    void onPath(const kovra::platform::NetworkPath& path);
    void perform(const ConnectivityOutcome& outcome, const kovra::platform::NetworkPath* path);

    std::unique_ptr<kovra::platform::PathMonitor> m_monitor;
    ConnectivityPathTracker m_tracker;
    QTimer m_switchNetworkTimer;
    MulticastDelegate<ConnectivityListenerDelegate> m_delegate { "ConnectivityListenerDelegate" };
    // Posted notices check it, so none reaches a destroyed listener.
    std::shared_ptr<int> m_alive = std::make_shared<int>(0);
};

} // namespace parlane
