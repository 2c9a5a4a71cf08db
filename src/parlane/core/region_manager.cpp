#include "parlane/core/region_manager.h"

#include "parlane/core/network_access.h"
#include "parlane/support/continuation.h"
#include "parlane/support/logger.h"
#include "parlane/support/value_helpers.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

namespace parlane {

namespace {
constexpr const char* kRegionManagerLog = "RegionManager";
constexpr int kSettingsTimeoutMs = 60000;

// Aborts a reply still running (a fetch given up) before freeing it.
struct AbortingReplyDeleter {
    void operator()(QNetworkReply* reply) const
    {
        if (!reply)
            return;
        if (reply->isRunning())
            reply->abort();
        reply->deleteLater();
    }
};

// Waits for `handle` without tying its task to this waiter: a cancelled waiter leaves, the
// shared fetch goes on for the others.
template <typename T> QCoro::Task<T> awaitShared(TaskHandle<T> handle, CancelToken cancel)
{
    cancel.checkCancellation();
    CancelRegistration registration;
    co_return co_await withContinuation<T>([&](Continuation<T> c) {
        registration
            = cancel.onCancel([c] { c.resumeThrowing(std::make_exception_ptr(CancellationError())); });
        [](TaskHandle<T> task, Continuation<T> c) -> QCoro::Task<void> {
            try {
                auto value = task.value();
                if constexpr (std::is_void_v<T>) {
                    co_await value;
                    c.resume();
                } else {
                    c.resume(co_await value);
                }
            } catch (...) {
                c.resumeThrowing(std::current_exception());
            }
        }(handle, c);
    });
}
} // namespace

RegionManager::RegionManager(QUrl providedUrl, Clock clock)
    : m_providedUrl(std::move(providedUrl))
    , m_clock(clock ? std::move(clock) : Clock([] { return RegionClock::now(); }))
{
}

RegionManager::~RegionManager()
{
    if (m_settingsFetchTask)
        m_settingsFetchTask->cancel();
}

std::shared_ptr<RegionManager> RegionManager::create(QUrl providedUrl, Clock clock)
{
    return std::shared_ptr<RegionManager>(new RegionManager(std::move(providedUrl), std::move(clock)));
}

void RegionManager::cancel()
{
    if (m_settingsFetchTask)
        m_settingsFetchTask->cancel();
    m_settingsFetchTask.reset();
    m_settingsFetchTaskId.reset();
}

void RegionManager::resetAttempts(bool onlyIfExhausted)
{
    if (onlyIfExhausted && !m_state.remaining.empty())
        return;
    if (!m_state.all.empty())
        m_state.remaining = m_state.all;
}

void RegionManager::markFailed(const RegionInfo& region)
{
    std::erase(m_state.remaining, region);
}

bool RegionManager::shouldRequestSettings() const
{
    if (!isHostedCloud(m_providedUrl))
        return false;
    return isRegionListStale(m_state.lastRequested, m_clock());
}

void RegionManager::prepareSettingsFetch(const std::string& token)
{
    if (!shouldRequestSettings())
        return;
    startSettingsFetchIfNeeded(token);
}

QCoro::Task<RegionInfo> RegionManager::resolveBest(std::string token, CancelToken cancel)
{
    auto self = shared_from_this();
    auto request = requestSettingsIfNeeded(std::move(token), cancel);
    co_await request;
    if (m_state.remaining.empty())
        throw ParlaneError(ParlaneErrorType::regionManager, std::string("No more remaining regions."));
    RegionInfo best = m_state.remaining.front();
    PARLANE_LOG_DEBUG(kRegionManagerLog, "[Region] Resolved region: " + best.description());
    co_return best;
}

QCoro::Task<void> RegionManager::requestSettingsIfNeeded(std::string token, CancelToken cancel)
{
    auto self = shared_from_this();
    if (!isHostedCloud(m_providedUrl))
        throw ParlaneError(ParlaneErrorType::onlyForCloud);
    if (!shouldRequestSettings())
        co_return;
    auto fetch = startSettingsFetchIfNeeded(token);
    auto wait = awaitShared(fetch, cancel);
    co_await wait;
}

TaskHandle<std::vector<RegionInfo>> RegionManager::startSettingsFetchIfNeeded(const std::string& token)
{
    if (m_settingsFetchTask)
        return *m_settingsFetchTask;
    const QUuid id = QUuid::createUuid();
    m_settingsFetchTaskId = id;
    auto self = shared_from_this();
    auto task = spawn([self, id, providedUrl = m_providedUrl, token](
                          CancelToken cancel) -> QCoro::Task<std::vector<RegionInfo>> {
        std::vector<RegionInfo> regions;
        std::exception_ptr failure;
        try {
            auto fetch = fetchRegionSettings(providedUrl, token, cancel);
            const QByteArray body = co_await fetch;
            regions = parseRegionSettings(body);
            cancel.checkCancellation();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            PARLANE_LOG_ERROR(
                kRegionManagerLog, "[Region] Failed to fetch region settings: " + errorText(failure));
            self->clearSettingsFetchTask(id);
            std::rethrow_exception(failure);
        }
        self->applyFetchedRegions(regions);
        self->clearSettingsFetchTask(id);
        co_return regions;
    });
    m_settingsFetchTask = task;
    return task;
}

void RegionManager::applyFetchedRegions(std::vector<RegionInfo> regions)
{
    PARLANE_LOG_DEBUG(kRegionManagerLog, "[Region] all regions: " + regionListDescription(regions));
    m_state.all = regions;
    m_state.remaining = std::move(regions);
    m_state.lastRequested = m_clock();
}

void RegionManager::clearSettingsFetchTask(const QUuid& id)
{
    if (m_settingsFetchTaskId != id)
        return;
    m_settingsFetchTaskId.reset();
    m_settingsFetchTask.reset();
}

void RegionManager::updateFromServerReportedRegions(const zadivur::RegionSettings& settings)
{
    if (!isHostedCloud(m_providedUrl))
        return;
    auto reported = regionInfos(settings);
    if (reported.empty())
        return;
    auto remaining = remainingAfterServerReport(m_state.all, m_state.remaining, reported);
    PARLANE_LOG_INFO(kRegionManagerLog,
        "[Region] Updating regions from server-reported settings (" + std::to_string(reported.size())
            + "), remaining: " + std::to_string(remaining.size()));
    m_state.all = std::move(reported);
    m_state.remaining = std::move(remaining);
    m_state.lastRequested = m_clock();
}

QCoro::Task<QByteArray> RegionManager::fetchRegionSettings(
    QUrl providedUrl, std::string token, CancelToken cancel)
{
    cancel.checkCancellation();
    QNetworkRequest request(regionSettingsUrl(providedUrl));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(kSettingsTimeoutMs);
    request.setRawHeader("authorization", QByteArray("Bearer ") + QByteArray::fromStdString(token));

    std::unique_ptr<QNetworkReply, AbortingReplyDeleter> reply(sharedNetworkManager().get(request));
    CancelRegistration registration;
    co_await withContinuation<void>([&](Continuation<void> c) {
        if (reply->isFinished()) {
            c.resume();
            return;
        }
        QObject::connect(reply.get(), &QNetworkReply::finished, reply.get(), [c] { c.resume(); });
        registration
            = cancel.onCancel([c] { c.resumeThrowing(std::make_exception_ptr(CancellationError())); });
    });

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) {
        if (reply->error() != QNetworkReply::NoError)
            throw NetworkTransportError(static_cast<int>(reply->error()), reply->errorString().toStdString());
        throw ParlaneError(ParlaneErrorType::regionManager, std::string("Failed to fetch region settings"));
    }
    const int status = statusAttribute.toInt();
    const QByteArray body = reply->readAll();
    if (status < 200 || status > 299)
        throw regionSettingsStatusError(status, body);
    co_return body;
}

