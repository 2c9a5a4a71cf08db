// The host's stand-in screen: when a machine with nothing to show (no monitor, a closed lid) or a
// person asking for a private session needs one, it is made through the virtual-display bridge,
// kept while the rules allow it and removed when a real screen comes back. A desktop machine
// gets the permanent screen (3840x2160 at 2x, a 7680-pixel ceiling), resized in place and never
// replaced. The machine's facts (online displays, lid, battery, its own size) come through
// `Machine`, so tests script them. Main thread.
#pragma once

#include "engine/displays/viewer_display.h"
#include "platform/defaults.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kovra {

namespace platform {
class Power;
}

/// One display the machine has online, as the stand-in rules read it.
struct OnlineDisplay {
    std::uint32_t id = 0;
    bool builtIn = false; ///< the machine's own panel (dark when its lid is closed)
    bool systemStandIn = false; ///< a placeholder the system shows when nothing is attached
    bool kovraMade = false; ///< one of this app's virtual displays
    bool teleport = false; ///< a window teleport's display (vendor 0x1AE5): never a real screen
};

/// Whether `display` gives the capture something to show: a real id, not a placeholder, not the
/// built-in panel of a closed lid and not the stand-in screen itself.
bool showableDisplay(const OnlineDisplay& display, bool lidClosed, std::uint32_t substitute = 0);

class HeadlessDisplay {
public:
    using Log = std::function<void(const std::string&)>;
    struct Machine {
        /// Online displays; none when the list cannot be read.
        std::function<std::optional<std::vector<OnlineDisplay>>()> onlineDisplays;
        std::function<bool()> clamshellClosed;
        /// The machine is a laptop whatever `readings` say (a battery, its chassis): a laptop
        /// never gets the permanent screen.
        std::function<bool()> isLaptop;
        /// (has a lid, a battery is installed).
        std::function<std::pair<bool, bool>()> readings;
        /// The machine's own desktop size in points (default: ViewerDisplay::hostOwnPoints).
        std::function<ViewerDisplay::Points()> ownPoints;
    };
    /// This machine: the X displays plus the bridge's display, UPower's lid and battery (the
    /// kernel's files when UPower does not answer), and the battery and chassis under `sysRoot`.
    static Machine standardMachine(
        std::shared_ptr<platform::Power> power, const std::filesystem::path& sysRoot = "/sys");

    static constexpr std::uint32_t kPermanentCeiling = 7680;
    static constexpr const char* permanentSizeKey = "hostmode.permanentScreen.size";

    HeadlessDisplay(Machine machine, platform::Defaults defaults, Log log);

    /// The live stand-in's id (0: none) and whether it is the permanent one.
    std::uint32_t active = 0;
    bool permanent = false;
    /// Set while the stand-in is made or resized; screen-change handlers stand back.
    bool isResizing = false;
    bool isolatedNow = false;
    /// (isolated, allowed) for the permanent screen, consulted when screens change.
    std::function<std::pair<bool, bool>()> permanentPolicy;
    /// Replaces the bridge's last note when set.
    std::optional<std::string> noteOverride;
    /// Why the last reshape did not resize in place.
    std::optional<std::string> lastResizeRefusal;

    /// The live stand-in's id; 0 when not forced and a real display is online; otherwise makes
    /// one (100 ppi) of the given size or, missing either side, of the machine's own size.
    std::uint32_t ensure(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
        std::uint32_t refreshHz, bool force, bool hiDPI);
    /// The permanent screen of a desktop machine with nothing to show (see permanentWhyNot);
    /// a live permanent screen that the rules no longer allow is torn down (answer 0).
    std::uint32_t ensurePermanent(bool isolated, bool allowed, std::uint32_t refreshHz);
    struct Reshape {
        std::uint32_t id = 0;
        bool reused = false;
        bool operator==(const Reshape&) const = default;
    };
    /// The screen a viewer's fit asks for: the permanent one resized in place (up to the
    /// ceiling), else the stand-in resized or made anew.
    Reshape resizeOrCreate(std::uint32_t width, std::uint32_t height, std::uint32_t refreshHz, bool hiDPI);
    /// Puts the permanent screen back to its saved home size.
    ViewerDisplay::HomeRestore restoreHome(std::uint32_t refreshHz);
    /// After a screen change: true when a real screen is back and the stand-in was removed.
    bool reconcile(bool isolated);
    /// A real display (not one of ours, not a teleport display, not a placeholder) is online;
    /// true when the list cannot be read.
    bool monitorArrived();
    /// A display other than the stand-in shows a picture; true when the list cannot be read.
    bool hasActivePhysicalDisplay();
    /// Tears the stand-in down; true when it is gone (then `active` and `permanent` are cleared).
    bool destroy();
    /// Stores the permanent screen's home size ("<w>x<h>x<2|1>").
    void savePermanentSize(std::uint32_t width, std::uint32_t height, bool hiDPI);
    struct SavedSize {
        std::uint32_t w = 0, h = 0;
        bool hiDPI = false;
        bool operator==(const SavedSize&) const = default;
    };
    /// The saved home size: three numbers joined by "x" (empty pieces dropped), 640..7680 by
    /// 400..7680, the third 2 for HiDPI.
    static std::optional<SavedSize> parseSavedSize(const std::optional<std::string>& text);
    std::optional<SavedSize> savedPermanentSize() const;
    /// The machine's own size for a stand-in, in pixels at 2x.
    std::pair<std::uint32_t, std::uint32_t> ownSizePixels() const;
    /// The display-fit backend over this stand-in screen.
    ViewerDisplay::Provider provider();

    struct Size {
        std::uint32_t pixelW = 0, pixelH = 0, pointW = 0, pointH = 0;
    };
    Size actualSize() const;
    /// The facts deciding the permanent screen, for the log.
    std::string permanentWhyNot(bool isolated, bool allowed);
    /// The override, else the bridge's last note.
    std::string note() const;
    std::optional<std::vector<OnlineDisplay>> onlineDisplays() const { return machine_.onlineDisplays(); }
    bool clamshellClosed() const { return machine_.clamshellClosed && machine_.clamshellClosed(); }

private:
    enum class Rule { permanentScreen, arrival };
    /// Whether a real screen is online by the rule; none when the list cannot be read.
    std::optional<bool> realScreen(Rule rule) const;
    /// What says the machine is a laptop: its lid, its battery, and `isLaptop`.
    struct LaptopFacts {
        bool lid = false, battery = false, otherwise = false;
        bool any() const { return lid || battery || otherwise; }
    };
    LaptopFacts laptopFacts() const;

    Machine machine_;
    platform::Defaults defaults_;
    Log log_;
};

} // namespace kovra
