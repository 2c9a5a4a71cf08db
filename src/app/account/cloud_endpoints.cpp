#include "app/account/cloud_endpoints.h"

#include "app/account/device_identity.h"
#include "app/shell/diag_log.h"
#include "parlane/core/network_access.h"
#include "platform/crypto.h"
#include "platform/defaults.h"

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QPointer>

#include <memory>
#include <mutex>

namespace kovra {
namespace {

// Built-in values; each is a setting of the same name under "cloud.".
constexpr const char* kPairingBase = "https://pair.kovradesktop.app";
constexpr const char* kPairingSocketOrigin = "wss://pair.kovradesktop.app";
constexpr const char* kDefaultRelayUrl = "wss://relay.kovradesktop.app";
constexpr const char* kWebViewerOrigin = "https://view.kovradesktop.app";
constexpr const char* kAssistOrigin = "https://assist.kovradesktop.app";
constexpr const char* kAccountBase = "https://account.kovradesktop.app";
constexpr const char* kUpdateFeedBase = "https://updates.kovradesktop.app";
constexpr const char* kBearer = "5d1c0a7e93f24b6a8e0c4f1b7a2d9e63c8b5f0a1d4e7c2b9f6a3d0e8c1b4a7f2";

std::string setting(const platform::Defaults& defaults, const char* key, const char* fallback)
{
    auto value = defaults.string(key);
    return value && !value->empty() ? *value : std::string(fallback);
}

std::optional<QUrl> joined(
    const std::string& base, const std::string& path, const char* secure, const char* plain, bool allowPlain)
{
    QUrl url(QString::fromStdString(base + path));
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    const QString scheme = url.scheme().toLower();
    if (scheme == QLatin1String(secure) || (allowPlain && scheme == QLatin1String(plain)))
        return url;
    return std::nullopt;
}

} // namespace

std::function<DeviceCredentials()>& deviceCredentialsSource()
{
    static std::function<DeviceCredentials()> source = [] {
        return DeviceCredentials { account::DeviceIdentity::id(), account::DeviceIdentity::installKey() };
    };
    return source;
}

QCoro::Task<CloudReply> sendCloudRequest(
    QNetworkRequest request, std::optional<QByteArray> body, QByteArray method, parlane::CancelToken cancel)
{
    auto& manager = parlane::sharedNetworkManager();
    std::unique_ptr<QNetworkReply, parlane::ReplyDeleter> reply(!method.isEmpty()
            ? manager.sendCustomRequest(request, method, body.value_or(QByteArray()))
            : body ? manager.post(request, *body)
                   : manager.get(request));
    // The abort runs on the main thread, where the reply lives; a reply already gone is left.
    const parlane::CancelRegistration aborting
        = cancel.onCancel([target = QPointer<QNetworkReply>(reply.get())] {
              QMetaObject::invokeMethod(
                  QCoreApplication::instance(),
                  [target] {
                      if (target)
                          target->abort();
                  },
                  Qt::QueuedConnection);
          });
    co_await parlane::replyFinished(reply.get());
    CloudReply out;
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    out.status = status.isValid() ? status.toInt() : -1;
    out.error = reply->error();
    out.errorText = reply->errorString();
    out.body = reply->readAll();
    out.retryAfter = reply->rawHeader("Retry-After");
    co_return out;
}

CloudEndpoints CloudEndpoints::current()
{
    const platform::Defaults defaults = platform::Defaults::standard();
    CloudEndpoints e;
    e.pairingBase = setting(defaults, "cloud.pairingBase", kPairingBase);
    e.pairingSocketOrigin = setting(defaults, "cloud.pairingSocketOrigin", kPairingSocketOrigin);
    e.defaultRelayUrl = setting(defaults, "cloud.defaultRelayUrl", kDefaultRelayUrl);
    e.webViewerOrigin = setting(defaults, "cloud.webViewerOrigin", kWebViewerOrigin);
    e.assistOrigin = setting(defaults, "cloud.assistOrigin", kAssistOrigin);
    e.accountBase = setting(defaults, "cloud.accountBase", kAccountBase);
    e.updateFeedBase = setting(defaults, "cloud.updateFeedBase", kUpdateFeedBase);
    while (!e.updateFeedBase.empty() && e.updateFeedBase.back() == '/')
        e.updateFeedBase.pop_back();
    e.bearer = setting(defaults, "cloud.bearer", kBearer);
    e.allowPlain = defaults.boolValue("cloud.allowPlainForTests");
    while (!e.pairingBase.empty() && e.pairingBase.back() == '/')
        e.pairingBase.pop_back();
    while (!e.webViewerOrigin.empty() && e.webViewerOrigin.back() == '/')
        e.webViewerOrigin.pop_back();
    while (!e.accountBase.empty() && e.accountBase.back() == '/')
        e.accountBase.pop_back();
    while (!e.pairingSocketOrigin.empty() && e.pairingSocketOrigin.back() == '/')
        e.pairingSocketOrigin.pop_back();
    return e;
}

std::optional<QUrl> CloudEndpoints::pairingUrl(const std::string& pathAndQuery) const
{
    return joined(pairingBase, pathAndQuery, "https", "http", allowPlain);
}

std::optional<QUrl> CloudEndpoints::accountUrl(const std::string& pathAndQuery) const
{
    return joined(accountBase, pathAndQuery, "https", "http", allowPlain);
}

std::optional<QUrl> CloudEndpoints::webViewerUrl(const std::string& pathAndQuery) const
{
    return joined(webViewerOrigin, pathAndQuery, "https", "http", allowPlain);
}

std::optional<QUrl> CloudEndpoints::socketUrl(const std::string& pathAndQuery) const
{
    return joined(pairingSocketOrigin, pathAndQuery, "wss", "ws", allowPlain);
}

std::string CloudEndpoints::pairingHost() const
{
    return QUrl(QString::fromStdString(pairingBase)).host().toStdString();
}

QNetworkRequest CloudEndpoints::jsonRequest(
    const QUrl& url, std::chrono::milliseconds timeout, bool withBearer) const
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QByteArrayLiteral("application/json"));
    if (withBearer)
        request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + bearer));
    request.setTransferTimeout(int(timeout.count()));
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    return request;
}

} // namespace kovra
