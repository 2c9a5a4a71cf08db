#include "platform/displays.h"

#include "platform/sim/sim_displays.h"
#include "platform/x11/x11_displays.h"

namespace kovra::platform {

std::unique_ptr<Displays> makeDisplays(DisplaysBackend requested, const std::string& displayName)
{
    if (requested == DisplaysBackend::sim) {
        return std::make_unique<SimDisplays>();
    }
    if (auto displays = X11Displays::open(displayName)) {
        return displays;
    }
    if (requested == DisplaysBackend::x11) {
        throw CaptureError(CaptureError::Kind::unsupported, "the X display does not open");
    }
    return std::make_unique<SimDisplays>();
}

} // namespace kovra::platform
