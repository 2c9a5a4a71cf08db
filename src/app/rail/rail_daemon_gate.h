// The privileged helper's service item. On Linux the helper is kovra-privd, a systemd system
// unit: it counts as enabled when its socket answers, registering it asks systemd to enable and
// start it (a polkit action the person approves), and until that lands it waits for approval.
// The recording sim stands in for tests.
#pragma once

#include "app/rail/rail_parts.h"

#include <atomic>
#include <filesystem>
#include <mutex>
#include <set>
#include <vector>

namespace kovra::rail {

class SystemdDaemonGate final : public RailDaemonGate {
public:
    static constexpr const char* kDefaultSocket = "/run/kovra-privd/rail.sock";
    static constexpr const char* kUnit = "kovra-privd.socket";
    static constexpr const char* kItem = "daemon com.ostrel.kovradesktop.railhelper.plist";

    struct Setup {
        std::string socketPath;
        std::vector<std::filesystem::path> unitFolders;
        std::string executable; ///< this copy
        std::string home;
        bool anyCopyAsks = false; ///< KOVRA_LOGIN_GATE_ANY_COPY=1: a build-tree copy asks too
        /// What registering runs: systemctl enable --now kovra-privd.socket.
        std::vector<std::string> enableCommand;
        std::function<void(const std::string&)> log;
        /// From the settings ("rail.helperSocket") and the environment.
        static Setup current(std::function<void(const std::string&)> log);
    };
    explicit SystemdDaemonGate(Setup setup);

    bool mayAsk() override;
    void skip(const std::string& action) override;
    std::optional<int> status() override;
    void registerDaemon() override;
    void openLoginItems() override;
    std::string bundlePath() override;
    std::string explain(std::optional<int> status) override;

    /// Whether `path` counts as installed: under /usr, /opt or the home's .local, and not in a
    /// build tree (a folder above it holding CMakeCache.txt).
    static bool installed(const std::filesystem::path& path, const std::string& home);

private:
    bool unitInstalled() const;

    Setup setup_;
    std::mutex mutex_;
    std::set<std::string> skipped_;
    std::atomic<bool> registerAsked_ { false };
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
