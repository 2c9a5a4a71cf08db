// Simulated network path monitor: tests set the path and addresses by hand.
#pragma once

#include "platform/path_monitor.h"

#include <map>

namespace kovra::platform {

class SimPathMonitor final : public PathMonitor {
public:
    explicit SimPathMonitor(NetworkPath initial = {});

    NetworkPath currentPath() const override { return m_path; }
    /// Delivers the current path to the handler at once.
    void start(Handler handler) override;
    void cancel() override { m_handler = nullptr; }
    std::optional<std::string> ipv4Address(const std::string& name) const override;

    /// Replaces the path and delivers it (when started).
    void setPath(NetworkPath path);
    void setIpv4Address(const std::string& name, std::optional<std::string> address);

private:
    NetworkPath m_path;
    Handler m_handler;
    std::map<std::string, std::string> m_addresses;
};

} // namespace kovra::platform
