// Teleport displays: a display shaped like the viewer's device (its points plus 80 of height,
// 60 Hz, HiDPI) that one teleported window is moved onto. Each wears one of six pooled
// identities so the system's per-identity display profiles do not pile up; the pool refuses a
// new display when all six are lent or more than ten of the product's profiles exist. Made over
// the VirtualDisplays facility: on an X server that can widen its screen a RandR monitor laid
// beside the screens; where it cannot, none is made and the window is reshaped on its real display.
#pragma once

#include "engine/coherence/device_profile.h"
#include "engine/coherence/window_reshaper.h"
#include "platform/displays.h"
#include "platform/virtual_displays.h"
#include "platform/window_server.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kovra::coherence {

struct KovraDisplayIdentity {
    static constexpr uint32_t vendorID = 0x1AE5;
    static constexpr uint32_t productID = 1;
    static const std::vector<uint32_t>& serials();
    static constexpr int profileCeiling = 10;
    /// Where display profiles would be kept; nothing lives there on Linux ("NOT MEASURED").
    static std::filesystem::path profilesDirectory();

    struct Proceed {
        std::string note;
    };
    struct Refuse {
        std::string reason;
    };
    using Verdict = std::variant<Proceed, Refuse>;

    static std::optional<uint32_t> acquire();
    static void release(uint32_t serial);
    static void note(uint32_t serial, uint32_t displayID);
    static int inUseCount();
    /// Serials whose display is no longer active, or lent without a display longer than `grace`.
    static std::vector<uint32_t> reapOrphans(
        std::chrono::duration<double> grace, const std::function<std::vector<uint32_t>()>& activeDisplays);
    static std::optional<int> kovraProfileCount(const std::filesystem::path& directory);
    static Verdict admissionVerdict(const std::filesystem::path& directory);
    /// KOVRA_VD_UNSTABLE_IDENTITY == "1": random identities, no pool.
    static bool unstableIdentity();
    static void resetForTest();
};

class VirtualDisplay {
public:
    /// A display for `device`, or none with the reason in `note` (each make has its own note;
    /// the latest is also kept in lastMakeNote() for the log). `desktop` tells where the display
    /// lies once made (none: adopt() leaves the window where it is).
    static std::shared_ptr<VirtualDisplay> make(const DeviceProfile& device, const std::string& name,
        std::shared_ptr<platform::VirtualDisplays> displays, std::string& note,
        std::shared_ptr<platform::Displays> desktop = nullptr);
    static std::string lastMakeNote();
    ~VirtualDisplay();

    uint32_t displayID() const { return displayID_; }
    const DeviceProfile& profile() const { return profile_; }
    uint32_t serial() const { return serial_; }
    /// The mode of a device: W × (H + 80) points.
    static std::pair<uint32_t, uint32_t> modeSize(const DeviceProfile& device);
    static std::pair<uint32_t, uint32_t> maxPixels(const DeviceProfile& device);
    bool reconfigure(const DeviceProfile& device);
    /// The display's rectangle on the desktop now; none when it is not listed.
    std::optional<platform::CaptureRect> bounds() const;
    /// Moves the window onto this display (40 points below its top edge), waits 150 ms and
    /// reshapes it there for the display's device, its height held to the display's less 40.
    ReshapeResult adopt(platform::WindowServer& server, uint32_t windowID, FitPolicy fit,
        const WindowReshaper::Settle& sleep = {});

private:
    VirtualDisplay() = default;
    uint32_t displayID_ = 0;
    DeviceProfile profile_;
    uint32_t serial_ = 0;
    std::shared_ptr<platform::VirtualDisplays> displays_;
    std::shared_ptr<platform::Displays> desktop_;
};

} // namespace kovra::coherence
