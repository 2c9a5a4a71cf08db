// The Room's side of the hosted-cloud region lookup: its one region manager, and the
// region prepared ahead of connect.
#include "parlane/core/http.h"
#include "parlane/core/region_manager.h"
#include "parlane/core/region_policy.h"
#include "parlane/core/room.h"
#include "parlane/core/room_private.h"
#include "parlane/support/value_helpers.h"

namespace parlane {

using namespace room_detail;

namespace {

/// Warms the HTTP connection to `url` in the background; the outcome is only logged.
void startPrewarm(QUrl url)
{
    startTask(
        [url](CancelToken) -> QCoro::Task<void> {
            co_await HTTP::prewarmConnection(url);
            PARLANE_LOG_DEBUG(kLogType, "Prepared connection to " + url.toString().toStdString());
        },
        "Task error: ");
}

} // namespace

std::shared_ptr<RegionManager> Room::regionManager(const QUrl& url)
{
    return regionManagerFor(m_regionManager, url);
}

std::optional<RegionInfo> Room::consumePreparedRegion(const QUrl& url)
{
    const auto [prepared, providedUrl] = m_state.read(
        [](const State& state) { return std::make_pair(state.preparedRegion, state.providedUrl); });
    const bool matches = providedUrl && regionManagerKey(*providedUrl) == regionManagerKey(url);
    if (prepared && !matches)
        PARLANE_LOG_INFO(
            kLogType, "Discarding prepared region, URL changed to " + url.toString().toStdString());
    m_state.mutate([](State& state) { state.preparedRegion.reset(); });
    return matches ? prepared : std::nullopt;
}

QCoro::Task<void> Room::prepareConnection(std::string url, std::optional<std::string> token)
{
    auto self = shared_from_this();
    const auto state = m_state.get(&State::connectionState);
    if (state != ConnectionState::disconnected)
        throw ParlaneError(ParlaneErrorType::stateMismatch,
            "Cannot prepare connection when in state " + parlane::description(state));
    const QUrl parsed(QString::fromStdString(url), QUrl::StrictMode);
    if (!parsed.isValid() || !isValidForConnect(parsed))
        throw ParlaneError(ParlaneErrorType::failedToParseUrl, "Invalid URL: " + url);
    PARLANE_LOG_DEBUG(kLogType, "Preparing connection to " + url);

    if (!isHostedCloud(parsed) || !token) {
        startPrewarm(parsed);
        co_return;
    }
    m_state.mutate([&](State& s) {
        s.providedUrl = parsed;
        s.token = token;
        s.preparedRegion.reset();
    });
    auto manager = regionManager(parsed);
    if (!manager) {
        startPrewarm(parsed);
        co_return;
    }
    auto resolving = manager->resolveBest(*token);
    const RegionInfo region = co_await resolving;
    m_state.mutate([&](State& s) { s.preparedRegion = region; });
    startPrewarm(region.url());
}

} // namespace parlane
