#include "cable/cable_virtual_display.h"

#include <algorithm>
#include <cstdio>

extern "C" int kovra_cable_vd_available()
{
    return 0; // X11 has no virtual display a program can make
}

namespace kovra::cable {

std::string CableVirtualDisplay::Report::text() const
{
    char hz[32];
    std::snprintf(hz, sizeof hz, "%.2f", refreshHz);
    return "display " + std::to_string(displayID) + ": " + std::to_string(pixelsWide) + "x"
        + std::to_string(pixelsHigh) + " px, " + std::to_string(pointsWide) + "x" + std::to_string(pointsHigh)
        + " pt, " + hz + " Hz";
}

CableVirtualDisplay::Descriptor CableVirtualDisplay::Descriptor::of(
    int pixelsWide, int pixelsHigh, bool hiDPI)
{
    Descriptor d;
    d.modeWide = hiDPI ? pixelsWide / 2 : pixelsWide;
    d.modeHigh = hiDPI ? pixelsHigh / 2 : pixelsHigh;
    d.cap = uint32_t(std::max(pixelsWide, pixelsHigh));
    const double ppi = hiDPI ? 254 : 110;
    d.widthMm = pixelsWide * 25.4 / ppi;
    d.heightMm = pixelsHigh * 25.4 / ppi;
    return d;
}

std::optional<CableVirtualDisplay::Report> CableVirtualDisplay::create(
    int, int, double, bool, const std::string&)
{
    if (kovra_cable_vd_available() != 1) {
        lastRefusal_ = "the private virtual display classes are not in this OS";
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<CableVirtualDisplay::Report> CableVirtualDisplay::settle(double)
{
    return std::nullopt; // no display is ever made here
}

} // namespace kovra::cable
