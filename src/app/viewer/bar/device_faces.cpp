#include "app/viewer/bar/device_faces.h"

#include <QString>

namespace kovra {

namespace KovraFacets {

std::string rawValue(KovraFacet facet)
{
    switch (facet) {
    case KovraFacet::simple:
        return "simple";
    case KovraFacet::command:
        return "command";
    case KovraFacet::dashboard:
        break;
    }
    return "dashboard";
}

std::optional<KovraFacet> fromRaw(const std::string& raw)
{
    for (const KovraFacet f : ordered)
        if (raw == rawValue(f))
            return f;
    return std::nullopt;
}

std::string title(KovraFacet facet)
{
    switch (facet) {
    case KovraFacet::simple:
        return "Simple";
    case KovraFacet::command:
        return "Command";
    case KovraFacet::dashboard:
        break;
    }
    return "Dashboard";
}

std::string symbol(KovraFacet facet)
{
    switch (facet) {
    case KovraFacet::simple:
        return "circle";
    case KovraFacet::command:
        return "terminal";
    case KovraFacet::dashboard:
        break;
    }
    return "square.grid.2x2";
}

std::string accessibilityLabel(KovraFacet facet, bool selected)
{
    return title(facet) + (selected ? ", selected" : "");
}

} // namespace KovraFacets

FacetStore& FacetStore::shared()
{
    static FacetStore* store = new FacetStore(platform::Defaults::standard());
    return *store;
}

FacetStore::FacetStore(platform::Defaults defaults, QObject* parent)
    : QObject(parent)
    , defaults_(std::move(defaults))
{
    selected_ = KovraFacets::fromRaw(defaults_.string("kovra_facet_v1").value_or("dashboard"))
                    .value_or(KovraFacet::dashboard);
}

void FacetStore::select(KovraFacet facet)
{
    selected_ = facet;
    defaults_.setString("kovra_facet_v1", KovraFacets::rawValue(facet));
    emit changed();
}

namespace DeviceFaces {

std::string displayName(const ViewerDevice& device, const Alias& alias)
{
    if (alias)
        if (const auto nick = alias(device.deviceId); nick && !nick->empty())
            return *nick;
    return DeviceNaming::display(device);
}

bool isPC(const ViewerDevice& device)
{
    return QString::fromStdString(device.platform).toLower() == "windows";
}

std::optional<std::size_t> primaryIndex(
    const std::vector<ViewerDevice>& devices, const std::optional<std::string>& pickedId, const OnLAN& onLAN)
{
    if (devices.empty())
        return std::nullopt;
    if (pickedId)
        for (std::size_t i = 0; i < devices.size(); ++i)
            if (devices[i].deviceId == *pickedId)
                return i;
    for (std::size_t i = 0; i < devices.size(); ++i)
        if (onLAN && onLAN(devices[i]))
            return i;
    return 0;
}

std::vector<ViewerDevice> commandRows(
    const std::vector<ViewerDevice>& devices, const std::string& query, const Alias& alias)
{
    if (query.empty())
        return devices;
    const QString q = QString::fromStdString(query).toLower();
    std::vector<ViewerDevice> out;
    for (const auto& d : devices) {
        const QString name = QString::fromStdString(displayName(d, alias)).toLower();
        const QString word = isPC(d) ? QStringLiteral("windows pc") : QStringLiteral("mac");
        if (name.contains(q) || word.contains(q))
            out.push_back(d);
    }
    return out;
}

std::string emptyCommandMessage(const std::string& query)
{
    if (query.empty())
        return "No devices to open from here yet. Switch to Dashboard to pair one.";
    return "No matches for “" + query + "”.";
}

std::optional<ViewerDevice> commandSubmit(const std::vector<ViewerDevice>& rows, bool connecting)
{
    if (rows.empty() || connecting)
        return std::nullopt;
    return rows.front();
}

} // namespace DeviceFaces

} // namespace kovra
