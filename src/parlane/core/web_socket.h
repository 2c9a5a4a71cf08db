// The signalling WebSocket: opening with the access token as a Bearer header,
// incoming frames as an asynchronous sequence, binary sends, normal closure.
#pragma once

#include "parlane/support/cancel_token.h"
#include "parlane/types/connect_options.h"

#include <QByteArray>
#include <QNetworkRequest>
#include <QString>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <string>
#include <variant>

namespace parlane {

/// One WebSocket connection, confined to the thread that opened it (with a Qt loop).
/// Created open; never reopened. Releasing the last reference closes it.
class WebSocket : public std::enable_shared_from_this<WebSocket> {
public:
    /// One received frame: binary data or text.
    using Message = std::variant<QByteArray, QString>;

    /// Connects and returns once the upgrade was accepted. Fails with a ParlaneError:
    /// `network` for transport, TLS, upgrade failures and the opening time-out
    /// (ConnectOptions::socketConnectTimeoutInterval, 10 s without options), `cancelled`
    /// when `cancel` fires first (the connection is then closed).
    static QCoro::Task<std::shared_ptr<WebSocket>> open(
        QUrl url, std::string token, std::optional<ConnectOptions> options, CancelToken cancel = {});

    /// The opening request: "Authorization: Bearer <token>" and the opening time-out.
    static QNetworkRequest makeRequest(
        const QUrl& url, const std::string& token, const std::optional<ConnectOptions>& options);

    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    /// The next frame, or nothing once the connection is closed (by either side) or
    /// `cancel` fires (which also closes it). Frames received before a remote close are
    /// delivered first. A receive failure on a live connection throws a mapped
    /// ParlaneError once. Only one reader at a time.
    QCoro::Task<std::optional<Message>> next(CancelToken cancel = {});

    /// Writes one binary frame; throws NetworkTransportError when the socket is not open
    /// or refuses the write.
    QCoro::Task<void> send(QByteArray data);

    /// Closes with code 1000; a pending reader gets nothing. Safe to call repeatedly.
    void close();

    bool isClosed() const;

    struct Impl;

private:
    WebSocket();
    std::unique_ptr<Impl> m_impl;
};

} // namespace parlane
