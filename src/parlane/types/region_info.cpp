#include "parlane/types/region_info.h"

namespace parlane {

std::optional<RegionInfo> RegionInfo::make(
    const std::string& region, const std::string& url, std::int64_t distance)
{
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (url.empty() || !parsed.isValid()) {
        return std::nullopt;
    }
    return RegionInfo(region, parsed, distance);
}

std::optional<RegionInfo> RegionInfo::fromPB(const zadivur::RegionInfo& info)
{
    return make(info.region(), info.url(), info.distance());
}

std::string RegionInfo::description() const
{
    return "RegionInfo(id: " + regionId_ + ", url: " + url_.toString().toStdString()
        + ", distance: " + std::to_string(distance_) + ")";
}

} // namespace parlane
