// A virtual display of an exact size for the cable link. X11 has no way to make one, so
// kovra_cable_vd_available() answers 0 and create() answers none with its reason; the descriptor
// arithmetic (mode, cap, physical size) is kept for systems that can.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

extern "C" int kovra_cable_vd_available();

namespace kovra::cable {

class CableVirtualDisplay {
public:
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

    std::optional<Report> create(
        int pixelsWide, int pixelsHigh, double refreshHz, bool hiDPI, const std::string& name);
    /// The current display's mode within `timeout` seconds; none without a display.
    std::optional<Report> settle(double timeout);
    void destroy() { displayID_ = 0; }
    const std::string& lastRefusal() const { return lastRefusal_; }
    uint32_t displayID() const { return displayID_; }

private:
    std::string lastRefusal_;
    uint32_t displayID_ = 0;
};

} // namespace kovra::cable
