#include "cable/cable_interface.h"

#include "platform/defaults.h"
#include "platform/network_interfaces.h"

#include <QString>
#include <QStringList>

#include <cstdlib>

namespace kovra::cable {

bool isCableInterfaceName(
    std::string_view name, const std::optional<std::string>& driver, const std::vector<std::string>& named)
{
    if (name.empty())
        return false;
    if (driver && *driver == kThunderboltNetDriver)
        return true;
    for (const auto& prefix : named)
        if (!prefix.empty() && name.starts_with(prefix))
            return true;
    return false;
}

std::vector<std::string> cableInterfaceExtras()
{
    std::vector<std::string> out;
    const auto text = platform::Defaults::standard().string(kCableInterfacePrefixesKey);
    if (!text)
        return out;
    for (const QString& part : QString::fromStdString(*text).split(',', Qt::SkipEmptyParts)) {
        const QString trimmed = part.trimmed();
        if (!trimmed.isEmpty())
            out.push_back(trimmed.toStdString());
    }
    return out;
}

std::string sysRoot()
{
    const char* root = std::getenv(kSysRootVariable);
    return root && *root ? std::string(root) : std::string("/");
}

bool isCableInterface(std::string_view name)
{
    if (name.empty())
        return false;
    return isCableInterfaceName(
        name, platform::interfaceDriver(std::string(name), sysRoot()), cableInterfaceExtras());
}

} // namespace kovra::cable