std::shared_ptr<RegionManager> regionManagerFor(
    RegionManagerSlot& slot, const QUrl& url, RegionManager::Clock clock)
{
    std::shared_ptr<RegionManager> replaced;
    std::shared_ptr<RegionManager> result;
    if (isHostedCloud(url)) {
        slot.mutate([&](std::shared_ptr<RegionManager>& stored) {
            if (stored && regionManagerKey(stored->providedUrl()) == regionManagerKey(url)) {
                result = stored;
                return;
            }
            replaced = std::move(stored);
            stored = RegionManager::create(url, clock);
            result = stored;
        });
    } else {
        slot.mutate([&](std::shared_ptr<RegionManager>& stored) { replaced = std::move(stored); });
    }
    if (replaced)
        replaced->cancel();
    return result;
}

QCoro::Task<QUrl> connectWithCloudRegionFailover(std::shared_ptr<RegionManager> regionManager,
    QUrl initialUrl, std::optional<RegionInfo> initialRegion, std::string token,
    RegionConnectAttempt fullConnectSequence, RegionAttemptCleanUp cleanUp, CancelToken cancel)
{
    QUrl currentUrl = std::move(initialUrl);
    std::optional<RegionInfo> currentRegion = std::move(initialRegion);
    for (;;) {
        std::exception_ptr failure;
        try {
            auto attempt = fullConnectSequence(currentUrl, token);
            co_await attempt;
            co_return currentUrl;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failoverDecision(failure) == FailoverDecision::fail)
            std::rethrow_exception(failure);
        if (currentRegion) {
            PARLANE_LOG_DEBUG(
                kRegionManagerLog, "Connect failed with region: " + currentRegion->description());
            regionManager->markFailed(*currentRegion);
        }
        cancel.checkCancellation();
        if (cleanUp) {
            auto tearDown = cleanUp();
            co_await tearDown;
        }
        auto resolve = regionManager->resolveBest(token, cancel);
        RegionInfo next = co_await resolve;
        currentUrl = next.url();
        currentRegion = std::move(next);
    }
}

} // namespace parlane
