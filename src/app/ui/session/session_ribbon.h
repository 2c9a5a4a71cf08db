// What the session screen hands its ribbon: the context (bar form and place, the host's displays,
// floor, company, codec), the reveal-label placement from where the bar sits, the bar's next form,
// and the control texts the ribbon's actions send. Pure; the screen fills `viewer::RibbonActions`
// from them (SessionScreen::ribbonActions).
#pragma once

#include "app/viewer/bar/bar_store.h"
#include "app/viewer/ribbon/ribbon_items.h"
#include "app/viewer/ribbon/room_company.h"

#include <QColor>
#include <QPointF>

#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {
class Defaults;
}

namespace kovra::ui {

/// Where an attached bar sits in its window, and its sizes: the bar store's.
using BarSpot = BarAnchor;
using BarForm = SessionBarStore::BarSize;

/// The bar as the session's bar settings hold it.
struct BarShape {
    BarSpot spot = BarSpot::topCenter;
    BarForm form = BarForm::large;
    bool detached = false;
    bool detachedVertical = false;
    /// "Touch-Size Buttons": the bar is drawn `touchScale` times larger.
    bool touchSize = false;
    bool operator==(const BarShape&) const = default;

    static constexpr double touchScale = 1.75;
    double scale() const { return touchSize ? touchScale : 1.0; }
};

/// The spot as a point of the window in unit coordinates (x from the leading edge, y from the top).
QPointF barSpotPoint(BarSpot spot);
/// A column: floating and stacked, or attached at one of the six side spots.
bool barIsColumn(const BarShape& bar);
/// Where hover labels open: from the spot, or below (and trailing, beside, for a column) when
/// floating.
viewer::RevealPlacement revealPlacement(const BarShape& bar);
/// The form after a press of the form button: a column steps micro → small and anything else to
/// micro; a row large, medium → small → micro → large.
BarForm nextBarForm(const BarShape& bar);

/// The host's colour: its stored pick (0-9), else its own from its id; none without an id.
std::optional<QColor> hostSwatchColour(
    const std::optional<std::string>& deviceId, const platform::Defaults& defaults);

/// The session facts the ribbon's context is made of.
struct RibbonContextFacts {
    BarShape bar;
    int displayCount = 0;
    bool floorKnown = false;
    bool holdsFloor = false;
    bool hasTransport = false;
    bool hasNotice = false;
    bool appSwitcherOpen = false;
    bool hasTarnwell = false;
    std::vector<viewer::RoomOccupant> occupants;
    std::optional<std::string> negotiatedCodec;
};
viewer::RibbonContext ribbonContext(bool compact, bool hostIsWindows, const RibbonContextFacts& facts);

/// The control texts of the ribbon's actions (compact JSON, texts escaped as JSON strings).
namespace ribbon_text {
/// The floor take, then one "dropViewer" per other viewer, in order (an identity that is no valid
/// UTF-8 is skipped).
std::vector<std::string> keepOnlyThis(const std::vector<std::string>& occupantIdentities);
std::string display(int id);
/// A PC focuses the app ("focusApp"); a Mac captures it ("captureApp", no takeover).
std::string focusApp(bool hostIsWindows, const std::string& bundle);
std::string wholeScreen();
std::string openApp(const std::string& name);
/// None for an empty list.
std::optional<std::string> appIcons(const std::vector<std::string>& names);
std::string curtain(bool on);
/// The page's control switch: its own function when it has one, else its "ctrl" checkbox.
std::string controlScript(bool on);
} // namespace ribbon_text

} // namespace kovra::ui
