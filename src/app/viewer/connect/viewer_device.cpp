#include "app/viewer/connect/viewer_device.h"

#include "platform/defaults.h"

#include <QDateTime>
#include <QString>
#include <QTextBoundaryFinder>
#include <QVariantMap>
#include <nlohmann/json.hpp>

#include <cmath>

namespace kovra {

bool ViewerDevice::operator==(const ViewerDevice& o) const
{
    return deviceId == o.deviceId && name == o.name && platform == o.platform && room == o.room
        && lastSeen == o.lastSeen && accountPairing == o.accountPairing && lanIps == o.lanIps
        && lanPort == o.lanPort && label == o.label;
}

std::string ViewerDevice::lastSeenLabel(double now) const
{
    if (!(lastSeen > 0))
        return "unknown";
    const double age = now - lastSeen;
    if (age < 90)
        return "active now";
    if (age < 3600)
        return std::to_string(int64_t(age / 60)) + "m ago";
    if (age < 86400)
        return std::to_string(int64_t(age / 3600)) + "h ago";
    return std::to_string(int64_t(age / 86400)) + "d ago";
}

std::string ViewerDevice::lastSeenLabel() const
{
    return lastSeenLabel(double(QDateTime::currentMSecsSinceEpoch()) / 1000.0);
}

nlohmann::json ViewerDevice::toJson() const
{
    nlohmann::json out { { "deviceId", deviceId }, { "name", name }, { "platform", platform },
        { "room", room }, { "lastSeen", lastSeen }, { "accountPairing", accountPairing } };
    if (lanIps)
        out["lanIps"] = *lanIps;
    if (lanPort)
        out["lanPort"] = *lanPort;
    if (label)
        out["label"] = *label;
    return out;
}

std::optional<ViewerDevice> ViewerDevice::fromJson(const nlohmann::json& o)
{
    if (!o.is_object())
        return std::nullopt;
    auto text = [&](const char* key) -> const nlohmann::json* {
        auto it = o.find(key);
        return it != o.end() && it->is_string() ? &*it : nullptr;
    };
    const auto* id = text("deviceId");
    const auto* name = text("name");
    const auto* platform = text("platform");
    const auto* room = text("room");
    const auto seen = o.find("lastSeen");
    const auto pairing = o.find("accountPairing");
    if (!id || !name || !platform || !room || seen == o.end() || !seen->is_number() || pairing == o.end()
        || !pairing->is_boolean())
        return std::nullopt;
    ViewerDevice d;
    d.deviceId = id->get<std::string>();
    d.name = name->get<std::string>();
    d.platform = platform->get<std::string>();
    d.room = room->get<std::string>();
    d.lastSeen = seen->get<double>();
    d.accountPairing = pairing->get<bool>();
    if (auto it = o.find("lanIps"); it != o.end() && !it->is_null()) {
        if (!it->is_array())
            return std::nullopt;
        std::vector<std::string> ips;
        for (const auto& ip : *it) {
            if (!ip.is_string())
                return std::nullopt;
            ips.push_back(ip.get<std::string>());
        }
        d.lanIps = std::move(ips);
    }
    if (auto it = o.find("lanPort"); it != o.end() && !it->is_null()) {
        if (!it->is_number_integer())
            return std::nullopt;
        d.lanPort = it->get<int>();
    }
    if (auto it = o.find("label"); it != o.end() && !it->is_null()) {
        if (!it->is_string())
            return std::nullopt;
        d.label = it->get<std::string>();
    }
    return d;
}

std::string trimmedText(const std::string& text)
{
    return QString::fromStdString(text).trimmed().toStdString();
}

std::string trimmedAndCut(const std::string& text, int limit)
{
    const QString trimmed = QString::fromStdString(text).trimmed();
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, trimmed);
    int count = 0;
    qsizetype end = 0;
    while (count < limit) {
        const qsizetype next = graphemes.toNextBoundary();
        if (next < 0)
            return trimmed.toStdString();
        end = next;
        ++count;
    }
    return trimmed.left(end).toStdString();
}

namespace DeviceNaming {

std::string display(const std::optional<std::string>& label, const std::string& name, const std::string& id)
{
    if (label) {
        std::string l = trimmedText(*label);
        if (!l.empty())
            return l;
    }
    std::string n = trimmedText(name);
    return n.empty() ? id : n;
}

std::string display(const ViewerDevice& device)
{
    return display(device.label, device.name, device.deviceId);
}

} // namespace DeviceNaming

DeviceAliases& DeviceAliases::shared()
{
    static DeviceAliases* aliases = new DeviceAliases();
    return *aliases;
}

DeviceAliases::DeviceAliases()
{
    const auto stored = platform::Defaults::standard().value(key);
    if (!stored || stored->typeId() != QMetaType::QVariantMap)
        return;
    std::map<std::string, std::string> read;
    const QVariantMap map = stored->toMap();
    for (auto it = map.begin(); it != map.end(); ++it) {
        if (it.value().typeId() != QMetaType::QString)
            return; // one value of another type: the whole mapping is unreadable
        read[it.key().toStdString()] = it.value().toString().toStdString();
    }
    map_ = std::move(read);
}

std::optional<std::string> DeviceAliases::alias(const std::string& deviceId) const
{
    auto it = map_.find(deviceId);
    if (it == map_.end() || it->second.empty())
        return std::nullopt;
    return it->second;
}

std::string DeviceAliases::shownName(const ViewerDevice& device) const
{
    return alias(device.deviceId).value_or(DeviceNaming::display(device));
}

void DeviceAliases::set(const std::optional<std::string>& alias, const std::string& deviceId)
{
    const std::string trimmed = trimmedText(alias.value_or(""));
    if (trimmed.empty())
        map_.erase(deviceId);
    else
        map_[deviceId] = trimmed;
    QVariantMap stored;
    for (const auto& [id, name] : map_)
        stored.insert(QString::fromStdString(id), QString::fromStdString(name));
    platform::Defaults::standard().setValue(key, stored);
    emit changed();
}

} // namespace kovra
