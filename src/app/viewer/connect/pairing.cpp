// Pairing by code: the viewer asks the pairing service to forward a request to the host that owns
// a six-character code and polls for the answer; the host lists and answers waiting requests.
#include "app/account/cloud_endpoints.h"
#include "app/viewer/connect/viewer_answers.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/connect/viewer_services.h"
#include "app/viewer/support/json_fields.h"

#include <QString>

namespace kovra::ViewerAPI {
namespace {

const QString kPairAlphabet = QStringLiteral("ABCDEFGHJKLMNPQRSTUVWXYZ23456789");

} // namespace

std::string normalizedPairCode(const std::string& typed)
{
    const QString upper = QString::fromStdString(typed).toUpper();
    QString kept;
    for (const QChar c : upper)
        if (kPairAlphabet.contains(c))
            kept.append(c);
    return kept.toStdString();
}

QCoro::Task<std::optional<PairRequest>> requestPair(std::string typed)
{
    const std::string code = normalizedPairCode(typed);
    if (code.size() != 6)
        co_return std::nullopt;
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/pair/request-code");
    if (!url)
        co_return std::nullopt;
    QNetworkRequest request = endpoints.jsonRequest(*url, std::chrono::seconds(8));
    if (auto account = viewerConnectServices().accountToken())
        request.setRawHeader("X-Kovra-Account", QByteArray::fromStdString(*account));
    std::string name = viewerConnectServices().thisMacName();
    if (name.empty())
        name = "Mac";
    const auto sending = viewer_http::send(
        request, QByteArray::fromStdString(nlohmann::json { { "code", code }, { "name", name } }.dump()));
    const viewer_http::Reply reply = co_await sending;
    const auto answer = reply.status == 200 ? reply.object() : std::nullopt;
    if (!answer)
        co_return std::nullopt;
    const auto rid = json_fields::stringField(*answer, "rid");
    const auto deviceId = json_fields::stringField(*answer, "deviceId");
    if (!rid || !deviceId)
        co_return std::nullopt;
    co_return PairRequest { *rid, *deviceId,
        json_fields::stringField(*answer, "deviceName").value_or("that computer") };
}

QCoro::Task<PollResult> pollPair(PairRequest request)
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/pair/poll");
    const auto withItems = url ? viewer_http::withQuery(url->toString().toStdString(),
                               { { "deviceId", request.deviceId }, { "rid", request.rid } })
                               : std::nullopt;
    if (!withItems)
        co_return PollResult { "error", std::nullopt };
    QNetworkRequest get = viewer_http::request(*withItems, std::chrono::seconds(8));
    get.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + endpoints.bearer));
    const auto sending = viewer_http::send(get, std::nullopt);
    const viewer_http::Reply reply = co_await sending;
    const auto answer = reply.status == 200 ? reply.object() : std::nullopt;
    const auto status = answer ? json_fields::stringField(*answer, "status") : std::nullopt;
    if (!status)
        co_return PollResult { "error", std::nullopt };
    if (*status != "approved")
        co_return PollResult { *status, std::nullopt };
    const auto grant = json_fields::stringField(*answer, "grant");
    if (!grant || grant->empty())
        co_return PollResult { "approved", std::nullopt };
    // Keyed by the host the request went to, not by what the device object says.
    GrantStore::shared().set(*grant, request.deviceId);
    const auto device = answer->find("device");
    if (device == answer->end() || !device->is_object())
        co_return PollResult { "approved", std::nullopt };
    const auto id = json_fields::stringField(*device, "deviceId");
    if (!id)
        co_return PollResult { "approved", std::nullopt };
    ViewerDevice row;
    row.deviceId = *id;
    row.room = json_fields::stringField(*device, "room").value_or("kovra-" + *id);
    row.name = json_fields::stringField(*device, "name").value_or(request.deviceName);
    row.platform = json_fields::stringField(*device, "platform").value_or("mac");
    row.lastSeen = json_fields::numberField(*device, "lastSeen").value_or(0);
    co_return PollResult { "approved", row };
}

QCoro::Task<bool> cancelPair(PairRequest request)
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/pair/cancel");
    if (!url)
        co_return false;
    const auto sending = viewer_http::send(endpoints.jsonRequest(*url, std::chrono::seconds(8)),
        QByteArray::fromStdString(
            nlohmann::json { { "deviceId", request.deviceId }, { "rid", request.rid } }.dump()));
    const viewer_http::Reply reply = co_await sending;
    co_return reply.status == 200;
}

QCoro::Task<std::vector<IncomingPair>> incomingPairRequests()
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const DeviceCredentials self = deviceCredentialsSource()();
    const auto url = endpoints.pairingUrl("/pair/requests");
    const auto withItems = url ? viewer_http::withQuery(url->toString().toStdString(),
                               { { "deviceId", self.deviceId }, { "installKey", self.installKey } })
                               : std::nullopt;
    if (!withItems)
        co_return std::vector<IncomingPair> {};
    const auto sending
        = viewer_http::send(viewer_http::request(*withItems, std::chrono::seconds(60)), std::nullopt);
    const viewer_http::Reply reply = co_await sending;
    const auto answer = reply.status == 200 ? reply.object() : std::nullopt;
    co_return answer ? readIncomingPairs(*answer) : std::vector<IncomingPair> {};
}

QCoro::Task<bool> respondPair(std::string rid, bool approve)
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/pair/approve");
    if (!url)
        co_return false;
    const DeviceCredentials self = deviceCredentialsSource()();
    // The host proves itself by its install key, not by the bearer credential.
    const auto sending = viewer_http::send(endpoints.jsonRequest(*url, std::chrono::seconds(8), false),
        QByteArray::fromStdString(nlohmann::json { { "deviceId", self.deviceId },
            { "installKey", self.installKey }, { "rid", rid },
            { "approve", approve } }.dump()));
    const viewer_http::Reply reply = co_await sending;
    co_return reply.status == 200;
}

} // namespace kovra::ViewerAPI
