#include "app/viewer/dashboard/dashboard_rules.h"

#include <algorithm>
#include <map>

namespace kovra::DashboardRules {
namespace {

std::string platformLowered(std::string s)
{
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

std::optional<ViewerDevice> rosterDeviceWithId(
    const std::vector<ViewerDevice>& devices, const std::string& id)
{
    auto it = std::find_if(devices.begin(), devices.end(), [&](const auto& d) { return d.deviceId == id; });
    if (it == devices.end())
        return std::nullopt;
    return *it;
}

MenuEntry deviceMenuItem(std::string title, MenuAction action)
{
    MenuEntry e;
    e.title = std::move(title);
    e.action = action;
    return e;
}

MenuEntry deviceMenuDivider()
{
    MenuEntry e;
    e.kind = MenuEntry::Kind::divider;
    return e;
}

MenuEntry deviceSubmenu(std::string title, std::vector<MenuEntry> children)
{
    MenuEntry e;
    e.kind = MenuEntry::Kind::submenu;
    e.title = std::move(title);
    e.children = std::move(children);
    return e;
}

std::string checkMarked(bool on, const std::string& title)
{
    return on ? "✓ " + title : title;
}

std::string joinedMemberNames(const std::vector<ViewerDevice>& members, const NameOf& nameOf)
{
    std::string out;
    for (const auto& m : members)
        out += (out.empty() ? "" : " + ") + nameOf(m);
    return out;
}

} // namespace

bool isPC(const ViewerDevice& device)
{
    return platformLowered(device.platform) == "windows";
}

std::string shownName(const ViewerDevice& device, const std::optional<std::string>& alias)
{
    return alias ? *alias : DeviceNaming::display(device);
}

std::string presenceText(const ViewerDevice& device, bool offerAppleEngine,
    const std::optional<PeerPathChoice>& path, bool onLAN, double now)
{
    if (offerAppleEngine && !isPC(device) && path && path->medium == PathMedium::wired)
        return path->pathName;
    if (onLAN)
        return "On this network";
    return device.lastSeenLabel(now);
}

std::vector<ViewerDevice> arrangedDevices(const std::vector<ViewerDevice>& devices, const SlotList& slotList)
{
    std::map<std::string, const ViewerDevice*> byId;
    for (const auto& d : devices)
        byId.emplace(d.deviceId, &d);
    std::vector<ViewerDevice> out;
    for (const auto& s : slotList)
        if (s)
            if (auto it = byId.find(*s); it != byId.end())
                out.push_back(*it->second);
    return out;
}

std::optional<std::pair<ViewerDevice, ViewerDevice>> togetherPair(const std::vector<ViewerDevice>& arranged)
{
    if (arranged.size() < 2)
        return std::nullopt;
    auto mac = std::find_if(arranged.begin(), arranged.end(), [](const auto& d) { return !isPC(d); });
    auto pc = std::find_if(arranged.begin(), arranged.end(), [](const auto& d) { return isPC(d); });
    if (mac != arranged.end() && pc != arranged.end())
        return std::pair { *mac, *pc };
    return std::pair { arranged[0], arranged[1] };
}

std::vector<ViewerDevice> comboMembers(const CombinedTile& tile, const std::vector<ViewerDevice>& devices)
{
    std::vector<ViewerDevice> out;
    for (const auto& id : tile.memberIds)
        if (auto d = rosterDeviceWithId(devices, id))
            out.push_back(*d);
    return out;
}

std::string comboTitle(
    const CombinedTile& tile, const std::vector<ViewerDevice>& devices, const NameOf& nameOf)
{
    if (tile.name && !tile.name->empty())
        return *tile.name;
    const std::string joined = joinedMemberNames(comboMembers(tile, devices), nameOf);
    return joined.empty() ? "Combined" : joined;
}

std::string comboSubtitle(const CombinedTile& tile, const std::vector<ViewerDevice>& devices)
{
    const auto present = comboMembers(tile, devices).size();
    const auto missing = tile.memberIds.size() - present;
    if (missing == 0)
        return "Opens " + std::to_string(present) + ", a window each";
    return std::to_string(present) + " here, " + std::to_string(missing) + " not reachable";
}

std::string slotLabel(
    int index, const SlotList& slotList, const std::vector<ViewerDevice>& devices, const NameOf& nameOf)
{
    if (index >= 0 && static_cast<std::size_t>(index) < slotList.size()
        && slotList[static_cast<std::size_t>(index)])
        if (auto d = rosterDeviceWithId(devices, *slotList[static_cast<std::size_t>(index)]))
            return "Swap with " + nameOf(*d);
    for (int i = std::min<int>(index, static_cast<int>(slotList.size())) - 1; i >= 0; --i)
        if (const auto& s = slotList[static_cast<std::size_t>(i)])
            if (auto d = rosterDeviceWithId(devices, *s))
                return "Empty slot after " + nameOf(*d);
    return "Empty slot at the start";
}

std::string sizeLetter(TileSize size)
{
    switch (size) {
    case TileSize::mini:
        return "XS";
    case TileSize::small:
        return "S";
    case TileSize::medium:
        return "M";
    case TileSize::large:
        return "L";
    }
    return "S";
}

std::string sizeTitle(TileSize size)
{
    std::string name = tileSizeName(size);
    name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(name[0])));
    return name;
}

