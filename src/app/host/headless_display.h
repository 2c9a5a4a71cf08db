// The host's substitute screen: when a machine with nothing to show (no monitor, a closed lid)
// or a person asking for an isolated screen needs one, it is made through the virtual-display
// bridge, kept while the rules allow it and removed when a real screen comes back. The machine's
// facts (online displays, lid, laptop) come through `Machine`, so tests script them. Main thread.
#pragma once

#include "platform/defaults.h"

#include <cstdint>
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

/// One display the machine has online, as the substitute-screen rules read it.
struct OnlineDisplay {
    std::uint32_t id = 0;
    bool builtIn = false; ///< the machine's own panel (dark when its lid is closed)
    bool systemStandIn = false; ///< a placeholder the system shows when nothing is attached
    bool kovraMade = false; ///< one of this app's virtual displays
};

/// Whether `display` gives the capture something to show: a real id, not a placeholder, not the
/// built-in panel of a closed lid and not the substitute screen itself.
bool showableDisplay(const OnlineDisplay& display, bool lidClosed, std::uint32_t substitute = 0);

class HeadlessDisplay {
public:
    using Log = std::function<void(const std::string&)>;
    struct Machine {
        /// Online displays; none when the list cannot be read.
        std::function<std::optional<std::vector<OnlineDisplay>>()> onlineDisplays;
        std::function<bool()> clamshellClosed;
        /// The machine has a lid or a system battery (a laptop never gets the permanent screen).
        std::function<bool()> isLaptop;
        /// The machine's own screen size in pixels (0 × 0 unknown).
        std::function<std::pair<std::uint32_t, std::uint32_t>()> ownPixelSize;
    };
    /// This machine: the X displays plus the bridge's display, the ACPI lid, the power facility.
    static Machine standardMachine(std::shared_ptr<platform::Power> power);

    static constexpr std::uint32_t kPermanentCeiling = 7680;

    HeadlessDisplay(Machine machine, platform::Defaults defaults, Log log);

    /// The live substitute screen's id (0: none) and whether it is the permanent one.
    std::uint32_t active = 0;
    bool permanent = false;
    /// Set while the substitute screen is made or resized; screen-change handlers stand back.
    bool isResizing = false;
    bool isolatedNow = false;
    /// (isolated, allowed) for the permanent screen, consulted when screens change.
    std::function<std::pair<bool, bool>()> permanentPolicy;
    /// Replaces the bridge's last note in log lines when set.
    std::optional<std::string> noteOverride;

    /// The live substitute's id; 0 when not forced and a real display is online; otherwise makes
    /// one (100 ppi) of the given size or, missing either side, of the machine's own size.
    std::uint32_t ensure(std::optional<std::uint32_t> width, std::optional<std::uint32_t> height,
        std::uint32_t refreshHz, bool force, bool hiDPI);
    /// The permanent screen of a desktop machine with nothing to show (see permanentWhyNot);
    /// a live permanent screen that the rules no longer allow is torn down (answer 0).
    std::uint32_t ensurePermanent(bool isolated, bool allowed, std::uint32_t refreshHz);
    /// After a screen change: true when a real screen is back and the substitute was removed.
    bool reconcile(bool isolated);
    /// A real display (not one of ours, not a placeholder) is online.
    bool monitorArrived();
    /// Tears the substitute down; true when it is gone (then `active` and `permanent` are cleared).
    bool destroy();
    /// Stores the permanent screen's size ("<w>x<h>", "@2x" for HiDPI).
    void savePermanentSize(std::uint32_t width, std::uint32_t height, bool hiDPI);

    struct Size {
        std::uint32_t pixelW = 0, pixelH = 0, pointW = 0, pointH = 0;
    };
    Size actualSize() const;
    /// The facts deciding the permanent screen, for the log.
    std::string permanentWhyNot(bool isolated, bool allowed);
    /// The note for log lines: the override, else the bridge's last note.
    std::string note() const;
    std::optional<std::vector<OnlineDisplay>> onlineDisplays() const { return machine_.onlineDisplays(); }
    bool clamshellClosed() const { return machine_.clamshellClosed && machine_.clamshellClosed(); }

private:
    bool anyShowable(const std::vector<OnlineDisplay>& displays, bool real) const;

    Machine machine_;
    platform::Defaults defaults_;
    Log log_;
};

} // namespace kovra
