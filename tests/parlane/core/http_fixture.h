// A tiny HTTP server on loopback for the client's HTTP requests: answers every
// request with a scripted status and body and records what it received.
#pragma once

#include <QByteArray>
#include <QList>
#include <QTcpServer>
#include <QTcpSocket>

namespace parlane::test {

class HttpFixture {
public:
    struct Request {
        QByteArray method;
        QByteArray path;
        QList<QByteArray> headerLines;
    };

    HttpFixture()
    {
        QObject::connect(&m_server, &QTcpServer::newConnection, &m_server, [this] {
            while (QTcpSocket* socket = m_server.nextPendingConnection()) {
                socket->setParent(&m_server);
                QObject::connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { onRead(socket); });
            }
        });
        m_server.listen(QHostAddress::LocalHost);
    }

    quint16 port() const { return m_server.serverPort(); }
    void answer(int status, QByteArray body)
    {
        m_status = status;
        m_body = std::move(body);
    }
    /// Sends a "Location" header with every answer (for redirects); empty sends none.
    void setLocation(QByteArray location) { m_location = std::move(location); }
    /// Accept connections but never answer.
    void setSilent(bool silent) { m_silent = silent; }
    const QList<Request>& requests() const { return m_requests; }

private:
    void onRead(QTcpSocket* socket)
    {
        QByteArray& buffer = m_buffers[socket];
        buffer += socket->readAll();
        const auto end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        Request request;
        const QList<QByteArray> first = lines.front().trimmed().split(' ');
        request.method = first.value(0);
        request.path = first.value(1);
        for (qsizetype i = 1; i < lines.size(); ++i)
            request.headerLines.push_back(lines[i].trimmed());
        m_requests.push_back(request);
        buffer.clear();
        if (m_silent)
            return;
        QByteArray response = "HTTP/1.1 " + QByteArray::number(m_status)
            + " Status\r\nContent-Length: " + QByteArray::number(request.method == "HEAD" ? 0 : m_body.size())
            + (m_location.isEmpty() ? QByteArray() : "\r\nLocation: " + m_location)
            + "\r\nConnection: close\r\n\r\n";
        if (request.method != "HEAD")
            response += m_body;
        socket->write(response);
        socket->disconnectFromHost();
    }

    QTcpServer m_server;
    QHash<QTcpSocket*, QByteArray> m_buffers;
    QList<Request> m_requests;
    int m_status = 200;
    QByteArray m_body;
    QByteArray m_location;
    bool m_silent = false;
};

} // namespace parlane::test
