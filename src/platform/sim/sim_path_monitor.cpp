#include "platform/sim/sim_path_monitor.h"

namespace kovra::platform {

SimPathMonitor::SimPathMonitor(NetworkPath initial)
    : m_path(std::move(initial))
{
}

void SimPathMonitor::start(Handler handler)
{
    m_handler = std::move(handler);
    if (m_handler)
        m_handler(m_path);
}

std::optional<std::string> SimPathMonitor::ipv4Address(const std::string& name) const
{
    const auto found = m_addresses.find(name);
    if (found == m_addresses.end())
        return std::nullopt;
    return found->second;
}

void SimPathMonitor::setPath(NetworkPath path)
{
    m_path = std::move(path);
    if (m_handler)
        m_handler(m_path);
}

void SimPathMonitor::setIpv4Address(const std::string& name, std::optional<std::string> address)
{
    if (address)
        m_addresses[name] = *address;
    else
        m_addresses.erase(name);
}

} // namespace kovra::platform
