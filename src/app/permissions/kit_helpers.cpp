#include "app/permissions/kit_helpers.h"

#include "app/permissions/permission_wizard.h"

#include <QStringList>

#include <algorithm>

namespace kovra::kit {

std::set<std::string> storedSet(const std::string& key)
{
    std::set<std::string> items;
    if (const auto value = vqStore().value(key))
        for (const auto& item : value->toStringList())
            items.insert(item.toStdString());
    return items;
}

void storeSet(const std::string& key, const std::set<std::string>& items)
{
    QStringList list;
    for (const auto& item : items)
        list << QString::fromStdString(item);
    vqStore().setValue(key, list);
}

std::string lowered(std::string text)
{
    std::transform(text.begin(), text.end(), text.begin(),
        [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

std::string trimmed(const std::string& text)
{
    const char* space = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(space);
    if (first == std::string::npos)
        return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

std::vector<std::string> configuredIDs()
{
    std::vector<std::string> ids;
    for (const auto& p : VQPermissionWizard::permissions)
        ids.push_back(p.id);
    return ids;
}

} // namespace kovra::kit
