// The Session menu of every session window's menu bar: it drives the session in front (the active
// window's). Commands never reach a host directly: they change local state or post a notice
// ("kovraMenuInject" with one control text, "kovraMenuReconnect", "kovraMenuSendClipboard",
// "kovraMenuSwitchApple") that only the session screen whose window is active carries out. The
// entries are built afresh from the front session's facts each time the menu opens.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

class QMenu;
class QMenuBar;

namespace kovra::ui {

struct HostDisplayFact {
    int id = 0;
    int w = 0;
    int h = 0;
    bool main = false;
};
struct HostAppFact {
    std::string name;
    std::string bundle;
};

/// What the menu shows, read from the front session when it opens.
struct SessionMenuFacts {
    std::optional<std::string> sessionName; // none: no live session
    bool linkLooksDead = false;
    std::vector<HostDisplayFact> displays;
    int currentDisplay = 0;
    std::vector<HostAppFact> apps;
    std::optional<std::string> focusedAppBundle;
    std::string quality;
    std::optional<std::string> activeDeviceId;
    int budgetMbps = 0;
    /// The stored ceiling of the front device (its own, else the last picked, else 0), whether it
    /// was picked by hand in this run, and whether the network is metered.
    int storedBudget = 0;
    bool budgetHandPicked = false;
    bool metered = false;
    bool roadMode = false;
    std::optional<bool> hostKovraLocked;
    bool floorKnown = false;
    bool holdsFloor = false;
    bool floorHeldBySomeone = false;
    std::string floorHolderName;
    std::optional<std::string> appleHost;
    bool showHealthStrip = false;
    bool followMe = true;
    bool autoQualityFlag = false;
};

/// What choosing an item does outside the menu.
struct SessionMenuActions {
    std::function<void(const std::string& name, const std::optional<std::string>& object)> post;
    std::function<void(const std::string& usageId)> recordUsage;
    std::function<void(const std::string& tier)> recordQualityUsage;
    std::function<void(const std::string& tier)> setFrontQuality;
    std::function<void(std::optional<std::string> bundle)> setFocusedApp;
    std::function<void(int display)> setCurrentDisplay;
    std::function<void(int mbps)> setFrontBudget;
    std::function<void(bool on)> setRoadMode;
    std::function<void(bool on)> setShowHealthStrip;
    std::function<void(bool on)> setFollowMe;
    /// Stores the tier picked by hand for a device (clearing its road memory first).
    std::function<void(const std::string& device, const std::string& tier)> storeQuality;
    /// Stores a ceiling for a device and marks it picked by hand.
    std::function<void(const std::string& device, int mbps)> storeBudget;
    /// Gives up control when this seat still holds it.
    std::function<void()> releaseFloor;
    /// Ends the session (the window closes); the menu's last item while it is set.
    std::function<void()> disconnect;
};

struct SessionMenuEntry {
    enum class Kind { action, toggle, separator, text, submenu };
    Kind kind = Kind::action;
    std::string title;
    bool checked = false; // toggles only; other check marks are the "✓ " in the title
    std::function<void()> run;
    std::vector<SessionMenuEntry> children;
};

/// The ceilings the menu offers besides automatic (0).
const std::vector<int>& budgetLadder();

std::vector<SessionMenuEntry> sessionMenuEntries(
    const SessionMenuFacts& facts, const SessionMenuActions& actions);

/// Fills `menu` with the entries (titles shown as plain text: "&" stays "&").
void fillSessionMenu(QMenu& menu, const std::vector<SessionMenuEntry>& entries);

/// Adds "Session" to `bar`, rebuilt from `facts()` each time it opens.
QMenu* addSessionMenu(QMenuBar& bar, std::function<SessionMenuFacts()> facts, SessionMenuActions actions);

} // namespace kovra::ui
