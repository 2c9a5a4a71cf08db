#pragma once
// Virtual displays as RandR monitors: each one is laid to the right of everything on the screen
// and the framebuffer widened to hold it, so capture reads it like any other monitor. Taking it
// down deletes the monitor and narrows the framebuffer back. Needs RandR 1.5 and a server whose
// maximum screen size leaves room (Xorg does; Xvfb only up to the size it was started with).
// A monitor has no EDID: each one made here is noted on the root window with its vendor number
// and the connection that made it, so the display rules read it as this program's own and the
// next launch takes down what a run that died left.

#include "platform/virtual_displays.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

namespace x11 {
class XcbConnection;
}

/// Where a new monitor goes and how large the framebuffer must become (pure).
struct RandrScreenPlan {
    struct Size {
        int width = 0;
        int height = 0;
        bool operator==(const Size&) const = default;
    };
    struct Placement {
        int x = 0;
        int y = 0;
        Size framebuffer;
        bool operator==(const Placement&) const = default;
    };
    /// Right of the current framebuffer, at the top; nullopt when the size is empty or the
    /// widened framebuffer would pass the server's maximum.
    static std::optional<Placement> place(Size framebuffer, Size maximum, Size monitor);
    /// The framebuffer once a monitor is gone: the size it had before the first one was made,
    /// widened only as far as the monitors still up (x + width, y + height) reach.
    static Size shrunk(Size base, const std::vector<std::pair<Size, Size>>& remaining);
};

class X11VirtualDisplays final : public VirtualDisplays {
public:
    /// nullptr when the display does not open or cannot make room for a monitor.
    static std::shared_ptr<X11VirtualDisplays> open(const std::string& displayName);
    /// Deletes the monitors still up and gives the framebuffer its first size back.
    ~X11VirtualDisplays() override;

    std::optional<uint32_t> create(const VirtualDisplayShape& shape) override;
    void destroy(uint32_t displayId) override;
    std::optional<uint32_t> current() override;
    bool resizesInPlace() override { return false; }
    bool hasRealScreen() override { return true; }
    bool permanent() override { return false; }
    bool hasHardwareMirror() override;

    /// The name a display made here carries on the server (its monitor's name); empty for none.
    std::string nameOf(uint32_t displayId);
    /// The framebuffer before the first display made here still up; none when none is up.
    std::optional<RandrScreenPlan::Size> baseFramebuffer();
    /// Takes down a monitor named `monitorName` that a run which died left on `displayName`, and
    /// narrows the framebuffer back to `base`, widened only as far as the monitors still up reach.
    /// False when the server has no such monitor, none when it does not open (nothing is then
    /// changed).
    static std::optional<bool> removeLeftover(
        const std::string& displayName, const std::string& monitorName, RandrScreenPlan::Size base);
    /// The vendor number of a monitor this program made (a run that died included); none for any
    /// other display.
    static std::optional<uint32_t> ownVendor(x11::XcbConnection& connection, uint32_t displayId);
    /// Takes down the monitors this program made on `displayName` whose making connection has
    /// closed (a run that died), narrowing the framebuffer back as far as what is still up allows;
    /// one line per monitor taken down. Nothing when the display does not open.
    static std::vector<std::string> removeLeftovers(const std::string& displayName = {});

private:
    struct Made {
        uint32_t id = 0; // the monitor's name atom, as the Displays facility reports it
        int x = 0, y = 0, width = 0, height = 0;
    };
    explicit X11VirtualDisplays(std::unique_ptr<x11::XcbConnection> connection);
    RandrScreenPlan::Size framebuffer();
    RandrScreenPlan::Size maximum();
    bool resizeFramebuffer(RandrScreenPlan::Size size);
    std::vector<uint32_t> monitorNames();
    void removeLocked(uint32_t id);
    uint32_t tokenLocked();

    std::mutex mutex_;
    std::unique_ptr<x11::XcbConnection> connection_;
    std::vector<Made> made_;
    std::optional<RandrScreenPlan::Size> base_; // the framebuffer before the first monitor
    uint32_t token_ = 0; // a pixmap of this connection: the server frees it when the run dies
};

} // namespace kovra::platform
