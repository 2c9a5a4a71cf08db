#include "app/ui/session/bar_style_menu.h"

#include "app/viewer/ribbon/ribbon_composer.h"

#include <algorithm>

namespace kovra::ui {
namespace {

using Row = viewer::RibbonMenuRow;
using viewer::StripEntry;

Row button(
    std::string title, std::string symbol, std::function<void()> run, std::optional<std::string> usage = {})
{
    Row row;
    row.title = std::move(title);
    row.symbol = std::move(symbol);
    row.usage = std::move(usage);
    row.run = std::move(run);
    return row;
}

Row divider()
{
    Row row;
    row.kind = Row::Kind::divider;
    return row;
}

Row submenu(std::string title, std::string symbol, std::vector<Row> children)
{
    Row row;
    row.kind = Row::Kind::submenu;
    row.title = std::move(title);
    row.symbol = std::move(symbol);
    row.children = std::move(children);
    return row;
}

/// A switch shows "checkmark" while on and its own symbol otherwise.
Row toggle(std::string title, std::string symbol, bool on, std::function<void(bool)> set)
{
    return button(std::move(title), on ? "checkmark" : std::move(symbol), [on, set = std::move(set)] {
        if (set)
            set(!on);
    });
}

struct FormRow {
    BarForm form;
    const char* title;
    const char* symbol;
};
constexpr FormRow kForms[] = {
    { BarForm::large, "Full bar", "rectangle" },
    { BarForm::medium, "Full bar, tighter", "rectangle.compress.vertical" },
    { BarForm::small, "Small bar (name, keyboard, search)", "capsule" },
    { BarForm::micro, "Smallest bar (search only)", "minus" },
};

// The Move Bar submenu's anchors after its first item (Top center), in menu order.
constexpr BarSpot kSpots[] = {
    BarSpot::topLeading,
    BarSpot::topTrailing,
    BarSpot::bottomLeading,
    BarSpot::bottomCenter,
    BarSpot::bottomTrailing,
    BarSpot::leadingTop,
    BarSpot::leadingCenter,
    BarSpot::leadingBottom,
    BarSpot::trailingTop,
    BarSpot::trailingCenter,
    BarSpot::trailingBottom,
};

/// The small bar's candidates, in the checklist's order.
constexpr StripEntry kCandidates[] = {
    StripEntry::identity,
    StripEntry::keys,
    StripEntry::search,
    StripEntry::appSwitcher,
    StripEntry::missionControl,
    StripEntry::permission,
    StripEntry::tarnwell,
    StripEntry::control,
    StripEntry::clipboard,
    StripEntry::displays,
    StripEntry::scaling,
    StripEntry::zoomToFit,
    StripEntry::curtain,
    StripEntry::lowLatency,
    StripEntry::microphone,
    StripEntry::fullscreen,
    StripEntry::formToggle,
};

/// Whether a saved id counts as a visible button of the small bar.
bool countsVisible(const std::string& id, const viewer::RibbonContext& context)
{
    const auto entry = viewer::StripEntries::fromId(id);
    if (!entry)
        return false;
    if (*entry == StripEntry::company)
        return !context.occupants.empty();
    return std::find(std::begin(kCandidates), std::end(kCandidates), *entry) != std::end(kCandidates)
        && offeredInSmallBar(*entry, context);
}

std::vector<std::string> workingIds(const BarStyleFacts& facts)
{
    if (!facts.smallOrder.empty())
        return facts.smallOrder;
    return viewer::RibbonComposer::smallBarDefaultIDs(facts.smallContext);
}

} // namespace

std::string handKeyboardBackTitle(const std::string& releaseChord)
{
    return "Give My Keyboard Back (" + releaseChord + ")";
}

bool offeredInSmallBar(StripEntry entry, const viewer::RibbonContext& c)
{
    switch (entry) {
    case StripEntry::appSwitcher:
        return !c.hostIsWindows && c.hasTarnwell;
    case StripEntry::missionControl:
        return false; // never offered: no host of ours opens a window overview on request
    case StripEntry::permission:
        return c.floorGoverned;
    case StripEntry::tarnwell:
        return c.hasTarnwell;
    case StripEntry::displays:
        return c.displayCount >= 2;
    case StripEntry::curtain:
    case StripEntry::lowLatency:
        return c.floorGoverned && c.holdsFloor;
    default:
        return true;
    }
}

std::vector<std::string> toggledSmallOrder(const std::vector<std::string>& working,
    const viewer::RibbonContext& context, bool wasChecked, StripEntry entry)
{
    std::vector<std::string> out = working;
    const std::string id = viewer::StripEntries::id(entry);
    if (!wasChecked) {
        out.push_back(id);
        return out;
    }
    const auto visible = std::count_if(working.begin(), working.end(),
        [&](const std::string& each) { return countsVisible(each, context); });
    if (visible < 2)
        return out; // the small bar keeps its last button
    std::erase(out, id);
    return out;
}

Row smallBarChecklist(const BarStyleFacts& facts, const BarStyleActions& actions)
{
    const viewer::RibbonContext& context = facts.smallContext;
    const std::vector<std::string> working = workingIds(facts);
    std::vector<Row> rows;
    for (const StripEntry entry : kCandidates) {
        if (!offeredInSmallBar(entry, context))
            continue;
        const bool checked
            = std::find(working.begin(), working.end(), viewer::StripEntries::id(entry)) != working.end();
        rows.push_back(button(viewer::StripEntries::label(entry),
            checked ? "checkmark" : viewer::StripEntries::symbol(entry),
            [working, context, checked, entry, store = actions.storeSmallOrder] {
                // Always stored, changed or not: the first choice keeps the recommended list as his.
                if (store)
                    store(toggledSmallOrder(working, context, checked, entry));
            }));
    }
    if (!facts.smallOrder.empty()) {
        rows.push_back(divider());
        rows.push_back(button("Use Recommended Buttons", "", [store = actions.storeSmallOrder] {
            if (store)
                store({});
        }));
    }
    return submenu("Buttons in Small Bar", "square.grid.3x1.below.line.grid.1x2", std::move(rows));
}

std::vector<Row> barStyleMenu(const BarStyleFacts& facts, const BarStyleActions& a)
{
    std::vector<Row> rows;
    if (facts.keyboardAbsorbing) {
        rows.push_back(
            button(handKeyboardBackTitle(facts.releaseChord), "keyboard.chevron.compact.down", [a] {
                if (a.handKeyboardBack)
                    a.handKeyboardBack();
            }));
        rows.push_back(divider());
    }
    if (facts.deviceId && !facts.deviceId->empty() && a.hostProfile) {
        for (auto& row : a.hostProfile(*facts.deviceId))
            rows.push_back(std::move(row));
        rows.push_back(divider());
    }
    for (const auto& form : kForms) {
        rows.push_back(button(form.title, facts.bar.form == form.form ? "checkmark" : form.symbol,
            [set = a.setForm, f = form.form] {
                if (set)
                    set(f);
            }));
    }
    rows.push_back(divider());
    rows.push_back(button(
        "Customize Bar…", "slider.horizontal.3",
        [url = facts.sessionUrl, customize = a.customize] {
            if (customize)
                customize(url);
        },
        "ribbon.customize"));
    rows.push_back(smallBarChecklist(facts, a));
    rows.push_back(divider());

    std::vector<Row> moves;
    const auto placeAt = [place = a.placeAt](BarSpot spot) {
        return [place, spot] {
            if (place)
                place(spot);
        };
    };
    moves.push_back(button(BarAnchors::menuTitle(BarSpot::topCenter),
        BarAnchors::menuGlyph(BarSpot::topCenter), placeAt(BarSpot::topCenter)));
    for (const BarSpot spot : kSpots)
        moves.push_back(button(BarAnchors::menuTitle(spot),
            facts.bar.spot == spot ? std::string("checkmark") : BarAnchors::menuGlyph(spot), placeAt(spot)));
    rows.push_back(submenu("Move Bar", "arrow.up.and.down.and.arrow.left.and.right", std::move(moves)));
    if (!facts.bar.detached)
        rows.push_back(
            toggle("Keep Below the Top Panel", "menubar.rectangle", facts.belowMenuBar, a.setBelowMenuBar));
    rows.push_back(
        toggle("Show Pointer Afterimage", "cursorarrow.motionlines", facts.afterimage, a.setAfterimage));
    const bool detached = facts.bar.detached;
    rows.push_back(button(detached ? "Put Bar Back in the Window" : "Float Bar in Its Own Window",
        detached ? "rectangle.inset.filled" : "rectangle.on.rectangle", [detached, set = a.setDetached] {
            if (set)
                set(!detached);
        }));
    if (detached) {
        const bool vertical = facts.bar.detachedVertical;
        rows.push_back(button(vertical ? "Lay Bar Out in a Row" : "Stack Bar in a Column",
            vertical ? "rectangle.split.3x1" : "rectangle.split.1x2",
            [vertical, set = a.setDetachedVertical] {
                if (set)
                    set(!vertical);
            }));
    }
    rows.push_back(toggle("Touch-Size Buttons", "hand.point.up.left", facts.touchSize, a.setTouchSize));
    rows.push_back(divider());
    rows.push_back(button(
        "Hide the Ribbon (Kovra button in a corner)", "rectangle.slash",
        [set = a.setPresentation] {
            if (set)
                set(viewer::RibbonPresentation::dock);
        },
        "ribbon.dock"));
    return rows;
}

} // namespace kovra::ui
