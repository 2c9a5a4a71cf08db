#include "app/account/prefs_sync.h"

#include "app/account/cloud_endpoints.h"
#include "app/account/device_identity.h"
#include "app/account/prefs_document.h"
#include "app/shell/diag_log.h"
#include "parlane/support/continuation.h"

#include <chrono>

namespace kovra {
namespace {

constexpr std::chrono::seconds kTimeout { 8 };

// The document's request, or none when signed out or the service's address is refused.
std::optional<QNetworkRequest> authorized()
{
    const auto& token = PrefsSync::links().accountToken;
    const auto account = token ? token() : std::nullopt;
    if (!account)
        return std::nullopt;
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/prefs");
    if (!url)
        return std::nullopt;
    QNetworkRequest request = endpoints.jsonRequest(*url, kTimeout);
    request.setRawHeader("X-Kovra-Account", QByteArray::fromStdString(*account));
    return request;
}

// The network manager is the main thread's: a push from elsewhere is queued there.
void onMain(std::function<void()> work)
{
    const auto main = parlane::Executor::main();
    if (main.isCurrent())
        work();
    else
        main.post(std::move(work));
}

// Sends one PUT and hands its status (-1: no HTTP answer) to `done`, if any.
void put(nlohmann::json body, std::function<void(int status)> done = {})
{
    onMain([body = std::move(body), done = std::move(done)]() mutable {
        const auto request = authorized();
        if (!request)
            return;
        auto send = [](QNetworkRequest request, QByteArray body,
                        std::function<void(int)> done) -> QCoro::Task<void> {
            const CloudReply reply = co_await sendCloudRequest(request, body, QByteArrayLiteral("PUT"));
            if (done)
                done(reply.status);
        };
        auto task = send(*request, QByteArray::fromStdString(body.dump()), std::move(done));
        (void)task;
    });
}

} // namespace

PrefsSync::Links& PrefsSync::links()
{
    static Links links;
    return links;
}

PrefsSync::Owners PrefsSync::Owners::standard()
{
    if (const auto& make = links().standardOwners)
        return make();
    return Owners(platform::Defaults::standard());
}

QCoro::Task<void> PrefsSync::pull()
{
    co_await pull(Owners::standard());
}

QCoro::Task<void> PrefsSync::pull(Owners owners)
{
    auto request = authorized();
    if (!request)
        co_return;
    request->setHeader(QNetworkRequest::ContentTypeHeader, QVariant());
    const CloudReply reply = co_await sendCloudRequest(*request, std::nullopt);
    if (reply.status != 200)
        co_return;
    const auto document = nlohmann::json::parse(reply.body.toStdString(), nullptr, false);
    if (!document.is_object())
        co_return;
    const PrefsDocument prefs = PrefsDocument::read(document, owners.deviceId ? owners.deviceId() : "");
    if (owners.tileLayout)
        owners.tileLayout(document);
    if (owners.lockPolicy) {
        const std::string word = owners.lockPolicy(prefs.lockPolicy, prefs.lockPolicyUpdatedAt);
        if (owners.log)
            owners.log("kovra lock: account policy sync " + word + " (remote stamp "
                + std::to_string(prefs.lockPolicyUpdatedAt) + ")");
    }
    if (const auto theme = themeToTake(prefs, owners.defaults.integer(kThemeStampKey))) {
        if (owners.theme)
            owners.theme(*theme);
        owners.defaults.setInteger(kThemeStampKey, prefs.themeUpdatedAt);
    }
    if (const auto on = intentToTake(prefs, owners.defaults.integer(rail::kIntentStampKey))) {
        // The stamp first: the controller stores the intent itself and never pushes it back.
        owners.defaults.setInteger(rail::kIntentStampKey, prefs.device->updatedAt);
        if (owners.intent)
            owners.intent(*on);
    }
}

void PrefsSync::pushTileLayout(const std::string& layout, std::int64_t stamp)
{
    put(tileLayoutBody(layout, stamp));
}

void PrefsSync::pushLockPolicy(const std::string& json, std::int64_t stamp)
{
    put(lockPolicyBody(json, stamp), [stamp](int status) {
        DiagLog::shared().log("kovra lock: account policy push HTTP " + std::to_string(status) + " (stamp "
            + std::to_string(stamp) + ")");
    });
}

void PrefsSync::pushTheme(const std::string& schemeId)
{
    const std::int64_t stamp = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::system_clock::now().time_since_epoch())
                                   .count();
    platform::Defaults::standard().setInteger(kThemeStampKey, stamp);
    put(themeBody(schemeId, stamp));
}

void PrefsSync::pushDeviceState()
{
    const platform::Defaults defaults = platform::Defaults::standard();
    put(deviceStateBody(account::DeviceIdentity::id(), defaults.boolValue(rail::kIntentKey),
        defaults.integer(rail::kIntentStampKey)));
}

} // namespace kovra
