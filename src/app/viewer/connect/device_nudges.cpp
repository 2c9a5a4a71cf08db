// Account calls about the person's Macs without a session: nudges and their progress, the health
// verdict, the account-wide label, and renaming (label first, else a nickname on this Mac).
#include "app/account/cloud_endpoints.h"
#include "app/shell/diag_log.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/support/json_fields.h"

namespace kovra::ViewerAPI {
namespace {

constexpr int kLabelLimit = 48;

// The request of an account call, or none when signed out or the address cannot be formed.
std::optional<QNetworkRequest> accountRequest(
    const std::string& path, const std::vector<std::pair<std::string, std::string>>& query, bool json)
{
    const auto account = viewerConnectServices().accountToken();
    if (!account)
        return std::nullopt;
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto base = endpoints.pairingUrl(path);
    const auto url = base ? viewer_http::withQuery(base->toString().toStdString(), query) : std::nullopt;
    if (!url)
        return std::nullopt;
    QNetworkRequest request = json ? endpoints.jsonRequest(*url, std::chrono::seconds(8))
                                   : viewer_http::request(*url, std::chrono::seconds(8));
    if (!json)
        request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + endpoints.bearer));
    request.setRawHeader("X-Kovra-Account", QByteArray::fromStdString(*account));
    return request;
}

} // namespace

QCoro::Task<std::optional<std::string>> nudge(std::string deviceId, std::string action)
{
    const auto request = accountRequest("/device/nudge", {}, true);
    if (!request)
        co_return std::nullopt;
    const auto sending = viewer_http::send(*request,
        QByteArray::fromStdString(nlohmann::json { { "deviceId", deviceId }, { "action", action } }.dump()));
    const viewer_http::Reply reply = co_await sending;
    const auto answer = reply.status == 200 ? reply.object() : std::nullopt;
    co_return answer ? json_fields::stringField(*answer, "id") : std::nullopt;
}

QCoro::Task<std::optional<NudgeState>> nudgeState(std::string deviceId, std::string id)
{
    const auto request
        = accountRequest("/device/nudge/status", { { "deviceId", deviceId }, { "id", id } }, false);
    if (!request)
        co_return std::nullopt;
    const auto sending = viewer_http::send(*request, std::nullopt);
    const viewer_http::Reply reply = co_await sending;
    const auto answer = reply.status == 200 ? reply.object() : std::nullopt;
    const auto state = answer ? json_fields::stringField(*answer, "state") : std::nullopt;
    if (!state)
        co_return std::nullopt;
    co_return NudgeState { *state, json_fields::boolField(*answer, "ok").value_or(false),
        json_fields::stringField(*answer, "note").value_or("") };
}

QCoro::Task<std::optional<std::string>> health(std::string deviceId)
{
    const auto request = accountRequest("/device/health", { { "deviceId", deviceId } }, false);
    if (!request)
        co_return std::nullopt;
    const auto sending = viewer_http::send(*request, std::nullopt);
    const viewer_http::Reply reply = co_await sending;
    const auto answer = reply.status == 200 ? reply.object() : std::nullopt;
    co_return answer ? json_fields::stringField(*answer, "verdict") : std::nullopt;
}

QCoro::Task<bool> setLabel(std::string deviceId, std::string label)
{
    const auto request = accountRequest("/device/label", {}, true);
    if (!request)
        co_return false;
    const std::string cut = trimmedAndCut(label, kLabelLimit);
    const auto sending = viewer_http::send(*request,
        QByteArray::fromStdString(nlohmann::json { { "deviceId", deviceId }, { "label", cut } }.dump()));
    const viewer_http::Reply reply = co_await sending;
    if (!reply.http()) {
        DiagLog::shared().log(
            "rename: label for " + deviceId + " not sent (" + reply.errorText.toStdString() + ")");
        co_return false;
    }
    const auto answer = reply.status == 200 ? reply.object() : std::nullopt;
    const bool ok = answer && json_fields::boolField(*answer, "ok").value_or(false);
    DiagLog::shared().log(ok
            ? "rename: label for " + deviceId + " saved for the whole account"
            : "rename: label for " + deviceId + " refused (HTTP " + std::to_string(reply.status) + ")");
    co_return ok;
}

} // namespace kovra::ViewerAPI

namespace kovra::DeviceRename {

QCoro::Task<void> save(std::string name, ViewerDevice device, std::function<QCoro::Task<void>()> refresh)
{
    const std::string cut = trimmedAndCut(name, 48);
    const auto labelling = ViewerAPI::setLabel(device.deviceId, cut);
    if (co_await labelling) {
        // The account label names it everywhere now.
        DeviceAliases::shared().set(std::nullopt, device.deviceId);
        if (refresh) {
            const auto refreshing = refresh();
            co_await refreshing;
        }
        co_return;
    }
    DeviceAliases::shared().set(cut, device.deviceId);
    DiagLog::shared().log("rename: " + device.deviceId + " is named \"" + cut + "\" on this computer only");
}

} // namespace kovra::DeviceRename
