// The virtual display this Mac shows for a viewer of its own. ViewerDisplaySim: never one (0).
#pragma once

#include <cstdint>

namespace kovra::ViewerDisplaySim {
inline std::uint32_t activeID()
{
    return 0;
}
} // namespace kovra::ViewerDisplaySim
