// A loopback QWebSocketServer for the client's WebSocket and signal client tests:
// records the upgrade requests and the frames it receives, and lets a test send
// frames to, close or drop the newest connection.
#pragma once

#include <QList>
#include <QNetworkRequest>
#include <QWebSocket>
#include <QWebSocketServer>

#include <functional>

namespace parlane::test {

class WsFixture {
public:
    WsFixture()
        : m_server(QStringLiteral("fixture"), QWebSocketServer::NonSecureMode)
    {
        QObject::connect(&m_server, &QWebSocketServer::newConnection, &m_server, [this] {
            while (QWebSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(&m_server);
                m_requests.push_back(socket->request());
                m_sockets.push_back(socket);
                QObject::connect(
                    socket, &QWebSocket::binaryMessageReceived, socket, [this](const QByteArray& data) {
                        m_received.push_back(data);
                        if (onBinary)
                            onBinary(data);
                    });
                if (onConnection)
                    onConnection(socket);
            }
        });
        m_server.listen(QHostAddress::LocalHost);
    }

    QUrl url(const QString& path = QStringLiteral("/rtc")) const
    {
        return QUrl(QStringLiteral("ws://127.0.0.1:%1%2").arg(m_server.serverPort()).arg(path));
    }
    quint16 port() const { return m_server.serverPort(); }
    QWebSocket* latest() const { return m_sockets.isEmpty() ? nullptr : m_sockets.back(); }
    const QList<QNetworkRequest>& requests() const { return m_requests; }
    const QList<QByteArray>& received() const { return m_received; }

    std::function<void(QWebSocket*)> onConnection;
    std::function<void(const QByteArray&)> onBinary;

private:
    QWebSocketServer m_server;
    QList<QWebSocket*> m_sockets;
    QList<QNetworkRequest> m_requests;
    QList<QByteArray> m_received;
};

} // namespace parlane::test
