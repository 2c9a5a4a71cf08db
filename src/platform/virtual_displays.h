// Virtual displays shaped to a viewer (a fit screen, an extra screen, a headless machine's own
// screen). On an X server that can grow its framebuffer each one is a RandR monitor laid beside
// the screens over a wider framebuffer (X11VirtualDisplays), so the Displays facility and the
// capture see it as any other display; elsewhere the sim (SimVirtualDisplays) keeps the displays
// it is asked for and reports the machine facts a test sets.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

struct VirtualDisplayShape {
    int pixelW = 0;
    int pixelH = 0;
    bool hiDPI = false;
    int hz = 60;
    std::string name;
    /// The vendor number the display reads as (X11: kept with the monitor on the server), so the
    /// program tells its own screens from real ones: 0xEEEE, or a window teleport's 0x1AE5.
    uint32_t vendor = 0xEEEE;
    bool operator==(const VirtualDisplayShape&) const = default;
};

class VirtualDisplays {
public:
    virtual ~VirtualDisplays() = default;
    /// Makes a display; its identifier, or nullopt when it cannot.
    virtual std::optional<uint32_t> create(const VirtualDisplayShape& shape) = 0;
    virtual void destroy(uint32_t displayId) = 0;
    /// Whether a display keeps its identity through a resize (false: it is made anew).
    virtual bool resizesInPlace() { return true; }
    /// The display made last and still up, if any.
    virtual std::optional<uint32_t> current() = 0;
    /// This machine has a real screen of its own.
    virtual bool hasRealScreen() = 0;
    /// Its one screen is a permanent virtual screen kept for every device.
    virtual bool permanent() = 0;
    /// A hardware mirror set is active among the displays.
    virtual bool hasHardwareMirror() = 0;
};

enum class VirtualDisplaysBackend { automatic, x11, sim };

/// X11 when asked for or when automatic and the X server can grow its framebuffer (RandR 1.5
/// monitors, a maximum screen size above the current one), else the sim. nullptr when x11 is asked
/// for and the server cannot. `displayName` empty means $DISPLAY.
std::shared_ptr<VirtualDisplays> makeVirtualDisplays(
    VirtualDisplaysBackend requested = VirtualDisplaysBackend::automatic, const std::string& displayName = {});

class SimVirtualDisplays final : public VirtualDisplays {
public:
    std::optional<uint32_t> create(const VirtualDisplayShape& shape) override;
    void destroy(uint32_t displayId) override;
    std::optional<uint32_t> current() override;
    bool hasRealScreen() override;
    bool permanent() override;
    bool hasHardwareMirror() override;

    void setFacts(bool hasRealScreen, bool permanent, bool hardwareMirror);
    void setCreateFails(bool fails);
    std::vector<std::pair<uint32_t, VirtualDisplayShape>> displays() const;

private:
    mutable std::mutex lock_;
    std::vector<std::pair<uint32_t, VirtualDisplayShape>> displays_;
    uint32_t nextId_ = 0x4B560001; // far from RandR's identifiers
    bool hasRealScreen_ = true;
    bool permanent_ = false;
    bool mirror_ = false;
    bool createFails_ = false;
};

} // namespace kovra::platform
