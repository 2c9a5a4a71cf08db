// The network the viewer sits on: a real change is announced ("kovra.network.changed") once the
// path has been calm for 1.5 s, so a seat waiting to rejoin retries at once, and every path seen
// is passed on at once ("kovra.network.path"); a metered network
// (expensive, cellular, or a phone hotspot's gateway) is announced ("kovra.network.metered") and
// makes session windows ask for a 10 Mbps ceiling unless one was picked by hand. Main thread.
#pragma once

#include "app/shell/notification_center.h"
#include "platform/metered_network.h"
#include "platform/path_monitor.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QTimer;

namespace kovra {

class NetworkChangeSignal {
public:
    static constexpr const char* changed = "kovra.network.changed";
    static constexpr const char* meteredChanged = "kovra.network.metered";
    /// Each path the monitor reports after the first, at once and unsettled: for a seat that must
    /// see its own link come back without waiting for the settle.
    static constexpr const char* pathSeen = "kovra.network.path";

    /// One path state.
    struct Key {
        bool usable = false;
        std::vector<std::string> interfaces;
        std::vector<std::string> gateways;
        bool operator==(const Key&) const = default;
        /// "no usable network", or "eth0+wlan0 via 192.168.1.1" ("no gateway" without one).
        std::string summary() const;
    };

    static NetworkChangeSignal& shared();
    NetworkChangeSignal(std::unique_ptr<platform::PathMonitor> monitor,
        std::unique_ptr<platform::MeteredNetwork> metered, viewer::NotificationCenter& center,
        std::chrono::milliseconds settle = std::chrono::milliseconds(1500));
    ~NetworkChangeSignal();

    /// Starts watching; later calls do nothing.
    void start();
    /// The settled metered state (false at launch).
    bool metered() const { return metered_; }
    /// Log lines ("network: …", "metered: …"); default the diagnostics log.
    std::function<void(const std::string&)> log;

    /// Handles one path (public for tests that drive a sim monitor directly).
    void observe(const platform::NetworkPath& path);

private:
    void settle(Key key);
    void observeMetered(bool metered, const std::string& summary);
    void settleMetered(bool metered, const std::string& summary);

    std::unique_ptr<platform::PathMonitor> monitor_;
    std::unique_ptr<platform::MeteredNetwork> meteredSource_;
    viewer::NotificationCenter& center_;
    std::chrono::milliseconds settleDelay_;
    bool started_ = false;
    std::optional<Key> announced_;
    std::unique_ptr<QTimer> pending_;
    std::optional<bool> meteredSettled_;
    std::unique_ptr<QTimer> meteredPending_;
    bool metered_ = false;
};

/// The ceiling a session window asks for on a metered network.
namespace MeteredBudget {
inline constexpr int meteredMbps = 10;
bool isMetered(bool expensive, bool cellular, const std::vector<std::string>& gateways);
/// 172.20.10.0/28 (a phone's personal hotspot), with or without a ":port".
bool isIPhoneHotspotGateway(const std::string& text);
/// `stored` when above 0; else 10 on a metered network unless picked by hand; else `stored`.
int effectiveMbps(const std::string& device, int stored, bool metered);
void noteHandPicked(const std::string& device);
/// Whether the person picked a ceiling for `device` in this run (the metered default is then off).
bool isHandPicked(const std::string& device);
/// Forgets the hand-picked devices (tests).
void reset();
} // namespace MeteredBudget

} // namespace kovra
