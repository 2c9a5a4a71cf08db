#include "app/host/viewer_removal.h"

#include "app/account/cloud_endpoints.h"
#include "app/account/lan_auth.h"
#include "app/host/dev_token.h"
#include "app/shell/diag_log.h"
#include "engine/admission/occupants.h"

#include <QStringDecoder>
#include <QUrl>
#include <nlohmann/json.hpp>

#include <mutex>

namespace kovra {

std::string RemovalEndpoint::base(const std::string& legUrl)
{
    const std::string fallback = "http://127.0.0.1:7880";
    const QUrl url(QString::fromStdString(legUrl), QUrl::StrictMode);
    if (!url.isValid())
        return fallback;
    const QString scheme = url.scheme().toLower();
    if (scheme != QLatin1String("ws") && scheme != QLatin1String("http"))
        return fallback;
    const std::string host = url.host().toStdString();
    if (host.empty())
        return fallback;
    const int port = url.port(7880);
    return "http://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":"
        + std::to_string(port);
}

namespace ViewerRemoval {
namespace {

std::mutex minterLock;
std::function<std::string(const std::string&)>& minterSlot()
{
    static std::function<std::string(const std::string&)> minter = [](const std::string& room) {
        return DevToken::mintAdmin(room, LanAuth::kApiKey, LanAuth::secret(), 5);
    };
    return minter;
}

QCoro::Task<std::optional<std::string>> send(QNetworkRequest request, QByteArray body, std::string leg)
{
    const CloudReply reply = co_await sendCloudRequest(std::move(request), std::move(body));
    if (reply.status < 0)
        co_return leg + "-unreachable";
    if (reply.status == 200 || reply.status == 404)
        co_return std::nullopt;
    std::string reason = leg + " HTTP " + std::to_string(reply.status);
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString excerpt = decoder.decode(reply.body.left(200));
    if (!decoder.hasError() && !excerpt.isEmpty())
        reason += " " + excerpt.toStdString();
    co_return reason;
}

QCoro::Task<std::optional<std::string>> dropViaLocalServer(
    std::string room, std::string identity, std::string leg)
{
    const QUrl url(
        QString::fromStdString(RemovalEndpoint::base(leg) + "/twirp/zadivur.RoomService/RemoveParticipant"));
    if (!url.isValid())
        co_return std::string("bad-url");
    std::function<std::string(const std::string&)> minter;
    {
        std::lock_guard lock(minterLock);
        minter = minterSlot();
    }
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    request.setRawHeader(
        "Authorization", QByteArray::fromStdString("Bearer " + (minter ? minter(room) : std::string())));
    request.setTransferTimeout(5000);
    const nlohmann::json body { { "room", room }, { "identity", identity } };
    co_return co_await send(request, QByteArray::fromStdString(body.dump()), "lan");
}

QCoro::Task<std::optional<std::string>> dropViaWorker(std::string room, std::string identity, std::string leg)
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const auto url = endpoints.pairingUrl("/room/drop");
    if (!url)
        co_return std::string("bad-url");
    const nlohmann::json body { { "room", room }, { "identity", identity },
        { "installKey", deviceCredentialsSource()().installKey }, { "url", leg } };
    co_return co_await send(endpoints.jsonRequest(*url, std::chrono::seconds(6)),
        QByteArray::fromStdString(body.dump()), "relay");
}

} // namespace

void setAdminTokenMinter(std::function<std::string(const std::string& room)> minter)
{
    std::lock_guard lock(minterLock);
    minterSlot() = std::move(minter);
}

QCoro::Task<std::optional<std::string>> remove(std::string legUrl, std::string room, std::string identity)
{
    const bool relay = QString::fromStdString(legUrl).toLower().startsWith(QLatin1String("wss"));
    std::optional<std::string> result;
    if (relay)
        result = co_await dropViaWorker(room, identity, legUrl);
    else
        result = co_await dropViaLocalServer(room, identity, legUrl);
    DiagLog::shared().log(std::string("dropViewer: ") + (relay ? "relay (worker)" : "LAN (own server)")
        + " → " + (result ? "NOT removed: " + *result : "server accepted removal of " + identity));
    co_return result;
}

Remover remover()
{
    return [](std::string legUrl, std::string room, std::string identity) {
        return remove(std::move(legUrl), std::move(room), std::move(identity));
    };
}

void install()
{
    // Legs read the slot from their own threads: it is written once, before the first leg, and
    // later starts find the same hook in place.
    static std::once_flag once;
    std::call_once(once, [] { ParticipantRemoval::remover() = ParticipantRemoval::Remover { remover() }; });
}

} // namespace ViewerRemoval
} // namespace kovra
