// Watches what a client sends on an admitted WebSocket upgrade and closes the connection with
// 1002 (protocol error) at the first unmasked frame, before the WebSocket library acts on it.
#pragma once

#include "client_frames.h"

#include <QObject>
#include <QPointer>

class QTcpSocket;
class QWebSocket;

namespace kovra::zadivur_server {

class ClientFrameGuard : public QObject {
public:
    /// Made before the WebSocket server reads from `socket` (so it sees each arrival first), and
    /// lives as the socket's child. `requestBytes`: the upgrade request at the front of the stream.
    ClientFrameGuard(QTcpSocket* socket, qint64 requestBytes);
    /// The WebSocket made from the socket, closed with 1002 on a broken frame; before it exists, a
    /// broken frame aborts the connection.
    void attach(QWebSocket* webSocket);

private:
    void onArrival();
    void reject();

    QTcpSocket* socket_;
    QPointer<QWebSocket> webSocket_;
    ClientFrameScanner scanner_;
    // The readers' consumption is followed through a read transaction the guard restarts at each
    // arrival: the bytes at the front of the buffer it has read already, not yet taken by them.
    qint64 scannedHeld_ = 0;
    bool rejected_ = false;
};

} // namespace kovra::zadivur_server
