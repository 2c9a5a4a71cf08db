#include "app/viewer/ribbon/ribbon_composer.h"

#include "app/viewer/ribbon/matcher.h"

#include <QString>

#include <algorithm>
#include <cmath>

namespace kovra::viewer::RibbonComposer {

namespace {

using E = StripEntry;

bool holdsEntry(const std::vector<StripEntry>& list, StripEntry e)
{
    return std::find(list.begin(), list.end(), e) != list.end();
}

void insertBeforeTray(std::vector<StripEntry>& list, StripEntry e)
{
    const auto tray = std::find(list.begin(), list.end(), E::tray);
    if (tray != list.end())
        list.insert(tray, e);
}

std::vector<StripEntry> ribbonTail(const RibbonContext& c)
{
    std::vector<StripEntry> tail;
    if (!c.vertical && !c.micro)
        tail.push_back(E::flexibleSpace);
    if (!c.compact && !c.minimal)
        tail.push_back(E::divider);
    tail.push_back(E::fullscreen);
    tail.push_back(E::formToggle);
    return tail;
}

Order idsOf(const std::vector<StripEntry>& list)
{
    Order out;
    for (StripEntry e : list)
        out.push_back(StripEntries::id(e));
    return out;
}

Order withoutId(Order list, const std::string& id)
{
    std::erase(list, id);
    return list;
}

bool showsOnBar(const RibbonContext& c, const Order& order, StripEntry e)
{
    return holdsEntry(editableOnBar(c, order), e);
}

} // namespace

const std::vector<StripEntry>& defaultMiddle()
{
    static const std::vector<StripEntry> list { E::search, E::permission, E::tarnwell, E::keys, E::tray };
    return list;
}

bool isLockedTail(StripEntry e)
{
    return e == E::flexibleSpace || e == E::divider || e == E::fullscreen || e == E::formToggle;
}

bool isAvailable(StripEntry e, const RibbonContext& c)
{
    switch (e) {
    case E::company:
        return !c.occupants.empty();
    case E::permission:
        return c.floorGoverned;
    case E::displays:
        return c.displayCount >= 2;
    case E::curtain:
    case E::lowLatency:
        return c.floorGoverned && c.holdsFloor;
    case E::tarnwell:
        return c.hasTarnwell;
    case E::missionControl:
        // No host of ours has a window overview to open on request (its window manager offers
        // none to a client): the entry stays for stored orders but is never offered.
        return false;
    case E::appSwitcher:
        return !c.hostIsWindows && c.hasTarnwell;
    default:
        return true;
    }
}

bool editable(StripEntry e, const RibbonContext& c)
{
    if (c.micro)
        return false;
    const int row = static_cast<int>(e);
    const bool commands = row >= static_cast<int>(E::control) && row <= static_cast<int>(E::appSwitcher);
    if (c.compact)
        return e == E::identity || e == E::search || e == E::permission || commands || e == E::fullscreen
            || e == E::formToggle;
    return e == E::search || e == E::permission || commands;
}

std::vector<StripEntry> middle(const RibbonContext& c, const Order& savedOrder)
{
    std::vector<StripEntry> list;
    if (savedOrder.empty()) {
        list = defaultMiddle();
    } else {
        for (const auto& id : savedOrder) {
            const auto e = StripEntries::fromId(id);
            if (e && holdsEntry(StripEntries::arrangeable(), *e) && !holdsEntry(list, *e))
                list.push_back(*e);
        }
        if (!holdsEntry(list, E::tray))
            list.push_back(E::tray);
    }
    std::erase_if(list, [&](StripEntry e) { return !isAvailable(e, c) || isLockedTail(e); });
    if (list.empty())
        return list;
    if (c.displayCount > 1 && !holdsEntry(list, E::displays))
        insertBeforeTray(list, E::displays);
    if (!holdsEntry(list, E::keys))
        insertBeforeTray(list, E::keys);
    if (c.hasTarnwell && !holdsEntry(list, E::tarnwell))
        insertBeforeTray(list, E::tarnwell);
    return list;
}

std::optional<std::vector<StripEntry>> smallBar(const RibbonContext& c, const Order& savedOrder)
{
    if (savedOrder.empty())
        return std::nullopt;
    std::vector<StripEntry> seen, kept;
    for (const auto& id : savedOrder) {
        const auto e = StripEntries::fromId(id);
        if (!e || !holdsEntry(StripEntries::smallBarArrangeable(), *e) || holdsEntry(seen, *e))
            continue;
        seen.push_back(*e);
        if (isAvailable(*e, c))
            kept.push_back(*e);
    }
    std::vector<StripEntry> out;
    if (!c.occupants.empty())
        out.push_back(E::company);
    out.insert(out.end(), kept.begin(), kept.end());
    return out;
}

std::vector<StripEntry> entries(const RibbonContext& c, const Order& savedOrder)
{
    if (c.micro)
        return { E::identity, E::search, E::fullscreen, E::formToggle };
    std::vector<StripEntry> out;
    if (c.compact) {
        if (auto saved = smallBar(c, savedOrder))
            return *saved;
        out.push_back(E::identity);
        if (!c.occupants.empty())
            out.push_back(E::company);
        out.push_back(E::keys);
        out.push_back(E::search);
        if (!c.hostIsWindows) {
            if (c.hasTarnwell)
                out.push_back(E::appSwitcher);
        }
    } else {
        out.push_back(E::identity);
        if (!c.occupants.empty())
            out.push_back(E::company);
        if (c.hasTransport && !c.minimal) {
            out.push_back(E::transport);
            out.push_back(E::picture);
        }
        if (c.hasNotice)
            out.push_back(E::notice);
        if (!c.minimal)
            out.push_back(E::divider);
        const auto mid = middle(c, savedOrder);
        out.insert(out.end(), mid.begin(), mid.end());
    }
    const auto tail = ribbonTail(c);
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

std::vector<StripEntry> editableOnBar(const RibbonContext& c, const Order& savedOrder)
{
    std::vector<StripEntry> out;
    for (StripEntry e : entries(c, savedOrder))
        if (editable(e, c))
            out.push_back(e);
    return out;
}

Order smallBarDefaultIDs(const RibbonContext& context)
{
    RibbonContext c = context;
    c.compact = true;
    c.micro = false;
    Order out;
    for (StripEntry e : entries(c, {}))
        if (editable(e, c))
            out.push_back(StripEntries::id(e));
    return out;
}

Order editBase(const RibbonContext& c, const Order& savedOrder)
{
    if (!savedOrder.empty())
        return savedOrder;
    if (c.compact)
        return smallBarDefaultIDs(c);
    Order out;
    for (StripEntry e : middle(c, {}))
        if (editable(e, c))
            out.push_back(StripEntries::id(e));
    return out;
}

std::optional<Order> stepped(const RibbonContext& c, const Order& savedOrder, const std::string& id, int by)
{
    const Order visible = idsOf(editableOnBar(c, savedOrder));
    const auto at = std::find(visible.begin(), visible.end(), id);
    if (at == visible.end())
        return std::nullopt;
    const long target = (at - visible.begin()) + by;
    if (target < 0 || target >= static_cast<long>(visible.size()))
        return std::nullopt;
    Order result = editBase(c, savedOrder);
    const std::string& neighbour = visible[static_cast<std::size_t>(target)];
    if (neighbour != id) {
        Order rest = withoutId(result, id);
        const auto n = std::find(rest.begin(), rest.end(), neighbour);
        if (n != rest.end()) {
            rest.insert(by > 0 ? n + 1 : n, id);
            result = std::move(rest);
        }
    }
    if (idsOf(editableOnBar(c, result)) == visible)
        return std::nullopt;
    return result;
}

std::optional<Order> removing(const RibbonContext& c, const Order& savedOrder, const std::string& id)
{
    const auto e = StripEntries::fromId(id);
    if (!e || c.micro || !editable(*e, c))
        return std::nullopt;
    Order rest = withoutId(editBase(c, savedOrder), id);
    if (rest.empty())
        return std::nullopt;
    const auto shown = editableOnBar(c, rest);
    if (holdsEntry(shown, *e) || shown.empty())
        return std::nullopt;
    return rest;
}

std::optional<Order> adding(const RibbonContext& c, const Order& savedOrder, const std::string& id,
    const std::optional<std::string>& after)
{
    const auto e = StripEntries::fromId(id);
    if (!e || c.micro || !editable(*e, c) || !isAvailable(*e, c))
        return std::nullopt;
    Order rest = withoutId(editBase(c, savedOrder), id);
    const auto anchor = after ? std::find(rest.begin(), rest.end(), *after) : rest.end();
    if (anchor != rest.end())
        rest.insert(anchor + 1, id);
    else
        rest.push_back(id);
    if (!showsOnBar(c, rest, *e))
        return std::nullopt;
    return rest;
}

std::vector<StripEntry> addable(const RibbonContext& c, const Order& savedOrder)
{
    if (c.micro)
        return {};
    const auto& walk = c.compact ? StripEntries::smallBarArrangeable() : StripEntries::arrangeable();
    const auto onBar = editableOnBar(c, savedOrder);
    const Order base = editBase(c, savedOrder);
    std::vector<StripEntry> out;
    for (StripEntry e : walk) {
        if (holdsEntry(onBar, e) || !editable(e, c) || !isAvailable(e, c))
            continue;
        Order trial = withoutId(base, StripEntries::id(e));
        trial.push_back(StripEntries::id(e));
        if (showsOnBar(c, trial, e))
            out.push_back(e);
    }
    return out;
}

std::vector<StripEntry> trayContents(const RibbonContext& c, const Order& savedOrder)
{
    const auto mid = middle(c, savedOrder);
    std::vector<StripEntry> out;
    for (StripEntry e : StripEntries::trayVocabulary())
        if (!holdsEntry(mid, e) && isAvailable(e, c))
            out.push_back(e);
    return out;
}

std::optional<DropTarget> dropTarget(
    const std::vector<std::pair<StripEntry, Frame>>& frames, double px, double py, bool vertical)
{
    if (frames.empty())
        return std::nullopt;
    const double axisPoint = vertical ? py : px;
    std::size_t best = 0;
    double bestDistance = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const Frame& f = frames[i].second;
        const double d = std::abs((vertical ? f.midY() : f.midX()) - axisPoint);
        if (i == 0 || d < bestDistance) {
            best = i;
            bestDistance = d;
        }
    }
    const Frame& f = frames[best].second;
    const double span = 2 * std::max(f.width, f.height);
    if (std::abs(f.midX() - px) > span || std::abs(f.midY() - py) > span)
        return std::nullopt;
    return DropTarget { frames[best].first, axisPoint > (vertical ? f.midY() : f.midX()) };
}

std::string searchHelpLine(const std::string& deviceName, bool hostIsWindows)
{
    return "Search " + deviceName + (hostIsWindows ? ": apps on that PC" : ": apps on that computer")
        + ", ready to open, and every command in this bar";
}

std::vector<HostInstalledApp> launcherApps(const std::vector<std::string>& installedNames,
    const std::vector<HostInstalledApp>& ranked,
    const std::vector<std::pair<std::string, std::string>>& running)
{
    auto lower = [](const std::string& s) { return QString::fromStdString(s).toLower().toStdString(); };
    std::set<std::string> runningNames;
    for (const auto& r : running)
        runningNames.insert(lower(r.first));
    std::vector<HostInstalledApp> out;
    if (installedNames.empty()) {
        for (const auto& r : running)
            out.push_back({ r.first, r.second, 0, true });
        return out;
    }
    std::map<std::string, const HostInstalledApp*> index;
    for (const auto& app : ranked)
        index.emplace(lower(app.name), &app);
    std::set<std::string> seen;
    for (const auto& name : installedNames) {
        const std::string key = lower(name);
        if (!seen.insert(key).second)
            continue;
        const auto hit = index.find(key);
        HostInstalledApp app { name, "", 0, runningNames.contains(key) };
        if (hit != index.end()) {
            app.bundle = hit->second->bundle;
            app.freq = hit->second->freq;
        }
        out.push_back(std::move(app));
    }
    return out;
}

std::vector<std::string> launcherOrder(const std::string& query, const std::vector<LauncherRowKey>& rows,
    const std::set<std::string>& favorites, const UsageLog& usage, double now,
    const std::set<std::string>& running)
{
    struct Ranked {
        int fav;
        long long score;
        int run;
        std::size_t offset;
        std::string id;
    };
    std::vector<Ranked> ranked;
    std::set<std::string> seen;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        if (!seen.insert(row.id).second)
            continue;
        long long match = 0;
        if (auto m = Matcher::score(query, row.label)) {
            match = m->score;
        } else if (!query.empty()) {
            const auto d = Matcher::score(query, row.detail);
            if (!d)
                continue;
            match = std::clamp(5000 + (d->score - 6000) / 4, 5000, 5999);
        } else {
            continue;
        }
        const long long score = match + usage.affinity(query, row.id, now) + usage.frecency(row.id, now);
        ranked.push_back(
            { favorites.contains(row.id) ? 0 : 1, score, running.contains(row.id) ? 0 : 1, i, row.id });
    }
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.fav != b.fav)
            return a.fav < b.fav;
        if (a.score != b.score)
            return a.score > b.score;
        if (a.run != b.run)
            return a.run < b.run;
        return a.offset < b.offset;
    });
    std::vector<std::string> out;
    for (auto& r : ranked)
        out.push_back(std::move(r.id));
    return out;
}

} // namespace kovra::viewer::RibbonComposer
