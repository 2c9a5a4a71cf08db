// The region list of one hosted-cloud media-server address, and the connect loop that fails
// over from region to region.
#pragma once

#include "parlane/core/region_policy.h"
#include "parlane/support/cancel_token.h"
#include "parlane/support/state_sync.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/region_info.h"
#include "zadivur_rtc.pb.h"

#include <QUrl>
#include <QUuid>
#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

/// Holds and refreshes the regions of `providedUrl` (fetched from "/settings/regions" and
/// reused for 30 s), and the regions not yet marked failed. Confined to the thread that
/// created it (the main thread); operations run one at a time there, and the settings fetch
/// applies its result between them. Concurrent callers share one fetch.
class RegionManager : public std::enable_shared_from_this<RegionManager> {
public:
    using Clock = std::function<RegionClock::time_point()>;

    struct State {
        /// When the lists were last replaced by a fetch or a server report.
        std::optional<RegionClock::time_point> lastRequested;
        /// The latest full list, in the order received.
        std::vector<RegionInfo> all;
        /// The regions not marked failed since the last reset, same order.
        std::vector<RegionInfo> remaining;
    };

    /// `clock` defaults to the steady clock (tests pass a manual one).
    static std::shared_ptr<RegionManager> create(QUrl providedUrl, Clock clock = {});
    ~RegionManager();
    RegionManager(const RegionManager&) = delete;
    RegionManager& operator=(const RegionManager&) = delete;

    const QUrl& providedUrl() const { return m_providedUrl; }
    State state() const { return m_state; }
    /// Whether a settings fetch is in flight.
    bool isFetching() const { return m_settingsFetchTask.has_value(); }

    /// Cancels the fetch in flight, if any, and forgets it; the lists stay.
    void cancel();
    /// Refills `remaining` from `all` (when `all` is not empty); with `onlyIfExhausted`,
    /// only when `remaining` is empty.
    void resetAttempts(bool onlyIfExhausted);
    /// Removes `region` (same id) from `remaining`.
    void markFailed(const RegionInfo& region);
    /// False for an address that is not hosted-cloud; else whether the list is missing or
    /// older than 30 s.
    bool shouldRequestSettings() const;
    /// Starts a fetch in the background when the list is missing or stale; never waits.
    void prepareSettingsFetch(const std::string& token);
    /// The first remaining region (fetching the list first when needed; it stays in the
    /// list). Throws ParlaneError(regionManager, "No more remaining regions.") when none is
    /// left, ParlaneError(onlyForCloud) for an address that is not hosted-cloud, or the
    /// fetch's error. Cancelling `cancel` ends this wait only, not a shared fetch.
    QCoro::Task<RegionInfo> resolveBest(std::string token, CancelToken cancel = {});
    /// Takes the server's region list: failed regions stay out of `remaining`.
    void updateFromServerReportedRegions(const zadivur::RegionSettings& settings);

    /// Waits for a fetch when shouldRequestSettings() is true.
    QCoro::Task<void> requestSettingsIfNeeded(std::string token, CancelToken cancel = {});
    /// The fetch in flight, or a new one.
    TaskHandle<std::vector<RegionInfo>> startSettingsFetchIfNeeded(const std::string& token);

    /// GET of the settings (60 s, no cache, bearer token); the body of a 2xx answer.
    /// Throws NetworkTransportError when the request fails, ParlaneError otherwise.
    static QCoro::Task<QByteArray> fetchRegionSettings(
        QUrl providedUrl, std::string token, CancelToken cancel);

private:
    RegionManager(QUrl providedUrl, Clock clock);
    void applyFetchedRegions(std::vector<RegionInfo> regions);
    void clearSettingsFetchTask(const QUuid& id);

    const QUrl m_providedUrl;
    const Clock m_clock;
    State m_state;
    std::optional<TaskHandle<std::vector<RegionInfo>>> m_settingsFetchTask;
    std::optional<QUuid> m_settingsFetchTaskId;
};

/// A room's slot for its one region manager.
using RegionManagerSlot = StateSync<std::shared_ptr<RegionManager>>;

/// The manager for `url` kept in `slot`: for a hosted-cloud URL the stored one when its
/// address has the same region-manager key, else a new one stored in its place (the
/// replaced one is cancelled); for any other URL none, and a stored one is dropped and
/// cancelled.
std::shared_ptr<RegionManager> regionManagerFor(
    RegionManagerSlot& slot, const QUrl& url, RegionManager::Clock clock = {});

/// One connect attempt to a server URL (the full connect sequence).
using RegionConnectAttempt = std::function<QCoro::Task<void>(QUrl url, std::string token)>;
/// Tears the failed attempt down before the next one (a clean-up for a full reconnect).
using RegionAttemptCleanUp = std::function<QCoro::Task<void>()>;

/// Connects to `initialUrl`, then, while failures are of the network kind, marks the failed
/// region and tries the best remaining one. Returns the URL that connected; fails with the
/// first error that is not retryable, with the error of resolveBest() (so "No more remaining
/// regions." once every region failed), or with CancellationError when `cancel` is cancelled.
QCoro::Task<QUrl> connectWithCloudRegionFailover(std::shared_ptr<RegionManager> regionManager,
    QUrl initialUrl, std::optional<RegionInfo> initialRegion, std::string token,
    RegionConnectAttempt fullConnectSequence, RegionAttemptCleanUp cleanUp, CancelToken cancel = {});

} // namespace parlane