std::vector<MenuEntry> deviceMenu(const ViewerDevice& device, int slot, TileSize size,
    const std::optional<std::string>& alias, const DeviceMenuState& state)
{
    const std::string& id = device.deviceId;
    std::vector<MenuEntry> menu;
    menu.push_back(deviceMenuItem("Control with Kovra", MenuAction::controlWithKovra));
    menu.push_back(
        deviceMenuItem(state.autoStarts ? "✓ Opens automatically" : "Open automatically when Kovra starts",
            MenuAction::toggleAutoStart));
    menu.push_back(deviceMenuItem(state.keepsConnected ? "✓ Keeps Connected While You're at This Computer"
                                                       : "Keep Connected While I'm at This Computer",
        MenuAction::toggleKeepConnected));
    if (state.fullScreenForAll) {
        auto e = deviceMenuItem("✓ Always Open in Full Screen (on for all devices)", MenuAction::none);
        e.enabled = false;
        menu.push_back(e);
    } else {
        menu.push_back(deviceMenuItem(
            checkMarked(state.opensFullScreen, "Always Open in Full Screen"), MenuAction::toggleFullScreen));
    }
    // Every listed device hosts: each has its own look settings, whatever its platform.
    menu.push_back(deviceMenuItem("Host", MenuAction::hostProfile));
    if (state.devices.size() >= 2) {
        std::vector<MenuEntry> combine;
        for (const auto& other : state.devices) {
            if (other.deviceId == id)
                continue;
            auto e = deviceMenuItem(state.nameOf(other), MenuAction::combineWithDevice);
            e.target = other.deviceId;
            combine.push_back(e);
        }
        std::vector<MenuEntry> tiles;
        for (const auto& combo : state.combos) {
            if (std::find(combo.memberIds.begin(), combo.memberIds.end(), id) != combo.memberIds.end())
                continue;
            auto e
                = deviceMenuItem(comboTitle(combo, state.devices, state.nameOf), MenuAction::combineIntoTile);
            e.target = combo.id;
            tiles.push_back(e);
        }
        if (!tiles.empty()) {
            combine.push_back(deviceMenuDivider());
            combine.insert(combine.end(), tiles.begin(), tiles.end());
        }
        menu.push_back(deviceSubmenu("Combine with…", std::move(combine)));
    }
    if (state.appleHostKnown)
        menu.push_back(deviceMenuItem("Open in VNC Viewer…", MenuAction::openAppleScreenSharing));
    menu.push_back(deviceMenuDivider());
    menu.push_back(deviceMenuItem(
        state.editingLayout ? "Done arranging" : "Arrange devices…", MenuAction::toggleArrange));
    std::vector<MenuEntry> slotList;
    for (int i = 0; i < static_cast<int>(state.slotLayout.size()); ++i) {
        if (i == slot)
            continue;
        auto e = deviceMenuItem(
            slotLabel(i, state.slotLayout, state.devices, state.nameOf), MenuAction::moveToSlot);
        e.slot = i;
        slotList.push_back(e);
    }
    menu.push_back(deviceSubmenu("Move to slot", std::move(slotList)));
    std::vector<MenuEntry> sizes;
    for (TileSize s : kAllTileSizes) {
        auto e = deviceMenuItem(checkMarked(s == size, sizeTitle(s)), MenuAction::setSize);
        e.size = s;
        sizes.push_back(e);
    }
    menu.push_back(deviceSubmenu("Size", std::move(sizes)));
    menu.push_back(deviceMenuItem(state.pinned ? "Unpin" : "Pin to the front", MenuAction::togglePin));
    menu.push_back(deviceMenuDivider());
    menu.push_back(deviceMenuItem("Revive (remote restart)…", MenuAction::revive));
    menu.push_back(deviceMenuDivider());
    menu.push_back(deviceMenuItem("Rename…", MenuAction::rename));
    if (alias)
        menu.push_back(deviceMenuItem("Refresh device name", MenuAction::refreshName));
    menu.push_back(deviceMenuDivider());
    auto remove = deviceMenuItem("Remove", MenuAction::remove);
    remove.destructive = true;
    menu.push_back(remove);
    return menu;
}

