#include "parlane/core/http.h"

#include "parlane/core/network_access.h"
#include "parlane/support/parlane_error.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QStringDecoder>

namespace parlane {

namespace {
constexpr int kValidationTimeoutMs = 5000;
constexpr int kPrewarmTimeoutMs = 10000;
constexpr qsizetype kMaxMessageCharacters = 1024;
} // namespace

std::string HTTP::validationDetail(int status, const QByteArray& body)
{
    auto decoder = QStringDecoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = decoder.decode(body);
    QString message;
    if (!decoder.hasError())
        message = text.trimmed();
    if (message.isEmpty()) {
        message = QStringLiteral("(No server message)");
    } else {
        const QList<uint> characters = message.toUcs4();
        if (characters.size() > kMaxMessageCharacters)
            message = QString::fromUcs4(
                          reinterpret_cast<const char32_t*>(characters.constData()), kMaxMessageCharacters)
                + QStringLiteral("...");
    }
    return "HTTP " + std::to_string(status) + ": " + message.toStdString();
}

QUrl HTTP::prewarmUrl(const QUrl& url)
{
    QUrl result = url;
    QString scheme = url.scheme();
    scheme.replace(QStringLiteral("ws"), QStringLiteral("http"));
    result.setScheme(scheme);
    return result;
}

QCoro::Task<void> HTTP::requestValidation(QUrl url, std::string token)
{
    QNetworkRequest request(url);
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setTransferTimeout(kValidationTimeoutMs);
    request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(token));

    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(sharedNetworkManager().get(request));
    co_await replyFinished(reply.get());

    const QVariant statusAttribute = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!statusAttribute.isValid()) {
        if (reply->error() != QNetworkReply::NoError)
            throw NetworkTransportError(static_cast<int>(reply->error()), reply->errorString().toStdString());
        throw NetworkTransportError(badServerResponse, "bad server response");
    }
    const int status = statusAttribute.toInt();
    if (status >= 200 && status <= 299)
        co_return;
    const std::string detail = validationDetail(status, reply->readAll());
    if (status == 404)
        throw ParlaneError(ParlaneErrorType::serviceNotFound, detail);
    if (status >= 400 && status <= 499 && status != 429)
        throw ParlaneError(ParlaneErrorType::validation, detail);
    throw ParlaneError(ParlaneErrorType::network, "Validation endpoint error: " + detail);
}

QCoro::Task<void> HTTP::prewarmConnection(QUrl url)
{
    const QUrl target = prewarmUrl(url);
    if (!target.isValid()
        || (target.scheme() != QLatin1String("http") && target.scheme() != QLatin1String("https")))
        co_return;
    QNetworkRequest request(target);
    request.setTransferTimeout(kPrewarmTimeoutMs);
    std::unique_ptr<QNetworkReply, ReplyDeleter> reply(sharedNetworkManager().head(request));
    co_await replyFinished(reply.get());
}

} // namespace parlane
