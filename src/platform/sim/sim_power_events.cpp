#include "platform/sim/sim_power_events.h"

namespace kovra::platform {

void SimPowerEvents::start(Handler handler)
{
    std::lock_guard lock(m_mutex);
    m_handler = std::move(handler);
}

void SimPowerEvents::cancel()
{
    std::lock_guard lock(m_mutex);
    m_handler = nullptr;
}

void SimPowerEvents::raise(PowerEvent event)
{
    Handler handler;
    {
        std::lock_guard lock(m_mutex);
        handler = m_handler;
    }
    if (handler)
        handler(event);
}

} // namespace kovra::platform
