// Where the maker's pairing and relay services are, and the static bearer credential their calls
// carry: settings with built-in defaults, read from the app's settings on every use.
#pragma once

#include "parlane/support/cancel_token.h"
#include "platform/defaults.h"

#include <QByteArray>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kovra {

struct CloudEndpoints {
    /// The pairing service ("https://…"), its WebSocket origin ("wss://…"), the relay media server
    /// the host falls back to, and the cloud web viewer's origin.
    std::string pairingBase;
    std::string pairingSocketOrigin;
    std::string defaultRelayUrl;
    std::string webViewerOrigin;
    /// The assist service's origin: its pages take the web console cookie too.
    std::string assistOrigin;
    /// The account service ("https://…"): sign-in, token exchange and renewal.
    std::string accountBase;
    /// The update feed's base ("https://…", no trailing "/"): "<base>/<app key>/appcast.json".
    std::string updateFeedBase;
    /// The static bearer credential (64 lower-case hex characters). Never logged.
    std::string bearer;
    /// Plain http/ws bases are used only when this test setting is on; otherwise such a base is
    /// refused, so the credential never leaves unencrypted.
    bool allowPlain = false;

    /// The settings "cloud.pairingBase", "cloud.pairingSocketOrigin", "cloud.defaultRelayUrl",
    /// "cloud.webViewerOrigin", "cloud.assistOrigin", "cloud.accountBase", "cloud.updateFeedBase",
    /// "cloud.bearer" and "cloud.allowPlainForTests" of the app's standard settings, each falling back to its
    /// built-in default.
    static CloudEndpoints current();

    /// base + path, or none when the base's scheme is not allowed (https; http only with allowPlain).
    std::optional<QUrl> pairingUrl(const std::string& pathAndQuery) const;
    /// The account service's base + path, by the same rule.
    std::optional<QUrl> accountUrl(const std::string& pathAndQuery) const;
    /// The web viewer's origin + path, by the same rule.
    std::optional<QUrl> webViewerUrl(const std::string& pathAndQuery) const;
    /// The socket origin + path: wss, or ws only with allowPlain.
    std::optional<QUrl> socketUrl(const std::string& pathAndQuery) const;
    /// The host name of the pairing service (for log lines).
    std::string pairingHost() const;

    /// A JSON POST to the pairing service with the bearer credential and a transfer time-out.
    QNetworkRequest jsonRequest(
        const QUrl& url, std::chrono::milliseconds timeout, bool withBearer = true) const;
};

/// This Mac's device id and install key as the pairing service knows them (the account layer
/// keeps them in the settings "device_id_v1" and "install_key_v1"). The install key is a secret:
/// it is sent to the pairing service and never logged.
struct DeviceCredentials {
    std::string deviceId;
    std::string installKey;
};
/// The source every pairing call reads them from; replaceable (tests, the account layer).
std::function<DeviceCredentials()>& deviceCredentialsSource();

/// What came back from one pairing-service call.
struct CloudReply {
    int status = -1; // the HTTP status, -1 when no HTTP answer came
    QNetworkReply::NetworkError error = QNetworkReply::NoError;
    QString errorText;
    QByteArray body;
    QByteArray retryAfter; // the raw "Retry-After" header, empty when absent
};

/// Sends `request` (POST with `body`, or GET when `body` is none; `method` names another verb, such
/// as "PUT") on the main thread's shared network manager and waits for the answer. Certificates are
/// always verified. Cancelling `cancel` aborts the exchange: it then ends with
/// QNetworkReply::OperationCanceledError.
QCoro::Task<CloudReply> sendCloudRequest(QNetworkRequest request, std::optional<QByteArray> body,
    QByteArray method = {}, parlane::CancelToken cancel = {});

} // namespace kovra
