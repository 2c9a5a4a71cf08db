#include "platform/path_monitor.h"

#include <algorithm>

namespace kovra::platform {

bool NetworkPath::usesInterfaceType(NetworkInterfaceType type) const
{
    return std::find(usedInterfaceTypes.begin(), usedInterfaceTypes.end(), type) != usedInterfaceTypes.end();
}

std::string toString(PathStatus status)
{
    switch (status) {
    case PathStatus::satisfied:
        return "satisfied";
    case PathStatus::unsatisfied:
        return "unsatisfied";
    case PathStatus::requiresConnection:
        return "requiresConnection";
    }
    return "unknown";
}

std::string toString(NetworkInterfaceType type)
{
    switch (type) {
    case NetworkInterfaceType::none:
        return "none";
    case NetworkInterfaceType::wifi:
        return "wifi";
    case NetworkInterfaceType::cellular:
        return "cellular";
    case NetworkInterfaceType::wired:
        return "wired";
    case NetworkInterfaceType::loopback:
        return "loopback";
    case NetworkInterfaceType::other:
        return "other";
    }
    return "other";
}

std::string describe(const NetworkPath& path)
{
    std::string text = toString(path.status) + ", interfaces: [";
    for (std::size_t i = 0; i < path.availableInterfaces.size(); ++i) {
        const auto& interface = path.availableInterfaces[i];
        text += (i ? ", " : "") + toString(interface.type) + "-" + std::to_string(interface.index);
    }
    text += "], gateways: [";
    for (std::size_t i = 0; i < path.gateways.size(); ++i)
        text += (i ? ", " : "") + path.gateways[i];
    return text + "]";
}

} // namespace kovra::platform
