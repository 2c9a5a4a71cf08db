// The ribbon's placement rules, pure: which items a bar shows and in what order, which items the
// person may move, remove or add and what that makes of the saved order, where a drag lands, what
// the tray offers, and the launcher's order of host apps and commands. A saved order is a list of
// item ids; an answer of nothing means "leave the stored order as it is".
#pragma once

#include "app/viewer/ribbon/ribbon_items.h"
#include "app/viewer/ribbon/usage_log.h"

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace kovra::viewer {

namespace RibbonComposer {

using Order = std::vector<std::string>;

struct Frame {
    double x = 0, y = 0, width = 0, height = 0;
    double midX() const { return x + width / 2; }
    double midY() const { return y + height / 2; }
};
struct DropTarget {
    StripEntry entry;
    bool after = false;
    bool operator==(const DropTarget&) const = default;
};
struct LauncherRowKey {
    std::string id, label, detail;
};

const std::vector<StripEntry>& defaultMiddle();
bool isLockedTail(StripEntry entry);

bool isAvailable(StripEntry entry, const RibbonContext& context);
bool editable(StripEntry entry, const RibbonContext& context);
/// The composed bar; `savedOrder` is the order of the form being drawn (small when compact).
std::vector<StripEntry> entries(const RibbonContext& context, const Order& savedOrder);
std::vector<StripEntry> middle(const RibbonContext& context, const Order& savedOrder);
std::optional<std::vector<StripEntry>> smallBar(const RibbonContext& context, const Order& savedOrder);
Order smallBarDefaultIDs(const RibbonContext& context);
std::vector<StripEntry> editableOnBar(const RibbonContext& context, const Order& savedOrder);
Order editBase(const RibbonContext& context, const Order& savedOrder);
std::optional<Order> stepped(
    const RibbonContext& context, const Order& savedOrder, const std::string& id, int by);
std::optional<Order> removing(const RibbonContext& context, const Order& savedOrder, const std::string& id);
std::optional<Order> adding(const RibbonContext& context, const Order& savedOrder, const std::string& id,
    const std::optional<std::string>& after);
std::vector<StripEntry> addable(const RibbonContext& context, const Order& savedOrder);
std::vector<StripEntry> trayContents(const RibbonContext& context, const Order& savedOrder);
std::optional<DropTarget> dropTarget(
    const std::vector<std::pair<StripEntry, Frame>>& frames, double px, double py, bool vertical);
std::string searchHelpLine(const std::string& deviceName, bool hostIsWindows);
std::vector<HostInstalledApp> launcherApps(const std::vector<std::string>& installedNames,
    const std::vector<HostInstalledApp>& ranked,
    const std::vector<std::pair<std::string, std::string>>& running);
std::vector<std::string> launcherOrder(const std::string& query, const std::vector<LauncherRowKey>& rows,
    const std::set<std::string>& favorites, const UsageLog& usage, double now,
    const std::set<std::string>& running);

} // namespace RibbonComposer

} // namespace kovra::viewer
