#include "app/viewer/ribbon/ribbon_menus.h"

#include "app/viewer/ribbon/kovra_lock_offer.h"

#include <algorithm>
#include <array>

namespace kovra::viewer {

namespace {

template <typename F, typename... A> void callIfSet(const F& f, A&&... args)
{
    if (f)
        f(std::forward<A>(args)...);
}

RibbonMenuRow ribbonButton(std::string title, std::optional<std::string> usage, std::function<void()> run)
{
    RibbonMenuRow row;
    row.title = std::move(title);
    row.usage = std::move(usage);
    row.run = std::move(run);
    return row;
}

// Kovra Lock or its release, when the seat may ask for it (see KovraLockOffer).
std::optional<RibbonMenuRow> kovraLockRow(const RibbonMenus::Inputs& in)
{
    const auto lock = KovraLockOffer::offer(
        in.deviceName, in.facts.hostKovraLocked, in.facts.holdsFloor, in.facts.floorHeldBySomeone);
    if (!lock)
        return std::nullopt;
    return ribbonButton(
        lock->title, std::nullopt, [inject = in.services.menuInject, messages = lock->messages] {
            for (const auto& message : messages)
                callIfSet(inject, message);
        });
}

RibbonMenuRow ribbonSubmenu(std::string title, std::vector<RibbonMenuRow> children)
{
    RibbonMenuRow row;
    row.kind = RibbonMenuRow::Kind::submenu;
    row.title = std::move(title);
    row.children = std::move(children);
    return row;
}

RibbonMenuRow ribbonDivider()
{
    RibbonMenuRow row;
    row.kind = RibbonMenuRow::Kind::divider;
    return row;
}

RibbonMenuRow ribbonText(std::string title)
{
    RibbonMenuRow row;
    row.kind = RibbonMenuRow::Kind::text;
    row.title = std::move(title);
    return row;
}

constexpr std::array<RibbonCaptureLevel, 4> kRibbonLevels { RibbonCaptureLevel::off,
    RibbonCaptureLevel::shortcut, RibbonCaptureLevel::immersive, RibbonCaptureLevel::locked };

RibbonCaptureLevel currentLevel(const RibbonMenus::Inputs& in)
{
    return in.services.captureLevel ? in.services.captureLevel() : RibbonCaptureLevel::off;
}

} // namespace

void chooseRibbonRow(const RibbonMenuRow& row, const RibbonServices& services)
{
    if (!row.enabled)
        return;
    if (row.usage && services.recordUsage)
        services.recordUsage(*row.usage);
    if (row.run)
        row.run();
}

namespace RibbonMenus {

std::string checked(const std::string& title, bool current)
{
    return current ? "✓ " + title : title;
}

const char* captureLevelTitle(RibbonCaptureLevel level)
{
    switch (level) {
    case RibbonCaptureLevel::off:
        return "Typing only";
    case RibbonCaptureLevel::shortcut:
        return "System keys";
    case RibbonCaptureLevel::immersive:
        return "Immersive";
    case RibbonCaptureLevel::locked:
        break;
    }
    return "Locked";
}

std::string displayTitle(const HostDisplay& d, std::optional<int> current, bool longForm)
{
    std::string title = "Display " + std::to_string(d.id + 1);
    if (longForm)
        title += " (" + std::to_string(d.w) + "×" + std::to_string(d.h) + ")";
    return checked(title, current && *current == d.id);
}

std::vector<RibbonMenuRow> keysSubmenu(const Inputs& in)
{
    std::vector<RibbonMenuRow> rows;
    const auto level = currentLevel(in);
    for (RibbonCaptureLevel l : kRibbonLevels)
        rows.push_back(ribbonButton(checked(captureLevelTitle(l), l == level), "ribbon.keys",
            [set = in.services.setCaptureLevel, l] { callIfSet(set, l); }));
    return rows;
}

std::vector<RibbonMenuRow> scalingRows(const Inputs& in)
{
    std::vector<RibbonMenuRow> rows;
    for (PictureFitMode m : PictureFitModes::all) {
        rows.push_back(ribbonButton(checked(PictureFitModes::menuTitle(m), m == in.fitMode), "ribbon.scaling",
            [set = in.setFit, m] { callIfSet(set, m); }));
        rows.back().help = PictureFitModes::menuHelp(m);
    }
    return rows;
}

std::vector<RibbonMenuRow> qualityRows(const Inputs& in)
{
    const std::string& q = in.facts.quality;
    auto setQuality = in.actions.setQuality;
    std::vector<RibbonMenuRow> rows;
    rows.push_back(ribbonButton(checked("Low Bandwidth (smaller picture)", q == "fast"), "ribbon.lowLatency",
        [setQuality, faster = in.services.toggleFaster, q] {
            if (faster)
                callIfSet(setQuality, faster(q));
        }));
    rows.push_back(ribbonDivider());
    const std::array<std::pair<const char*, const char*>, 3> tiers { { { "Sharpest (native)", "full" },
        { "Balanced (1920)", "balanced" }, { "Low Bandwidth (1280)", "fast" } } };
    for (const auto& [title, tier] : tiers)
        rows.push_back(ribbonButton(checked(title, q == tier), std::nullopt,
            [setQuality, t = std::string(tier)] { callIfSet(setQuality, t); }));
    return rows;
}

std::vector<RibbonMenuRow> displayRows(const Inputs& in, bool longForm)
{
    std::vector<RibbonMenuRow> rows;
    for (const auto& d : in.facts.displays)
        rows.push_back(ribbonButton(displayTitle(d, in.facts.currentDisplay, longForm), "ribbon.displays",
            [select = in.actions.selectDisplay, id = d.id] { callIfSet(select, id); }));
    return rows;
}

std::vector<RibbonMenuRow> tray(const Inputs& in, const RibbonComposer::Order& savedOrder)
{
    std::vector<RibbonMenuRow> rows;
    const auto& a = in.actions;
    const std::string& d = in.deviceName;
    for (StripEntry e : RibbonComposer::trayContents(in.context, savedOrder)) {
        switch (e) {
        case StripEntry::control:
            rows.push_back(ribbonButton(in.controlOn ? "✓ Control is on" : "Control " + d, "ribbon.control",
                [f = a.toggleControl] { callIfSet(f); }));
            break;
        case StripEntry::clipboard:
            rows.push_back(ribbonButton(
                "Send Clipboard to " + d, "ribbon.clipboard", [f = a.sendClipboard] { callIfSet(f); }));
            break;
        case StripEntry::keys:
            rows.push_back(ribbonSubmenu(
                std::string("Keyboard: ") + captureLevelTitle(currentLevel(in)), keysSubmenu(in)));
            break;
        case StripEntry::displays:
            for (auto& row : displayRows(in, false))
                rows.push_back(std::move(row));
            break;
        case StripEntry::scaling: {
            auto scaling = scalingRows(in);
            for (auto& row : scaling)
                row.help.clear(); // the help texts belong to the bar's own scaling menu
            rows.push_back(ribbonSubmenu("Scaling", std::move(scaling)));
            break;
        }
        case StripEntry::zoomToFit:
            rows.push_back(ribbonButton(checked("Zoom to Fit", in.fitMode == PictureFitMode::fit),
                "ribbon.zoomToFit", [set = in.setFit] { callIfSet(set, PictureFitMode::fit); }));
            break;
        case StripEntry::curtain:
            rows.push_back(ribbonButton(
                in.curtainOn ? "✓ Curtain: " + d + "'s screens are hidden" : "Hide " + d + "'s Own Screens",
                "ribbon.curtain", [f = in.flipCurtain] { callIfSet(f); }));
            break;
        case StripEntry::lowLatency:
            rows.push_back(ribbonSubmenu("Stream Quality", qualityRows(in)));
            break;
        case StripEntry::tarnwell:
            rows.push_back(ribbonButton(
                "Tarnwell: Bring a Window Over…", "ribbon.tarnwell", [f = a.openTarnwell] { callIfSet(f); }));
            break;
        default:
            break; // kinds without a tray row
        }
    }
    if (auto lock = kovraLockRow(in)) {
        rows.push_back(ribbonDivider());
        rows.push_back(std::move(*lock));
    }
    rows.push_back(ribbonDivider());
    rows.push_back(
        ribbonButton("Customize Ribbon…", "ribbon.customize", [f = in.openCustomize] { callIfSet(f); }));
    rows.push_back(ribbonButton("Hide the Ribbon (Kovra button in a corner)", "ribbon.dock",
        [f = a.setPresentation] { callIfSet(f, RibbonPresentation::dock); }));
    return rows;
}

std::vector<RibbonMenuRow> dockMenu(const Inputs& in)
{
    const auto& a = in.actions;
    const std::string& d = in.deviceName;
    std::vector<RibbonMenuRow> rows;
    rows.push_back(ribbonButton(in.controlOn ? "✓ Control is on" : "Control " + d, std::nullopt,
        [f = a.toggleControl] { callIfSet(f); }));
    if (in.context.hasTarnwell)
        rows.push_back(ribbonButton(
            "Tarnwell: Bring a Window Over…", std::nullopt, [f = a.openTarnwell] { callIfSet(f); }));
    rows.push_back(
        ribbonButton("Send Clipboard to " + d, std::nullopt, [f = a.sendClipboard] { callIfSet(f); }));
    if (in.context.floorGoverned) {
        if (in.facts.holdsFloor)
            rows.push_back(ribbonButton(
                "Give Up Control of " + d, std::nullopt, [f = in.services.releaseFloor] { callIfSet(f); }));
        else
            rows.push_back(ribbonButton("Take Control of " + d, std::nullopt,
                [f = in.services.menuInject] { callIfSet(f, std::string(takeFloorMessage)); }));
    }
    if (auto lock = kovraLockRow(in))
        rows.push_back(std::move(*lock));
    rows.push_back(ribbonDivider());
    auto keys = keysSubmenu(in);
    for (auto& row : keys)
        row.usage.reset();
    rows.push_back(
        ribbonSubmenu(std::string("Keyboard: ") + captureLevelTitle(currentLevel(in)), std::move(keys)));
    auto scaling = scalingRows(in);
    for (auto& row : scaling) {
        row.usage.reset();
        row.help.clear();
    }
    rows.push_back(ribbonSubmenu("Scaling", std::move(scaling)));
    if (in.context.displayCount >= 2) {
        auto displays = displayRows(in, false);
        for (auto& row : displays)
            row.usage.reset();
        rows.push_back(ribbonSubmenu("Displays", std::move(displays)));
    }
    rows.push_back(ribbonButton("Full Screen", std::nullopt, [f = a.toggleFullscreen] { callIfSet(f); }));
    rows.push_back(ribbonDivider());
    rows.push_back(ribbonButton("Show the Ribbon", std::nullopt,
        [f = a.setPresentation] { callIfSet(f, RibbonPresentation::ribbon); }));
    return rows;
}

std::vector<RibbonMenuRow> entryMenu(StripEntry entry, const RibbonContext& context,
    const RibbonComposer::Order& savedOrder,
    const std::function<void(const RibbonComposer::Order&, const std::string&)>& apply,
    const std::vector<RibbonMenuRow>& barMenu)
{
    std::vector<RibbonMenuRow> rows;
    if (!RibbonComposer::editable(entry, context))
        return rows;
    const std::string id = StripEntries::id(entry);
    const bool column = context.vertical;
    rows.push_back(ribbonText(StripEntries::label(entry)));
    auto applying = [apply](RibbonComposer::Order order, std::string how) {
        return [apply, order = std::move(order), how = std::move(how)] { callIfSet(apply, order, how); };
    };
    if (auto back = RibbonComposer::stepped(context, savedOrder, id, -1)) {
        auto row
            = ribbonButton(column ? "Move Up" : "Move Left", std::nullopt, applying(*back, "reorder-menu"));
        row.symbol = column ? "arrow.up" : "arrow.left";
        rows.push_back(std::move(row));
    }
    if (auto forward = RibbonComposer::stepped(context, savedOrder, id, 1)) {
        auto row = ribbonButton(
            column ? "Move Down" : "Move Right", std::nullopt, applying(*forward, "reorder-menu"));
        row.symbol = column ? "arrow.down" : "arrow.right";
        rows.push_back(std::move(row));
    }
    if (auto removed = RibbonComposer::removing(context, savedOrder, id)) {
        auto row = ribbonButton("Remove from Bar", std::nullopt, applying(*removed, "remove-menu"));
        row.symbol = "minus.circle";
        rows.push_back(std::move(row));
    }
    const auto addable = RibbonComposer::addable(context, savedOrder);
    if (!addable.empty()) {
        std::vector<RibbonMenuRow> children;
        for (StripEntry other : addable) {
            // Placed when chosen; an item that can no longer be placed stores nothing.
            auto row = ribbonButton(StripEntries::label(other), std::nullopt,
                [apply, context, savedOrder, otherId = std::string(StripEntries::id(other)), id] {
                    if (auto order = RibbonComposer::adding(context, savedOrder, otherId, id))
                        callIfSet(apply, *order, std::string("add-menu"));
                });
            row.symbol = StripEntries::symbol(other);
            children.push_back(std::move(row));
        }
        auto sub = ribbonSubmenu(column ? "Add Button Below" : "Add Button After", std::move(children));
        sub.symbol = "plus.circle";
        rows.push_back(std::move(sub));
    }
    rows.push_back(ribbonText("Tip: ⌘-drag a button to move it"));
    rows.push_back(ribbonDivider());
    for (const auto& row : barMenu)
        rows.push_back(row);
    return rows;
}

} // namespace RibbonMenus

} // namespace kovra::viewer

