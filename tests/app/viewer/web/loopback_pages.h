// A loopback HTTP server of fixed pages for web view tests; records the paths asked for.
#pragma once

#include <QHostAddress>
#include <QTcpServer>
#include <QTcpSocket>
#include <QUrl>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

namespace kovra::test {

class LoopbackPages : public QObject {
public:
    std::map<std::string, std::string> pages; // path → content (HTML, or script for \".js\")
    std::vector<std::string> asked;

    LoopbackPages()
    {
        server_.listen(QHostAddress::LocalHost, 0);
        connect(&server_, &QTcpServer::newConnection, this, [this] {
            while (auto* socket = server_.nextPendingConnection()) {
                connect(socket, &QTcpSocket::readyRead, socket, [this, socket] { answer(socket); });
                connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
            }
        });
    }
    QString origin() const { return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort()); }
    QUrl url(const QString& pathAndQuery) const { return QUrl(origin() + pathAndQuery); }
    int count(const std::string& path) const { return int(std::count(asked.begin(), asked.end(), path)); }

private:
    void answer(QTcpSocket* socket)
    {
        const QByteArray head = socket->peek(8192);
        if (!head.contains("\r\n\r\n"))
            return;
        socket->readAll();
        const auto line = head.left(head.indexOf("\r\n")).split(' ');
        const std::string target = line.size() > 1 ? line[1].toStdString() : "/";
        const std::string path = target.substr(0, target.find('?'));
        asked.push_back(path);
        QByteArray reply;
        if (auto it = pages.find(path); it != pages.end()) {
            const QByteArray type = path.ends_with(".js") ? "text/javascript" : "text/html; charset=utf-8";
            reply = "HTTP/1.1 200 OK\r\nContent-Type: " + type
                + "\r\nCache-Control: no-store\r\n"
                  "Connection: close\r\nContent-Length: "
                + QByteArray::number(qsizetype(it->second.size())) + "\r\n\r\n"
                + QByteArray::fromStdString(it->second);
        } else {
            reply = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        }
        socket->write(reply);
        socket->disconnectFromHost();
    }
    QTcpServer server_;
};

} // namespace kovra::test
