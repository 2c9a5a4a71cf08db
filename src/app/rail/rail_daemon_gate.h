// The privileged helper's service item. On Linux the helper is kovra-privd, a systemd system
// unit: it counts as enabled when its socket answers, registering it asks systemd to enable and
// start it (a polkit action the person approves), and until that lands it waits for approval.
// The recording sim stands in for tests.
#pragma once

#include "app/rail/rail_parts.h"
#include "app/services/login_item_gate.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <vector>

namespace kovra::rail {

/// kovra-privd's units as the login-item gate's object for the helper's daemon item.
class PrivdDaemonService final : public LoginItemService {
public:
    struct Setup {
        std::string socketPath;
        std::vector<std::filesystem::path> unitFolders;
        /// What registering runs: systemctl enable --now kovra-privd.socket.
        std::vector<std::string> enableCommand;
        /// From the settings ("rail.helperSocket", followed only to a socket only root may change).
        static Setup current();
    };
    explicit PrivdDaemonService(Setup setup);

    platform::ServiceStatus status() override;
    /// Asks systemd to enable the socket (polkit asks the person); throws when no unit is installed.
    void registerItem() override;
    void unregisterItem() override;
    const std::string& socketPath() const { return setup_.socketPath; }

private:
    bool unitInstalled() const;

    Setup setup_;
    std::atomic<bool> registerAsked_ { false };
};

/// The tunnel controller's helper gate: every question goes through the login-item gate.
class SystemdDaemonGate final : public RailDaemonGate {
public:
    static constexpr const char* kDefaultSocket = "/run/kovra-privd/rail.sock";
    static constexpr const char* kUnit = "kovra-privd.socket";

    SystemdDaemonGate(LoginItemGate& gate, std::shared_ptr<PrivdDaemonService> service);

    bool mayAsk() override;
    void skip(const std::string& action) override;
    std::optional<int> status() override;
    void registerDaemon() override;
    void openLoginItems() override;
    std::string bundlePath() override;
    std::string explain(std::optional<int> status) override;

private:
    LoginItemGate& gate_;
    std::shared_ptr<PrivdDaemonService> service_;
    LoginItem item_ = LoginItem::daemon(kRailHelperUnit);
};

/// A scripted gate that records what it is asked.
class SimRailDaemonGate final : public RailDaemonGate {
public:
    bool mayAsk() override { return mayAskAnswer; }
    void skip(const std::string& action) override;
    std::optional<int> status() override;
    void registerDaemon() override;
    void openLoginItems() override;
    std::string bundlePath() override { return "/home/person/build/kovra-desktop"; }
    std::string explain(std::optional<int> status) override;

    /// The statuses the next reads give in turn (the last one repeats); none: no service.
    void setStatuses(std::vector<std::optional<int>> statuses);
    std::atomic<bool> mayAskAnswer { true };
    int reads() const;
    int registrations() const;
    int loginItemOpens() const;
    std::vector<std::string> skips() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::optional<int>> statuses_ { static_cast<int>(DaemonStatus::enabled) };
    int reads_ = 0;
    int registrations_ = 0;
    int opens_ = 0;
    std::vector<std::string> skips_;
};

} // namespace kovra::rail
