// A virtual display of an exact size for the cable link. On an X server that can widen its
// screen (RandR 1.5 and a maximum above the current size) it is a RandR monitor laid beside the
// screens through the platform's virtual displays, so the capture reads it as any display;
// kovra_cable_vd_available() answers 1 there and 0 elsewhere, where create() answers none with
// its reason. Displays made here count as vendor 0xEEEE, product 0x1235.
#pragma once

#include "platform/displays.h"
#include "platform/virtual_displays.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

/// 1 when virtual displays can be made on $DISPLAY, else 0.
extern "C" int kovra_cable_vd_available();

namespace kovra::cable {

class CableVirtualDisplay {
public:
    static constexpr uint32_t vendorID = 0xEEEE;
    static constexpr uint32_t productID = 0x1235;

    struct Report {
        uint32_t displayID = 0;
        int pixelsWide = 0, pixelsHigh = 0, pointsWide = 0, pointsHigh = 0;
        double refreshHz = 0;
        std::string text() const;
    };
    /// What a display of that ask is described as: its one mode, the size cap and millimetres.
    struct Descriptor {
        int modeWide = 0, modeHigh = 0;
        uint32_t cap = 0;
        double widthMm = 0, heightMm = 0;
        static Descriptor of(int pixelsWide, int pixelsHigh, bool hiDPI);
    };

    /// Displays on `displayName` (empty: $DISPLAY).
    explicit CableVirtualDisplay(std::string displayName = {});
    /// Takes the display down.
    ~CableVirtualDisplay();
    CableVirtualDisplay(const CableVirtualDisplay&) = delete;
    CableVirtualDisplay& operator=(const CableVirtualDisplay&) = delete;

    /// Whether virtual displays can be made on `displayName` (empty: $DISPLAY).
    static bool available(const std::string& displayName);
    /// Makes the display (replacing an earlier one) and waits up to 12 s for its mode; none with
    /// the reason in lastRefusal() (an earlier display then stays).
    std::optional<Report> create(
        int pixelsWide, int pixelsHigh, double refreshHz, bool hiDPI, const std::string& name);
    /// The current display's mode within `timeout` seconds; none without a display.
    std::optional<Report> settle(double timeout);
    void destroy();
    const std::string& lastRefusal() const { return lastRefusal_; }
    uint32_t displayID() const { return displayID_; }
    /// "[id: WxH px WxH pt hz Hz vendor v model m active 0|1 main 0|1]" per online display (at
    /// most 16), joined by spaces.
    static std::string onlineDisplays(const std::string& displayName = {});
    /// A rate as the listing writes it: the shortest decimal that reads back, with a point.
    static std::string rateText(double hz);

private:
    std::string displayName_;
    std::shared_ptr<platform::VirtualDisplays> screens_;
    std::shared_ptr<platform::Displays> desktop_;
    std::string lastRefusal_;
    uint32_t displayID_ = 0;
    double askedHz_ = 0;
};

} // namespace kovra::cable
