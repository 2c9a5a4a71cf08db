#include "parlane/token/endpoint_token_source.h"

#include "parlane/core/http.h"
#include "parlane/core/network_access.h"
#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"
#include "parlane/types/coding_error.h"

#include <QNetworkAccessManager>
#include <QNetworkRequest>
#include <nlohmann/json.hpp>

#include <mutex>

namespace parlane {
namespace {

std::mutex& settingMutex()
{
    static std::mutex mutex;
    return mutex;
}

std::optional<QUrl>& settingValue()
{
    static std::optional<QUrl> value;
    return value;
}

bool usableBase(const QUrl& url)
{
    return url.isValid() && !url.isRelative() && !url.host().isEmpty()
        && (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"));
}

} // namespace

std::string EndpointTokenSource::refusalText(int status, const QUrl& url)
{
    const QUrl bare = url.adjusted(QUrl::RemoveUserInfo | QUrl::RemoveQuery | QUrl::RemoveFragment);
    return "HTTP " + std::to_string(status) + " from " + bare.toString().toStdString();
}

QCoro::Task<TokenSourceResponse> EndpointTokenSource::fetch(TokenRequestOptions options)
{
    const QUrl target = url();
    if (!target.isValid() || target.isRelative())
        throw ParlaneError(ParlaneErrorType::invalidParameter, "Token server URL is not set");
    const QByteArray body = QByteArray::fromStdString(options.toRequest().toJson().dump());

    QNetworkRequest request(target);
    request.setTransferTimeout(int(timeout().count()));
    // Custom headers first; a custom Content-Type keeps its value and gets ours after it.
    auto custom = headers();
    std::optional<std::string> customType;
    for (const auto& [name, value] : custom) {
        if (QByteArray::fromStdString(name).compare("content-type", Qt::CaseInsensitive) == 0) {
            customType = customType ? *customType + ", " + value : value;
            continue;
        }
        request.setRawHeader(QByteArray::fromStdString(name), QByteArray::fromStdString(value));
    }
    request.setRawHeader("Content-Type",
        QByteArray::fromStdString(customType ? *customType + ", application/json" : "application/json"));

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(
        sharedNetworkManager().sendCustomRequest(request, QByteArray::fromStdString(method()), body));
    co_await replyFinished(reply.get());

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) {
        if (reply->error() != QNetworkReply::NoError)
            throw NetworkTransportError(static_cast<int>(reply->error()), reply->errorString().toStdString());
        throw ParlaneError(
            ParlaneErrorType::network, "Error generating token from the token server, no response");
    }
    const int status = statusAttribute.toInt();
    if (status < 200 || status > 299) {
        const std::string received = refusalText(status, target);
        PARLANE_LOG_WARNING("EndpointTokenSource", "Token server refused the request: " + received);
        throw ParlaneError(
            ParlaneErrorType::network, "Error generating token from the token server, received " + received);
    }
    const auto json = nlohmann::json::parse(reply->readAll().toStdString(), nullptr, false);
    if (json.is_discarded())
        throw DecodingError("token response is not JSON");
    co_return TokenSourceResponse::fromJson(json);
}

CustomEndpointTokenSource::CustomEndpointTokenSource(QUrl url, std::string method,
    std::map<std::string, std::string> headers, std::chrono::milliseconds timeout)
    : m_url(std::move(url))
    , m_method(std::move(method))
    , m_headers(std::move(headers))
    , m_timeout(timeout)
{
}

std::string DevelopmentTokenSource::trimmedId(const std::string& id)
{
    const QString text = QString::fromStdString(id);
    // Whole code points, so letters outside the basic plane count.
    const QList<uint> points = text.toUcs4();
    qsizetype begin = 0, end = points.size();
    const auto keep = [&](uint point) {
        return QChar::isLetterOrNumber(char32_t(point)) || QChar::isMark(char32_t(point));
    };
    while (begin < end && !keep(points[begin]))
        ++begin;
    while (end > begin && !keep(points[end - 1]))
        --end;
    return QString::fromUcs4(reinterpret_cast<const char32_t*>(points.constData()) + begin, end - begin)
        .toStdString();
}

QUrl DevelopmentTokenSource::developmentServerBaseUrl()
{
    {
        std::lock_guard lock(settingMutex());
        if (settingValue())
            return usableBase(*settingValue()) ? *settingValue() : QUrl();
    }
    const QUrl fromEnvironment(qEnvironmentVariable("PARLANE_DEVELOPMENT_TOKEN_SERVER"), QUrl::StrictMode);
    return usableBase(fromEnvironment) ? fromEnvironment : QUrl();
}

void DevelopmentTokenSource::setDevelopmentServerBaseUrl(QUrl url)
{
    std::lock_guard lock(settingMutex());
    settingValue() = std::move(url);
}

DevelopmentTokenSource::DevelopmentTokenSource(std::string id, std::optional<QUrl> baseUrl)
    : m_id(trimmedId(id))
{
    QUrl base = baseUrl ? *baseUrl : developmentServerBaseUrl();
    if (usableBase(base)) {
        QString basePath = base.path();
        while (basePath.endsWith(QLatin1Char('/')))
            basePath.chop(1);
        base.setPath(basePath + QLatin1String(path));
        m_url = base;
    }
}

} // namespace parlane
