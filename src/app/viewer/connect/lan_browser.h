// The Macs that host on this local network: the app's one browser for "_kovramymac._tcp." in
// "local." (Avahi when its daemon runs, else the simulated browser), with published tables of the
// names and device ids seen, the most recent names, and the resolved host name of each. Windows
// start it when they show and stop it when they go; sessions pin it on for the rest of the run.
// Main thread.
#pragma once

#include "app/viewer/connect/viewer_device.h"
#include "app/viewer/support/published.h"
#include "platform/bonjour.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra {

class LANBrowser {
public:
    /// How many names `discoveredNames` keeps.
    static constexpr std::size_t kDiscoveredNames = 12;

    static LANBrowser& shared();
    /// Replaces the platform browser (tests: a SimBonjourBrowser); forgets every table.
    void setBrowser(std::unique_ptr<platform::BonjourBrowser> browser);
    /// Tests: the shared browser as a fresh process has it, over `browser`: every table empty, not
    /// started, not pinned, this computer's name the system's.
    void reset(std::unique_ptr<platform::BonjourBrowser> browser);

    /// Starts the search unless it runs.
    void start();
    /// Pins browsing on until the app quits (logged once) and starts it.
    void pinForSessions();
    /// Unless pinned: stops the search and empties the live tables; the host tables stay, so a
    /// host name learned before still answers `lanHostname`.
    void stop();

    /// The device is on this network: its id seen, else its trimmed lower-cased name.
    bool isOnLAN(const ViewerDevice& device) const;
    /// The device's host name: by its id in lower case, else by its normalised name.
    std::optional<std::string> lanHostname(const ViewerDevice& device) const;
    /// Names seen on this network (most recent first) that match no listed device by name or by
    /// advertised id, and are not this computer.
    std::vector<std::string> unmatchedNames(const std::vector<ViewerDevice>& devices) const;

    viewer::Published<std::set<std::string>> namesOnLAN; ///< normalised names seen
    viewer::Published<std::set<std::string>> idsOnLAN; ///< normalised device ids seen
    viewer::Published<std::vector<std::string>> discoveredNames; ///< trimmed, most recent first
    viewer::Published<std::map<std::string, std::string>> hostByNameTable; ///< normalised name → host
    viewer::Published<std::map<std::string, std::string>> hostByIDTable; ///< normalised id → host
    viewer::Published<std::map<std::string, std::string>> idByName; ///< normalised name → id

    const std::map<std::string, std::string>& hostByID() const { return hostByIDTable.get(); }
    const std::map<std::string, std::string>& hostByName() const { return hostByNameTable.get(); }
    bool started() const { return started_; }
    bool pinned() const { return pinned_; }
    /// Whether names can still arrive: false for the simulated browser (no daemon on this machine),
    /// which finds only what this process announces through it.
    bool canWarm() const;
    /// This computer's name as the system gives it (tests replace it).
    std::function<std::string()> thisMacName;

    /// Trimmed of spaces and tabs, lower-cased.
    static std::string normalised(const std::string& text);

private:
    LANBrowser();
    void wire();
    void resolved(const platform::BonjourService& service);
    void removed(const std::string& serviceName);

    std::unique_ptr<platform::BonjourBrowser> browser_;
    /// By service name: the name it resolved under and its advertised id (lower-cased).
    std::map<std::string, std::string> nameByService_;
    std::map<std::string, std::string> idByService_;
    bool started_ = false;
    bool pinned_ = false;
};

} // namespace kovra
