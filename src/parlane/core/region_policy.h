// Pure rules of the region lookup for hosted-cloud media-server addresses: which addresses
// are hosted-cloud, the settings request's address, parsing and error forms of its answer,
// list freshness, and whether a failed connect may move on to the next region.
#pragma once

#include "parlane/support/parlane_error.h"
#include "parlane/types/region_info.h"
#include "zadivur_rtc.pb.h"

#include <QByteArray>
#include <QUrl>

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

using RegionClock = std::chrono::steady_clock;

/// The two domain suffixes of the hosted media service; a host ending in either one is a
/// hosted-cloud address. Plain, case-sensitive suffix matches.
struct HostedCloudSuffixes {
    std::string first;
    std::string second;
    bool operator==(const HostedCloudSuffixes&) const = default;
};

/// The build's suffixes (".zadivur.cloud" and ".zadivur.run").
HostedCloudSuffixes defaultHostedCloudSuffixes();
/// The suffixes in use (the build's unless replaced). Thread-safe.
HostedCloudSuffixes hostedCloudSuffixes();
/// Replaces the suffixes in use (for deployments under other names, and for tests on loopback).
void setHostedCloudSuffixes(HostedCloudSuffixes suffixes);

/// The URL has a host and the host ends with the first suffix or, failing that, the second.
bool isHostedCloud(const QUrl& url, const HostedCloudSuffixes& suffixes);
/// isHostedCloud() with the suffixes in use.
bool isHostedCloud(const QUrl& url);

/// How long a region list is reused after it was last replaced.
inline constexpr std::chrono::milliseconds regionListMaxAge { 30000 };
/// True when no list was ever received, or when more than 30 s have passed (30.0 s is fresh).
bool isRegionListStale(std::optional<RegionClock::time_point> lastRequested, RegionClock::time_point now);

/// "<http(s)>://host:port/settings/regions" from the provided address: every "ws" of the scheme
/// becomes "http"; user, password, query and fragment are dropped.
QUrl regionSettingsUrl(const QUrl& providedUrl);

/// The protocol's entries as regions, in order; entries whose "url" does not parse are dropped.
std::vector<RegionInfo> regionInfos(const zadivur::RegionSettings& settings);

/// The regions of a settings answer body (the protocol's JSON form; unknown fields fail).
/// Throws ParlaneError(regionManager, "Failed to parse region settings with error: ...") when
/// the body does not decode or yields no usable entry.
std::vector<RegionInfo> parseRegionSettings(const QByteArray& body);

/// The error of a settings answer with a status outside 200-299: 4xx is `validation`
/// ("Region settings error: HTTP <status>: <text>"), the rest `regionManager`
/// ("Failed to fetch region settings: HTTP <status>: <text>").
ParlaneError regionSettingsStatusError(int status, const QByteArray& body);

/// The remaining regions after the server reported `reported`: the regions that had failed
/// (in `all` but not in `remaining`) stay out; order as reported.
std::vector<RegionInfo> remainingAfterServerReport(const std::vector<RegionInfo>& all,
    const std::vector<RegionInfo>& remaining, const std::vector<RegionInfo>& reported);

/// "[RegionInfo(...), RegionInfo(...)]".
std::string regionListDescription(const std::vector<RegionInfo>& regions);

/// What the region failover does after a failed connect attempt.
enum class FailoverDecision {
    fail, // pass the error on (cancellation, validation, or not a network-type failure)
    tryNextRegion,
};
FailoverDecision failoverDecision(std::exception_ptr error);

} // namespace parlane