std::vector<ComboEntry> comboMenu(const CombinedTile& tile, const ComboMenuState& state)
{
    auto item = [](std::string title, ComboAction action) {
        ComboEntry e;
        e.title = std::move(title);
        e.action = action;
        return e;
    };
    auto divider = [] {
        ComboEntry e;
        e.kind = MenuEntry::Kind::divider;
        return e;
    };
    auto submenu = [](std::string title, std::vector<ComboEntry> children) {
        ComboEntry e;
        e.kind = MenuEntry::Kind::submenu;
        e.title = std::move(title);
        e.children = std::move(children);
        return e;
    };
    std::vector<ComboEntry> menu;
    const auto members = comboMembers(tile, state.devices);
    if (!members.empty()) {
        menu.push_back(item("Open " + std::to_string(members.size()) + " devices", ComboAction::openAll));
        menu.push_back(divider());
    }
    menu.push_back(item("Rename…", ComboAction::rename));
    std::vector<ComboEntry> others;
    for (const auto& d : state.devices) {
        if (std::find(tile.memberIds.begin(), tile.memberIds.end(), d.deviceId) != tile.memberIds.end())
            continue;
        auto e = item(state.nameOf(d), ComboAction::combineWith);
        e.target = d.deviceId;
        others.push_back(e);
    }
    if (!others.empty())
        menu.push_back(submenu("Combine with…", std::move(others)));
    if (tile.memberIds.size() >= 3) {
        std::vector<ComboEntry> without;
        for (const auto& m : members) {
            auto e = item(state.nameOf(m), ComboAction::newWithout);
            e.target = m.deviceId;
            without.push_back(e);
        }
        menu.push_back(submenu("New tile without…", std::move(without)));
    }
    menu.push_back(divider());
    std::vector<ComboEntry> sizes;
    for (TileSize s : kCombinedTileSizes) {
        auto e = item(checkMarked(s == state.size, sizeTitle(s)), ComboAction::setSize);
        e.size = s;
        sizes.push_back(e);
    }
    menu.push_back(submenu("Size", std::move(sizes)));
    menu.push_back(item(state.pinned ? "Unpin" : "Pin to the front", ComboAction::togglePin));
    menu.push_back(divider());
    menu.push_back(
        item(state.editingLayout ? "Done arranging" : "Arrange tiles…", ComboAction::toggleArrange));
    menu.push_back(divider());
    auto remove = item("Remove this tile", ComboAction::remove);
    remove.destructive = true;
    menu.push_back(remove);
    return menu;
}

} // namespace kovra::DashboardRules
