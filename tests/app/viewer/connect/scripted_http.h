// A loopback HTTP server that answers from a script and records what it was asked: the host
// gateway and the pairing service as the viewer's connection code meets them, with chosen faults.
#pragma once

#include <QTcpServer>
#include <QTcpSocket>
#include <QUrlQuery>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra::test {

struct ScriptedRequest {
    std::string method;
    std::string path;
    QUrlQuery query;
    std::map<std::string, std::string> headers; // names lower-cased
    std::string body;
};

struct ScriptedAnswer {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    bool silent = false; // never answer (the client's time-out ends the exchange)
};

class ScriptedHttp {
public:
    using Script = std::function<ScriptedAnswer(const ScriptedRequest&)>;

    explicit ScriptedHttp(Script script = {})
        : script_(std::move(script))
    {
        QObject::connect(&server_, &QTcpServer::newConnection, [this] {
            while (QTcpSocket* s = server_.nextPendingConnection()) {
                s->setParent(&server_);
                QObject::connect(s, &QTcpSocket::readyRead, s, [this, s] { onReadable(s); });
            }
        });
        server_.listen(QHostAddress::LocalHost, 0);
    }

    uint16_t port() const { return server_.serverPort(); }
    void setScript(Script script) { script_ = std::move(script); }
    const std::vector<ScriptedRequest>& requests() const { return requests_; }
    std::vector<ScriptedRequest> requestsTo(const std::string& path) const
    {
        std::vector<ScriptedRequest> out;
        for (const auto& r : requests_)
            if (r.path == path)
                out.push_back(r);
        return out;
    }
    void clear() { requests_.clear(); }

private:
    void onReadable(QTcpSocket* s)
    {
        QByteArray& buffer = buffers_[s];
        buffer += s->readAll();
        const qsizetype end = buffer.indexOf("\r\n\r\n");
        if (end < 0)
            return;
        ScriptedRequest request;
        const QList<QByteArray> lines = buffer.left(end).split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0).toStdString();
        const QByteArray target = first.value(1);
        const qsizetype q = target.indexOf('?');
        request.path = (q < 0 ? target : target.left(q)).toStdString();
        if (q >= 0)
            request.query = QUrlQuery(QString::fromLatin1(target.mid(q + 1)));
        qsizetype length = 0;
        for (int i = 1; i < lines.size(); ++i) {
            const qsizetype colon = lines[i].indexOf(':');
            if (colon <= 0)
                continue;
            const std::string name = lines[i].left(colon).trimmed().toLower().toStdString();
            const std::string value = lines[i].mid(colon + 1).trimmed().toStdString();
            request.headers[name] = value;
            if (name == "content-length")
                length = std::stoll(value);
        }
        if (buffer.size() < end + 4 + length)
            return;
        request.body = buffer.mid(end + 4, length).toStdString();
        buffers_.erase(s);
        requests_.push_back(request);
        const ScriptedAnswer a = script_ ? script_(request) : ScriptedAnswer { 404, "not found", {}, false };
        if (a.silent)
            return;
        std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Type: application/json\r\n"
            + "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
        for (const auto& [name, value] : a.headers)
            head += name + ": " + value + "\r\n";
        s->write(QByteArray::fromStdString(head + "\r\n" + a.body));
        s->disconnectFromHost();
    }

    Script script_;
    QTcpServer server_;
    std::map<QTcpSocket*, QByteArray> buffers_;
    std::vector<ScriptedRequest> requests_;
};

} // namespace kovra::test
