#include "parlane/core/region_policy.h"

#include "parlane/core/http.h"
#include "parlane/support/cancel_token.h"

#include <google/protobuf/util/json_util.h>

#include <mutex>

namespace parlane {

namespace {
std::mutex g_suffixesMutex;
std::optional<HostedCloudSuffixes> g_suffixes; // guarded by g_suffixesMutex

bool endsWith(const QString& host, const std::string& suffix)
{
    return !suffix.empty() && host.endsWith(QString::fromStdString(suffix), Qt::CaseSensitive);
}
} // namespace

HostedCloudSuffixes defaultHostedCloudSuffixes()
{
    return { ".zadivur.cloud", ".zadivur.run" };
}

HostedCloudSuffixes hostedCloudSuffixes()
{
    std::lock_guard lock(g_suffixesMutex);
    return g_suffixes ? *g_suffixes : defaultHostedCloudSuffixes();
}

void setHostedCloudSuffixes(HostedCloudSuffixes suffixes)
{
    std::lock_guard lock(g_suffixesMutex);
    g_suffixes = std::move(suffixes);
}

bool isHostedCloud(const QUrl& url, const HostedCloudSuffixes& suffixes)
{
    const QString host = url.host();
    if (host.isEmpty())
        return false;
    return endsWith(host, suffixes.first) || endsWith(host, suffixes.second);
}

bool isHostedCloud(const QUrl& url)
{
    return isHostedCloud(url, hostedCloudSuffixes());
}

bool isRegionListStale(std::optional<RegionClock::time_point> lastRequested, RegionClock::time_point now)
{
    if (!lastRequested)
        return true;
    return now - *lastRequested > regionListMaxAge;
}

QUrl regionSettingsUrl(const QUrl& providedUrl)
{
    QUrl url;
    QString scheme = providedUrl.scheme();
    scheme.replace(QStringLiteral("ws"), QStringLiteral("http"));
    url.setScheme(scheme);
    url.setHost(providedUrl.host());
    url.setPort(providedUrl.port());
    url.setPath(QStringLiteral("/settings/regions"));
    return url;
}

std::vector<RegionInfo> regionInfos(const zadivur::RegionSettings& settings)
{
    std::vector<RegionInfo> regions;
    regions.reserve(static_cast<std::size_t>(settings.regions_size()));
    for (const auto& entry : settings.regions()) {
        if (auto region = RegionInfo::fromPB(entry))
            regions.push_back(std::move(*region));
    }
    return regions;
}

std::vector<RegionInfo> parseRegionSettings(const QByteArray& body)
{
    const std::string prefix = "Failed to parse region settings with error: ";
    zadivur::RegionSettings settings;
    google::protobuf::util::JsonParseOptions options;
    options.ignore_unknown_fields = false;
    const auto status = google::protobuf::util::JsonStringToMessage(
        google::protobuf::StringPiece(body.constData(), static_cast<std::size_t>(body.size())), &settings,
        options);
    if (!status.ok())
        throw ParlaneError(ParlaneErrorType::regionManager, prefix + std::string(status.message()));
    auto regions = regionInfos(settings);
    if (regions.empty()) {
        const ParlaneError empty(
            ParlaneErrorType::regionManager, std::string("Fetched region data is empty."));
        throw ParlaneError(ParlaneErrorType::regionManager, prefix + empty.localizedDescription(),
            std::make_exception_ptr(empty));
    }
    return regions;
}

ParlaneError regionSettingsStatusError(int status, const QByteArray& body)
{
    const std::string detail = HTTP::validationDetail(status, body);
    if (status >= 400 && status <= 499)
        return ParlaneError(ParlaneErrorType::validation, "Region settings error: " + detail);
    return ParlaneError(ParlaneErrorType::regionManager, "Failed to fetch region settings: " + detail);
}

std::vector<RegionInfo> remainingAfterServerReport(const std::vector<RegionInfo>& all,
    const std::vector<RegionInfo>& remaining, const std::vector<RegionInfo>& reported)
{
    const auto contains = [](const std::vector<RegionInfo>& list, const RegionInfo& region) {
        return std::find(list.begin(), list.end(), region) != list.end();
    };
    std::vector<RegionInfo> failed;
    for (const auto& region : all) {
        if (!contains(remaining, region))
            failed.push_back(region);
    }
    std::vector<RegionInfo> result;
    for (const auto& region : reported) {
        if (!contains(failed, region))
            result.push_back(region);
    }
    return result;
}

std::string regionListDescription(const std::vector<RegionInfo>& regions)
{
    std::string text = "[";
    for (std::size_t i = 0; i < regions.size(); ++i) {
        if (i > 0)
            text += ", ";
        text += regions[i].description();
    }
    return text + "]";
}

FailoverDecision failoverDecision(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const CancellationError&) {
        return FailoverDecision::fail;
    } catch (const ParlaneError& parlaneError) {
        if (parlaneError.type() == ParlaneErrorType::validation)
            return FailoverDecision::fail;
    } catch (...) {
    }
    return isRetryableForRegionFailover(error) ? FailoverDecision::tryNextRegion : FailoverDecision::fail;
}

} // namespace parlane
