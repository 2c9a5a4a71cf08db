// The client's two plain HTTP requests to a media server: the join validation
// asked after a failed WebSocket join, and the connection prewarm.
#pragma once

#include <QUrl>
#include <qcoro/qcorotask.h>

#include <string>

namespace parlane {

/// Static requests through one shared network access manager, created on first use
/// on the main thread. Call from the main thread.
class HTTP {
public:
    /// URL-loading error code of an answer that is not an HTTP response.
    static constexpr int badServerResponse = -1011;

    /// GET `url` with "Authorization: Bearer <token>" (5 s, no cache). Succeeds for
    /// 2xx; other statuses fail with ParlaneError (404 serviceNotFound, other 4xx but
    /// 429 validation, the rest network). Transport failures throw NetworkTransportError.
    static QCoro::Task<void> requestValidation(QUrl url, std::string token);

    /// HEAD the server (ws -> http, wss -> https) to warm name resolution, TCP and TLS.
    /// Never fails; the outcome is discarded.
    static QCoro::Task<void> prewarmConnection(QUrl url);

    /// "HTTP <status>: <message>" where the message is the trimmed UTF-8 body cut to
    /// 1024 characters plus "...", or "(No server message)".
    static std::string validationDetail(int status, const QByteArray& body);
    /// The HTTP form of a WebSocket URL (every "ws" of the scheme becomes "http").
    static QUrl prewarmUrl(const QUrl& url);
};

} // namespace parlane
