// Pasted and scheme links: a bare room name, or a URL whose query (or fragment) names the room and
// may carry relay credentials and a pairing secret.
#include "app/account/cloud_endpoints.h"
#include "app/shell/diag_log.h"
#include "app/viewer/connect/viewer_api.h"
#include "app/viewer/connect/viewer_http.h"

#include <QUrlQuery>

namespace kovra::ViewerLink {
namespace {

// A link's relay URL is trusted only on the configured relay host (and scheme): with a foreign
// URL the native seat would join a stranger's server and send this Mac's keyboard there.
bool onConfiguredRelay(const std::string& wss)
{
    const CloudEndpoints endpoints = CloudEndpoints::current();
    const QUrl configured(QString::fromStdString(endpoints.defaultRelayUrl));
    const QUrl given(QString::fromStdString(wss));
    if (!given.isValid() || given.host().isEmpty() || configured.host().isEmpty())
        return false;
    return given.scheme() == configured.scheme()
        && given.host().compare(configured.host(), Qt::CaseInsensitive) == 0
        && given.port(-1) == configured.port(-1);
}

} // namespace

std::optional<Parsed> parse(const std::string& text)
{
    const QString trimmed = QString::fromStdString(text).trimmed();
    if (trimmed.isEmpty())
        return std::nullopt;
    const QUrl url(trimmed, QUrl::StrictMode);
    if (!url.isValid() || url.scheme().isEmpty())
        return Parsed { trimmed.toStdString(), std::nullopt, std::nullopt, std::nullopt };
    // The query's items first, then the fragment's; the first item of a name wins. "+" stays "+".
    QList<std::pair<QString, QString>> items
        = QUrlQuery(url.query(QUrl::FullyEncoded)).queryItems(QUrl::FullyDecoded);
    items += QUrlQuery(url.fragment(QUrl::FullyEncoded)).queryItems(QUrl::FullyDecoded);
    auto value = [&](const char* name) -> std::optional<std::string> {
        for (const auto& [key, v] : items)
            if (key == QLatin1String(name))
                return v.toStdString();
        return std::nullopt;
    };
    const auto room = value("room");
    if (!room || room->empty())
        return std::nullopt;
    return Parsed { *room, value("url"), value("token"), value("secret") };
}

QCoro::Task<std::optional<QUrl>> connectURL(Parsed link)
{
    std::string wss, token;
    if (link.wss && link.token && !link.wss->empty() && !link.token->empty()
        && onConfiguredRelay(*link.wss)) {
        wss = *link.wss;
        token = *link.token;
    } else {
        if (link.wss && link.token && !link.wss->empty() && !link.token->empty())
            DiagLog::shared().log("viewer: a link named a media server that is not the configured relay ("
                + QUrl(QString::fromStdString(*link.wss)).host().toStdString()
                + "); minting relay credentials for its room instead");
        const auto minting = ViewerAPI::mintViewerTokenWithShape(link.room, false);
        const ViewerAPI::MintResult mint = co_await minting;
        if (!mint.creds)
            co_return std::nullopt;
        wss = mint.creds->first;
        token = mint.creds->second;
    }
    const auto page = ViewerAPI::relayPageUrl(wss, link.room, token, "", "");
    if (!page)
        co_return std::nullopt;
    NativeSeat::registerCreds(viewer_http::absolute(*page), NativeSeatCreds { wss, token, "relay" });
    co_return page;
}

} // namespace kovra::ViewerLink
