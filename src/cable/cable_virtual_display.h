// A virtual display of an exact size for the cable link. On an X server that can widen its
// screen (RandR 1.5 and a maximum above the current size) it is a RandR monitor laid beside the
// screens through the platform's virtual displays, so the capture reads it as any display;
// kovra_cable_vd_available() answers 1 there and 0 elsewhere, where create() answers none with
// its reason. Displays made here count as vendor 0xEEEE, product 0x1235. Once told a folder, it
// notes each display up in a small file there until the display is taken down, so a run that
// died leaves what the next launch needs to take its display off the X screen.
#pragma once

#include "platform/displays.h"
#include "platform/virtual_displays.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {
class X11VirtualDisplays;
}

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

    /// Where the notes of displays up are kept: "cable-screens" in the shared config folder.
    static std::filesystem::path defaultRecordsFolder();
    /// Notes of this object's displays go to `folder` (none are kept until this is called).
    void keepRecordsIn(std::filesystem::path folder) { records_ = std::move(folder); }
    /// At launch: takes off the X screen every display a run that is gone left noted in `folder`
    /// and drops its note; one line per note read ("cable: removed the screen ... a run that
    /// ended left on ..."). Notes of this process and of runs still alive stay.
    static std::vector<std::string> healLeftovers(const std::filesystem::path& folder);

private:
    void note();
    void dropNote();
    std::string displayName_;
    std::filesystem::path records_;
    std::filesystem::path noted_;
    std::shared_ptr<platform::X11VirtualDisplays> screens_;
    std::shared_ptr<platform::Displays> desktop_;
    std::string lastRefusal_;
    uint32_t displayID_ = 0;
    double askedHz_ = 0;
};

} // namespace kovra::cable