namespace kovra::viewer::RibbonEdits {

std::optional<RibbonComposer::Order> dropped(const RibbonContext& context,
    const RibbonComposer::Order& savedOrder, StripEntry dragged,
    const std::vector<std::pair<std::string, RibbonComposer::Frame>>& frames, double dx, double dy)
{
    const std::string id = StripEntries::id(dragged);
    const auto own = std::find_if(frames.begin(), frames.end(), [&](const auto& f) { return f.first == id; });
    if (own == frames.end())
        return std::nullopt;
    std::vector<std::pair<StripEntry, RibbonComposer::Frame>> candidates;
    for (const auto& [otherId, frame] : frames) {
        const auto other = StripEntries::fromId(otherId);
        if (otherId != id && other)
            candidates.emplace_back(*other, frame);
    }
    const auto target = RibbonComposer::dropTarget(
        candidates, own->second.midX() + dx, own->second.midY() + dy, context.vertical);
    if (!target)
        return std::nullopt;
    RibbonComposer::Order rest = RibbonComposer::editBase(context, savedOrder);
    const RibbonComposer::Order base = rest;
    std::erase(rest, id);
    const auto at = std::find(rest.begin(), rest.end(), std::string(StripEntries::id(target->entry)));
    if (at == rest.end())
        return base;
    rest.insert(target->after ? at + 1 : at, id);
    return rest;
}

} // namespace kovra::viewer::RibbonEdits
