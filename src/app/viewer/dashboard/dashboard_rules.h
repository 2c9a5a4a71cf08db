// The dashboard's decisions, apart from the views that show them: the names and presence a tile
// shows, the pair offered to open together, the titles of combined tiles and the device menu.
#pragma once

#include "app/viewer/connect/peer_path_probe.h"
#include "app/viewer/connect/tile_layout_store.h"
#include "app/viewer/connect/viewer_device.h"
#include "app/viewer/dashboard/combined_tiles.h"

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kovra::DashboardRules {

/// A device counts as a Windows PC when its platform, lower-cased, is "windows".
bool isPC(const ViewerDevice& device);
/// The nickname when there is one, else the device's label, name or id.
std::string shownName(const ViewerDevice& device, const std::optional<std::string>& alias);

/// Where a device can be found: the wired path's name (Macs, when the Mac's own engine is offered),
/// "On this network", else the last-seen text.
std::string presenceText(const ViewerDevice& device, bool offerAppleEngine,
    const std::optional<PeerPathChoice>& path, bool onLAN, double now);

/// The devices in slot order (first device of an id wins; combined and unknown ids skipped).
std::vector<ViewerDevice> arrangedDevices(const std::vector<ViewerDevice>& devices, const SlotList& slotList);
/// The pair offered to open together: a Mac and a PC when both are arranged, else the first two.
std::optional<std::pair<ViewerDevice, ViewerDevice>> togetherPair(const std::vector<ViewerDevice>& arranged);

/// The members of a combined tile present in the roster, in member order.
std::vector<ViewerDevice> comboMembers(const CombinedTile& tile, const std::vector<ViewerDevice>& devices);
using NameOf = std::function<std::string(const ViewerDevice&)>;
/// The name, else the members' names joined by " + ", else "Combined".
std::string comboTitle(
    const CombinedTile& tile, const std::vector<ViewerDevice>& devices, const NameOf& nameOf);
/// "Opens 2, a window each" or "2 here, 1 not reachable".
std::string comboSubtitle(const CombinedTile& tile, const std::vector<ViewerDevice>& devices);

/// The title of one "Move to slot" entry.
std::string slotLabel(
    int index, const SlotList& slotList, const std::vector<ViewerDevice>& devices, const NameOf& nameOf);

/// "XS", "S", "M", "L".
std::string sizeLetter(TileSize size);
/// "Mini", "Small", …
std::string sizeTitle(TileSize size);

// ---- the device menu ----------------------------------------------------------------------------

enum class MenuAction {
    none,
    controlWithKovra,
    toggleAutoStart,
    toggleKeepConnected,
    toggleFullScreen,
    hostProfile,
    combineWithDevice, // target: device id
    combineIntoTile, // target: combined-tile id
    openAppleScreenSharing,
    toggleArrange,
    moveToSlot, // slot
    setSize, // size
    togglePin,
    revive,
    rename,
    refreshName,
    remove,
};

struct MenuEntry {
    enum class Kind { item, divider, submenu };
    Kind kind = Kind::item;
    std::string title;
    MenuAction action = MenuAction::none;
    bool enabled = true;
    bool destructive = false;
    std::string target;
    int slot = -1;
    TileSize size = TileSize::small;
    std::vector<MenuEntry> children;
};

/// What the device menu reads when it opens.
struct DeviceMenuState {
    bool editingLayout = false;
    SlotList slotLayout;
    std::vector<ViewerDevice> devices;
    std::vector<CombinedTile> combos;
    bool autoStarts = false;
    bool keepsConnected = false;
    bool opensFullScreen = false;
    bool fullScreenForAll = false;
    bool pinned = false;
    bool appleHostKnown = false;
    NameOf nameOf;
};

std::vector<MenuEntry> deviceMenu(const ViewerDevice& device, int slot, TileSize size,
    const std::optional<std::string>& alias, const DeviceMenuState& state);

/// The menu of a combined tile.
struct ComboMenuState {
    bool editingLayout = false;
    std::vector<ViewerDevice> devices;
    TileSize size = TileSize::medium;
    bool pinned = false;
    NameOf nameOf;
};
enum class ComboAction {
    none,
    openAll,
    rename,
    combineWith,
    newWithout,
    setSize,
    togglePin,
    toggleArrange,
    remove
};
struct ComboEntry {
    MenuEntry::Kind kind = MenuEntry::Kind::item;
    std::string title;
    ComboAction action = ComboAction::none;
    bool destructive = false;
    std::string target;
    TileSize size = TileSize::medium;
    std::vector<ComboEntry> children;
};
std::vector<ComboEntry> comboMenu(const CombinedTile& tile, const ComboMenuState& state);

} // namespace kovra::DashboardRules
