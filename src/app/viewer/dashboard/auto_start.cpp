#include "app/viewer/dashboard/auto_start.h"

#include <QStringList>

namespace kovra {

AutoStart& AutoStart::shared()
{
    static AutoStart* store = new AutoStart(platform::Defaults::standard());
    return *store;
}

AutoStart::AutoStart(platform::Defaults defaults)
    : defaults_(std::move(defaults))
{
    const auto stored = defaults_.value(key);
    if (!stored)
        return;
    // The settings file gives back a one-entry list as a plain text.
    if (stored->typeId() == QMetaType::QString) {
        deviceIds.insert(stored->toString().toStdString());
    } else if (stored->typeId() == QMetaType::QStringList) {
        for (const QString& id : stored->toStringList())
            deviceIds.insert(id.toStdString());
    }
}

void AutoStart::toggle(const std::string& deviceId)
{
    if (!deviceIds.erase(deviceId))
        deviceIds.insert(deviceId);
    persist();
}

void AutoStart::persist()
{
    QStringList sorted; // std::set keeps ascending order
    for (const auto& id : deviceIds)
        sorted.push_back(QString::fromStdString(id));
    defaults_.setValue(key, sorted);
    emit changed();
}

std::set<std::string> AutoStart::restrictTo(const std::set<std::string>& rosterIds)
{
    std::set<std::string> kept;
    for (const auto& id : deviceIds)
        if (rosterIds.contains(id))
            kept.insert(id);
    if (kept != deviceIds) {
        deviceIds = kept;
        persist();
    }
    return kept;
}

} // namespace kovra
