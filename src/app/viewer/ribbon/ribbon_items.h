// The ribbon's item vocabulary, the snapshot a bar is composed from, where item labels open, and
// one host app as the launcher lists it.
#pragma once

#include "app/viewer/ribbon/room_company.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace kovra::viewer {

enum class StripEntry {
    identity,
    company,
    transport,
    picture,
    notice,
    search,
    permission,
    tray,
    control,
    clipboard,
    keys,
    displays,
    scaling,
    zoomToFit,
    curtain,
    lowLatency,
    tarnwell,
    microphone,
    missionControl,
    appSwitcher,
    flexibleSpace,
    divider,
    fullscreen,
    formToggle,
};

namespace StripEntries {
/// Every item in declaration order.
const std::array<StripEntry, 24>& allCases();
/// The item's id (its saved form), its menu label and its symbol name.
const char* id(StripEntry entry);
const char* label(StripEntry entry);
const char* symbol(StripEntry entry);
std::optional<StripEntry> fromId(const std::string& id);
/// What the small bar may hold, what a saved full-bar order may place in the middle, what the
/// tray may offer (walk order matters).
const std::vector<StripEntry>& smallBarArrangeable();
const std::vector<StripEntry>& arrangeable();
const std::vector<StripEntry>& trayVocabulary();
} // namespace StripEntries

struct RevealPlacement {
    enum class Side { below, above };
    enum class Align { leading, center, trailing };
    Side side = Side::below;
    Align align = Align::center;
    bool beside = false; ///< labels open to the side of the item (a bar on a side edge)

    RevealPlacement() = default;
    RevealPlacement(Side s, Align a, bool b)
        : side(s)
        , align(a)
        , beside(b)
    {
    }
    /// From the bar's position in the window as fractions 0…1.
    static RevealPlacement fromUnit(double x, double y);
    bool operator==(const RevealPlacement&) const = default;
};

struct RibbonContext {
    bool compact = false; ///< the small bar
    bool micro = false; ///< device, search and the two window buttons only
    bool minimal = false; ///< the tighter full bar
    bool vertical = false; ///< a column on a side edge
    int displayCount = 1;
    bool floorGoverned = false; ///< the host reported who may drive
    bool holdsFloor = false;
    bool hasTransport = false;
    bool hasNotice = false;
    bool hostIsWindows = false;
    bool appSwitcherOpen = false;
    bool hasTarnwell = false;
    RevealPlacement revealPlacement;
    std::vector<RoomOccupant> occupants;
    std::optional<std::string> negotiatedCodec;
    bool operator==(const RibbonContext&) const = default;
};

struct HostInstalledApp {
    std::string name; ///< also the id
    std::string bundle; ///< empty when the host named none
    long long freq = 0;
    bool running = false;
    bool operator==(const HostInstalledApp&) const = default;
};

} // namespace kovra::viewer
