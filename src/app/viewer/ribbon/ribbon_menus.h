// The ribbon's menus as plain rows: the tray, the hidden-ribbon menu and an item's edit menu.
// A chosen row records its usage id (when it has one) and then runs. The widgets turn the rows
// into platform menus; the rows carry every title and check mark ("✓ " on the current choice).
#pragma once

#include "app/viewer/ribbon/ribbon_actions.h"
#include "app/viewer/ribbon/ribbon_composer.h"
#include "app/viewer/support/picture_fit.h"

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer {

struct RibbonMenuRow {
    enum class Kind { button, submenu, divider, text };
    Kind kind = Kind::button;
    std::string title;
    std::string symbol; ///< symbol name, may be empty
    std::string help; ///< tooltip, may be empty
    std::optional<std::string> usage; ///< recorded before `run`
    std::function<void()> run;
    bool enabled = true; ///< a disabled row shows greyed and never runs
    std::vector<RibbonMenuRow> children;
};

/// Chooses a row: records its usage through `services` and runs it (a disabled row does nothing).
void chooseRibbonRow(const RibbonMenuRow& row, const RibbonServices& services);

namespace RibbonMenus {
/// "✓ " + title when `current`.
std::string checked(const std::string& title, bool current);
const char* captureLevelTitle(RibbonCaptureLevel level);
/// "Display 2" / "Display 2 (2560×1440)", checked on the current display.
std::string displayTitle(const HostDisplay& display, std::optional<int> current, bool longForm);

/// What the tray and the hidden-ribbon menu read and change beyond the actions.
struct Inputs {
    RibbonContext context;
    std::string deviceName;
    bool controlOn = false;
    bool curtainOn = false;
    PictureFitMode fitMode = PictureFitMode::fit;
    RibbonFacts facts;
    RibbonActions actions;
    RibbonServices services;
    std::function<void(PictureFitMode)> setFit;
    std::function<void()> flipCurtain; ///< the bar flips its memory and tells the host
    std::function<void()> openCustomize;
};

std::vector<RibbonMenuRow> keysSubmenu(const Inputs& in);
std::vector<RibbonMenuRow> scalingRows(const Inputs& in);
std::vector<RibbonMenuRow> qualityRows(const Inputs& in);
std::vector<RibbonMenuRow> displayRows(const Inputs& in, bool longForm);
/// The tray: a row or submenu per item kept off the bar, then the customise and hide rows.
std::vector<RibbonMenuRow> tray(const Inputs& in, const RibbonComposer::Order& savedOrder);
/// The menu of the corner button that stands in for a hidden ribbon.
std::vector<RibbonMenuRow> dockMenu(const Inputs& in);
/// The control message that asks for control of the host.
inline constexpr const char* takeFloorMessage = R"({"t":"floor","a":"take"})";

/// An editable item's menu: move back or forward, remove, add after it, the tip, then `barMenu`.
/// `apply` stores an edited order with its edit kind ("reorder-menu", "remove-menu", "add-menu").
std::vector<RibbonMenuRow> entryMenu(StripEntry entry, const RibbonContext& context,
    const RibbonComposer::Order& savedOrder,
    const std::function<void(const RibbonComposer::Order&, const std::string&)>& apply,
    const std::vector<RibbonMenuRow>& barMenu = {});
} // namespace RibbonMenus

} // namespace kovra::viewer

namespace kovra::viewer::RibbonEdits {
/// Where a ⌘-dragged item lands: `frames` are the editable items' frames in bar order, the
/// drop point is the dragged item's centre moved by the translation. Nothing when the item has no
/// frame or no other item is near enough; else the new order for the form (the edit base when the
/// target is not part of it).
std::optional<RibbonComposer::Order> dropped(const RibbonContext& context,
    const RibbonComposer::Order& savedOrder, StripEntry dragged,
    const std::vector<std::pair<std::string, RibbonComposer::Frame>>& frames, double dx, double dy);
} // namespace kovra::viewer::RibbonEdits
