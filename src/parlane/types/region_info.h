#pragma once

// One region of a hosted media-server deployment: id, server URL and reported distance.

#include "zadivur_rtc.pb.h"

#include <QUrl>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace parlane {

class RegionInfo {
public:
    // Nothing when the URL text is not a valid URL (including the empty text).
    static std::optional<RegionInfo> make(
        const std::string& region, const std::string& url, std::int64_t distance);
    // From the protocol's region entry, under the same rule.
    static std::optional<RegionInfo> fromPB(const zadivur::RegionInfo& info);

    const std::string& regionId() const { return regionId_; }
    const QUrl& url() const { return url_; }
    std::int64_t distance() const { return distance_; }

    // Regions are the same region when their ids match.
    bool operator==(const RegionInfo& other) const { return regionId_ == other.regionId_; }
    std::size_t hash() const { return std::hash<std::string> {}(regionId_); }
    // "RegionInfo(id: <id>, url: <url>, distance: <n>)".
    std::string description() const;

private:
    RegionInfo(std::string regionId, QUrl url, std::int64_t distance)
        : regionId_(std::move(regionId))
        , url_(std::move(url))
        , distance_(distance)
    {
    }

    std::string regionId_;
    QUrl url_;
    std::int64_t distance_;
};

} // namespace parlane

template <> struct std::hash<parlane::RegionInfo> {
    std::size_t operator()(const parlane::RegionInfo& r) const { return r.hash(); }
};
