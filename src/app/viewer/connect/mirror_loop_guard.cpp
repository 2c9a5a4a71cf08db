#include "app/viewer/connect/mirror_loop_guard.h"

#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/support/json_fields.h"

#include <QNetworkRequest>
#include <QUrlQuery>

namespace kovra::MirrorLoopGuard {

std::optional<QUrl> probeURL(const QUrl& sessionURL, const std::string& myDeviceId)
{
    if (myDeviceId.empty())
        return std::nullopt;
    if (sessionURL.scheme() != "http" || sessionURL.port() != 7883 || sessionURL.host().isEmpty())
        return std::nullopt;
    std::string id = myDeviceId;
    if (id.rfind("kovra-", 0) == 0)
        id.erase(0, 6);
    QUrl probe;
    probe.setScheme("http");
    probe.setHost(sessionURL.host());
    probe.setPort(7883);
    probe.setPath("/showing");
    QUrlQuery query;
    query.addQueryItem("device", QString::fromStdString(id));
    query.addQueryItem("release", "1");
    probe.setQuery(query);
    return probe;
}

std::optional<bool> parse(const QByteArray& body)
{
    const auto j = nlohmann::json::parse(body.toStdString(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return std::nullopt;
    return json_fields::boolField(j, "showing");
}

QCoro::Task<std::optional<bool>> targetIsShowingMe(QUrl sessionURL, std::string myDeviceId)
{
    const auto url = probeURL(sessionURL, myDeviceId);
    if (!url)
        co_return std::nullopt;
    QNetworkRequest request = viewer_http::request(*url, std::chrono::milliseconds(800));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    const auto sending = viewer_http::send(request, std::nullopt);
    const viewer_http::Reply reply = co_await sending;
    if (reply.status != 200)
        co_return std::nullopt;
    co_return parse(reply.body);
}

} // namespace kovra::MirrorLoopGuard
