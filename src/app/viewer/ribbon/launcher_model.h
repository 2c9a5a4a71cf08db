// The launcher's list and keys without the drawing: the command and host-app rows, their order
// (favourites, match, affinity and frecency), the highlighted row and what ↑ ↓ ↩ ⌘↩ ⌘D do, the
// usage write after a run, and which app icons to ask the host for.
#pragma once

#include "app/viewer/ribbon/ribbon_actions.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::viewer {

struct LauncherRow {
    std::string id; ///< "app-" + name for an app, else the command id
    std::string label;
    std::string detail;
    std::string symbol;
    bool hasIcon = false;
    bool running = false; ///< an app that runs on the host, or a command whose setting is on
    std::function<void()> run;
    std::function<void()> secondary; ///< show only this app; empty for commands and apps without bundle
    std::string secondaryHelp;
};

class LauncherModel {
public:
    static constexpr const char* widthKey = "viewer.launcher.width";
    static constexpr const char* heightKey = "viewer.launcher.height";
    static constexpr const char* healthKey = "viewer.health.strip";

    struct Setup {
        std::string deviceName;
        RibbonActions actions;
        RibbonServices services;
        std::function<RibbonFacts()> facts; ///< read on every rebuild
        std::function<void()> onRun; ///< the owner closes the launcher
        std::function<double()> now; ///< seconds since 1970
        platform::Defaults defaults;
        LauncherFavorites* favorites = nullptr;
        LauncherUsage* usage = nullptr;
        /// Lower-cased app names already asked for (kept by the session with its icons).
        std::set<std::string>* iconRequested = nullptr;
        /// Whether the session offers its bar's Bring a Window Over (the host shares its windows).
        bool bringsWindows = false;
    };
    explicit LauncherModel(Setup setup);

    std::vector<LauncherRow> commands() const;
    std::vector<LauncherRow> apps() const;
    std::vector<LauncherRow> results() const;

    const std::string& query() const { return query_; }
    void setQuery(const std::string& query);
    int selection() const { return selection_; }
    void setSelection(int index);
    /// The key favourites are kept under: the active device's id, else the session's device name.
    std::string favoritesDevice() const;
    /// The session's device as the person knows it (the footer's "open on", the footnote).
    const std::string& deviceName() const { return setup_.deviceName; }
    const std::set<std::string>& favorites() const { return favorites_; }
    void loadFavorites();

    void moveUp();
    void moveDown();
    void runSelected();
    /// ⌘↩: false (not consumed) unless the selected row has a second action.
    bool runSecondary();
    /// ⌘D: false (not consumed) unless a row is selected.
    bool toggleSelectedFavorite();
    void toggleFavorite(const std::string& id);
    /// A row's main action: usage recorded, then the action, then `onRun`.
    void runRow(const LauncherRow& row);
    /// A row's second action (no usage recorded), then `onRun`; nothing without one.
    void runSecondaryRow(const LauncherRow& row);
    std::vector<std::string> iconsWanted() const;
    void fetchVisibleIcons();

    bool showHealthStrip() const;
    double launcherWidth() const;
    double launcherHeight() const;
    /// Clamped to 300 … 900 wide and 160 … 900 high, and stored.
    void resizeTo(double width, double height);
    void resetSize();

private:
    void recordLaunch(const LauncherRow& row);
    Setup setup_;
    std::string query_;
    int selection_ = 0;
    std::set<std::string> favorites_;
    UsageLog usage_;
    double usageNow_ = 0;
};

} // namespace kovra::viewer
