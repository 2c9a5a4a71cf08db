#include "platform/power_events.h"

#include "platform/linux/logind_power_events.h"
#include "platform/sim/sim_power_events.h"

namespace kovra::platform {

std::unique_ptr<PowerEvents> createPowerEvents()
{
    if (LogindPowerEvents::available())
        return std::make_unique<LogindPowerEvents>();
    return std::make_unique<SimPowerEvents>();
}

} // namespace kovra::platform
