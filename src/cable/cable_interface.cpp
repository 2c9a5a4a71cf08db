#include "cable/cable_interface.h"

#include "platform/defaults.h"

#include <QString>
#include <QStringList>

namespace kovra::cable {

bool isCableInterfaceName(std::string_view name, const std::vector<std::string>& extraPrefixes)
{
    if (name.empty())
        return false;
    if (name.starts_with("bridge") || name.starts_with("thunderbolt"))
        return true;
    for (const auto& prefix : extraPrefixes)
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

bool isCableInterface(std::string_view name)
{
    return isCableInterfaceName(name, cableInterfaceExtras());
}

} // namespace kovra::cable
