#include "client_frame_guard.h"

#include "server_log.h"

#include <QTcpSocket>
#include <QWebSocket>

#include <utility>

namespace kovra::zadivur_server {

ClientFrameGuard::ClientFrameGuard(QTcpSocket* socket, qint64 requestBytes)
    : QObject(socket)
    , socket_(socket)
    , scanner_(uint64_t(std::max<qint64>(0, requestBytes)))
{
    connect(socket, &QTcpSocket::readyRead, this, &ClientFrameGuard::onArrival);
    onArrival(); // what came with the request
}

void ClientFrameGuard::attach(QWebSocket* webSocket)
{
    webSocket_ = webSocket;
    if (scanner_.broken())
        reject();
}

void ClientFrameGuard::onArrival()
{
    if (scanner_.broken() || !socket_->isOpen())
        return;
    // Everything since the last arrival stays in the buffer under a transaction: what the readers
    // took meanwhile is the difference between the buffer with and without it.
    const qint64 unread = socket_->bytesAvailable();
    if (socket_->isTransactionStarted())
        socket_->rollbackTransaction();
    const qint64 held = socket_->bytesAvailable();
    const qint64 taken = std::max<qint64>(0, held - unread);

    qint64 fresh = held - scannedHeld_;
    const qint64 passed
        = std::min<qint64>(fresh, qint64(std::min<uint64_t>(scanner_.skippable(), INT64_MAX)));
    scanner_.pass(uint64_t(passed));
    fresh -= passed;
    if (fresh > 0) {
        const QByteArray all = socket_->peek(held);
        const qint64 from = held - fresh;
        scanner_.feed(std::string_view(all.constData() + from, size_t(all.size() - from)));
    }
    if (taken > 0)
        socket_->skip(taken);
    scannedHeld_ = held - taken;
    socket_->startTransaction();
    if (scanner_.broken())
        reject();
}

void ClientFrameGuard::reject()
{
    if (socket_->isTransactionStarted())
        socket_->rollbackTransaction();
    if (webSocket_) {
        webSocket_->close(QWebSocketProtocol::CloseCodeProtocolError, QStringLiteral("unmasked frame"));
    } else {
        socket_->abort();
    }
    if (std::exchange(rejected_, true))
        return;
    logLine("signal: unmasked frame from " + socket_->peerAddress().toString().toStdString()
        + "; closing (1002)");
}

} // namespace kovra::zadivur_server
