// The session bar's own menu (a secondary click anywhere on the bar): hand the keyboard back, the
// host's profile, the bar's size, customise, the buttons of the small bar, move, float or stack
// the bar, the pointer afterimage, touch-size buttons and hiding the ribbon into a corner. Built
// as plain rows from the bar's state each time it opens; the rows' actions change shared settings.
#pragma once

#include "app/ui/session/session_ribbon.h"
#include "app/viewer/ribbon/ribbon_menus.h"

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kovra::ui {

/// What the menu shows.
struct BarStyleFacts {
    /// The keyboard is taken whole (immersive or locked).
    bool keyboardAbsorbing = false;
    /// The release chord as installed, as the person reads it.
    std::string releaseChord;
    std::optional<std::string> deviceId;
    std::string sessionUrl;
    BarShape bar;
    bool belowMenuBar = false;
    bool touchSize = false;
    bool afterimage = false;
    /// The small bar's context (its candidates and what counts as visible).
    viewer::RibbonContext smallContext;
    /// The small bar's saved order (empty: the recommended buttons).
    std::vector<std::string> smallOrder;
};

/// What choosing a row changes; unset ones do nothing.
struct BarStyleActions {
    std::function<void()> handKeyboardBack;
    /// The host's profile rows (colour, keyboard lock, banners) for a device.
    std::function<std::vector<viewer::RibbonMenuRow>(const std::string& deviceId)> hostProfile;
    std::function<void(BarForm)> setForm;
    /// Puts the bar back into the window (when floating) at the spot, and keeps the placement.
    std::function<void(BarSpot)> placeAt;
    std::function<void(bool)> setBelowMenuBar;
    std::function<void(bool)> setAfterimage;
    std::function<void(bool)> setDetached;
    std::function<void(bool)> setDetachedVertical;
    std::function<void(bool)> setTouchSize;
    /// Stores the small bar's order (an empty list: the recommended buttons again).
    std::function<void(const std::vector<std::string>&)> storeSmallOrder;
    /// Asks the ribbon of the session at this URL to open its customise sheet.
    std::function<void(const std::string& sessionUrl)> customize;
    std::function<void(viewer::RibbonPresentation)> setPresentation;
};

/// "Give My Keyboard Back (<chord>)".
std::string handKeyboardBackTitle(const std::string& releaseChord);
/// The menu's rows; usage ids ride on the rows ("ribbon.customize", "ribbon.dock").
std::vector<viewer::RibbonMenuRow> barStyleMenu(const BarStyleFacts& facts, const BarStyleActions& actions);
/// The "Buttons in Small Bar" submenu.
viewer::RibbonMenuRow smallBarChecklist(const BarStyleFacts& facts, const BarStyleActions& actions);

/// Whether the small bar offers `entry` under `context`.
bool offeredInSmallBar(viewer::StripEntry entry, const viewer::RibbonContext& context);
/// The order after choosing a checklist item: unchecking keeps the list while fewer than two
/// visible buttons remain, else drops every occurrence; checking appends.
std::vector<std::string> toggledSmallOrder(const std::vector<std::string>& working,
    const viewer::RibbonContext& context, bool wasChecked, viewer::StripEntry entry);

} // namespace kovra::ui
