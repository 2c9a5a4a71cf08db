#include "app/viewer/connect/viewer_http.h"

#include "app/account/cloud_endpoints.h"
#include "parlane/core/network_access.h"

#include <QNetworkAccessManager>

#include <cmath>
#include <memory>

namespace kovra::viewer_http {

std::optional<nlohmann::json> Reply::object() const
{
    auto parsed = nlohmann::json::parse(body.toStdString(), nullptr, false);
    if (!parsed.is_object())
        return std::nullopt;
    return parsed;
}

QCoro::Task<Reply> send(QNetworkRequest request, std::optional<QByteArray> body)
{
    return send(std::move(request), std::move(body), parlane::CancelToken());
}

QCoro::Task<Reply> send(QNetworkRequest request, std::optional<QByteArray> body, parlane::CancelToken cancel)
{
    auto sending = sendCloudRequest(std::move(request), std::move(body), QByteArray(), std::move(cancel));
    CloudReply answer = co_await sending;
    Reply out;
    out.status = answer.status;
    out.error = answer.error;
    out.errorText = std::move(answer.errorText);
    out.body = std::move(answer.body);
    if (!answer.retryAfter.isEmpty()) {
        bool ok = false;
        const double seconds = QString::fromLatin1(answer.retryAfter).trimmed().toDouble(&ok);
        if (ok && std::isfinite(seconds))
            out.retryAfter = seconds;
    }
    co_return out;
}

QNetworkRequest request(const QUrl& url, std::chrono::milliseconds timeout)
{
    QNetworkRequest r(url);
    r.setTransferTimeout(int(timeout.count()));
    r.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return r;
}

std::optional<QUrl> withQuery(
    const std::string& base, const std::vector<std::pair<std::string, std::string>>& items)
{
    QByteArray query;
    for (const auto& [key, value] : items) {
        if (!query.isEmpty())
            query += '&';
        query += QUrl::toPercentEncoding(QString::fromStdString(key)) + '='
            + QUrl::toPercentEncoding(QString::fromStdString(value));
    }
    QUrl url(QString::fromStdString(base), QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    if (!items.empty())
        url.setQuery(QString::fromLatin1(query), QUrl::StrictMode);
    if (!url.isValid())
        return std::nullopt;
    return url;
}

std::string urlHost(const std::string& address)
{
    if (address.find(':') != std::string::npos && address.front() != '[')
        return "[" + address + "]";
    return address;
}

std::string absolute(const QUrl& url)
{
    return url.toString(QUrl::FullyEncoded).toStdString();
}

} // namespace kovra::viewer_http
