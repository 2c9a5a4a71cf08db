#include "signal_server.h"

#include "admission_policy.h"
#include "server_log.h"

#include <QDateTime>
#include <QPointer>
#include <QSslCertificate>
#include <QSslConfiguration>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpSocket>
#include <QTimer>

#include <utility>

namespace kovra::zadivur_server {
namespace {

constexpr int kHttpIdleMs = 10000;
constexpr int kReasonLimit = 1024;

bool endsWith(const std::string& s, const std::string& suffix)
{
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

} // namespace

SignalServer::SignalServer(ServerSettings settings, KeySet keys, MediaBackend& backend, QObject* parent)
    : QObject(parent)
    , settings_(std::move(settings))
    , keys_(std::move(keys))
    , backend_(backend)
    , ws_(QStringLiteral("zadivur-server"), QWebSocketServer::NonSecureMode)
{
    connect(&tcp_, &QTcpServer::newConnection, this, &SignalServer::onNewConnection);
    // A TLS connection is pending once its handshake has completed.
    connect(&tls_, &QTcpServer::pendingConnectionAvailable, this, [this] {
        while (QTcpSocket* socket = tls_.nextPendingConnection())
            acceptConnection(socket);
    });
    connect(&tls_, &QSslServer::errorOccurred, this, [](QSslSocket* socket, QAbstractSocket::SocketError) {
        logLine("wss: connection from " + socket->peerAddress().toString().toStdString()
            + " failed: " + socket->errorString().toStdString());
    });
    tls_.setHandshakeTimeout(kHttpIdleMs);
    connect(&ws_, &QWebSocketServer::newConnection, this, &SignalServer::onWebSocket);
    ws_.setHandshakeTimeout(std::chrono::milliseconds(10000));
}

SignalServer::~SignalServer()
{
    rooms_.clear();
}

bool SignalServer::listen(const QHostAddress& address, uint16_t port)
{
    return tcp_.listen(address, port);
}

uint16_t SignalServer::port() const
{
    return tcp_.serverPort();
}

bool SignalServer::listenTls(const QHostAddress& address, uint16_t port, const TlsIdentity& identity)
{
    const QSslCertificate certificate(identity.certificatePem, QSsl::Pem);
    QSslKey key(identity.privateKeyPem, QSsl::Ec, QSsl::Pem);
    if (key.isNull())
        key = QSslKey(identity.privateKeyPem, QSsl::Rsa, QSsl::Pem);
    if (certificate.isNull() || key.isNull()) {
        tlsError_ = QStringLiteral("unusable TLS certificate or key (PEM, EC or RSA)");
        return false;
    }
    if (!QSslSocket::supportsSsl()) {
        tlsError_ = QStringLiteral("no TLS support in this Qt build");
        return false;
    }
    QSslConfiguration config = QSslConfiguration::defaultConfiguration();
    config.setLocalCertificate(certificate);
    config.setPrivateKey(key);
    config.setPeerVerifyMode(QSslSocket::VerifyNone); // clients present no certificate
    tls_.setSslConfiguration(config);
    if (!tls_.listen(address, port)) {
        tlsError_ = tls_.errorString();
        return false;
    }
    return true;
}

uint16_t SignalServer::tlsPort() const
{
    return tls_.serverPort();
}

Room* SignalServer::room(const std::string& name) const
{
    auto it = rooms_.find(name);
    return it == rooms_.end() ? nullptr : it->second.get();
}

Room& SignalServer::roomNamed(const std::string& name)
{
    auto& slot = rooms_[name];
    if (!slot) {
        slot = std::make_unique<Room>(name, settings_, backend_);
        logLine("room " + name + " created (" + slot->sid() + ")");
        slot->setTokenMinter([this](const AccessClaims& claims) {
            auto key = keys_.find(claims.issuer);
            return key == keys_.end() ? std::string() : mintAccessToken(claims, key->second);
        });
        Room* raw = slot.get();
        connect(raw, &Room::becameEmpty, this, [this, name, raw] {
            // Delete outside the room's own call stack.
            QTimer::singleShot(0, this, [this, name, raw] {
                auto it = rooms_.find(name);
                if (it != rooms_.end() && it->second.get() == raw && raw->empty()) {
                    logLine("room " + name + " closed");
                    rooms_.erase(it);
                }
            });
        });
    }
    return *slot;
}

bool SignalServer::dropSignalConnection(const std::string& roomName, const std::string& identity, bool abort)
{
    Room* r = room(roomName);
    return r && r->dropSignalConnection(identity, abort);
}

void SignalServer::shutdown()
{
    tcp_.close();
    tls_.close();
    for (auto& [name, room] : rooms_)
        room->closeAll(zadivur::SERVER_SHUTDOWN);
}

TokenCheck SignalServer::checkToken(const std::string& token) const
{
    return verifyAccessToken(token, keys_, QDateTime::currentSecsSinceEpoch());
}

void SignalServer::onNewConnection()
{
    while (QTcpSocket* socket = tcp_.nextPendingConnection())
        acceptConnection(socket);
}

void SignalServer::acceptConnection(QTcpSocket* socket)
{
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A client that never completes a request is dropped.
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(kHttpIdleMs, socket, [this, guard] {
        if (guard && (guard->parent() == &tcp_ || guard->parent() == &tls_)
            && guard->property("kovraUpgraded").isNull())
            guard->abort();
    });
    // Bytes that arrived with the TLS handshake are already waiting.
    if (socket->bytesAvailable() > 0)
        QTimer::singleShot(0, socket, [this, guard] {
            if (guard && guard->property("kovraUpgraded").isNull())
                onReadable(guard);
        });
}

void SignalServer::onReadable(QTcpSocket* socket)
{
    // Peek, so that a WebSocket upgrade leaves the request in place for the handshake.
    HttpRequestReader reader;
    auto state = reader.feed(socket->peek(socket->bytesAvailable()));
    if (state == HttpRequestReader::State::NeedMore)
        return;
    socket->disconnect(this);
    if (state == HttpRequestReader::State::Error) {
        socket->readAll();
        socket->write(httpResponse(reader.errorStatus(), "bad request"));
        socket->disconnectFromHost();
        return;
    }
    bool upgraded = false;
    HttpReply reply = route(reader.request(), socket, upgraded);
    if (upgraded)
        return;
    socket->readAll();
    socket->write(httpResponse(reply.status, reply.body, reply.contentType));
    socket->disconnectFromHost();
}

SignalServer::HttpReply SignalServer::route(const HttpRequest& request, QTcpSocket* socket, bool& upgraded)
{
    std::string path = request.path;
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    if (request.method == "HEAD")
        return { 200, {} };
    const bool v1 = endsWith(path, "/rtc/v1") || endsWith(path, "/rtc/v1/validate");
    const bool validate = endsWith(path, "/rtc/validate") || endsWith(path, "/rtc/v1/validate");
    const bool signal = endsWith(path, "/rtc") || endsWith(path, "/rtc/v1");
    if (validate || signal) {
        if (request.method != "GET")
            return { 405, "method not allowed" };
        if (v1 && !settings_.v1Enabled)
            return { 404, "not found" };
        PendingJoin pending;
        HttpReply reply = checkJoin(request, v1, pending);
        if (reply.status != 200 || validate)
            return reply;
        if (!request.isWebSocketUpgrade())
            return { 400, "expected a WebSocket upgrade" };
        if (pending.params.reconnect && settings_.nextResumeFailure) {
            const ResumeFailure how = *std::exchange(settings_.nextResumeFailure, std::nullopt);
            logLine("test control: failing this resume attempt");
            if (how == ResumeFailure::Unavailable)
                return { 503, "service unavailable" };
            pending.refuseResume = true;
        }
        pending_[{ socket->peerAddress().toString(), socket->peerPort() }] = std::move(pending);
        socket->setProperty("kovraUpgraded", true);
        upgraded = true;
        ws_.handleConnection(socket);
        return {};
    }
    const std::string twirp = "/twirp/zadivur.RoomService/";
    if (auto at = path.find(twirp); at != std::string::npos) {
        if (request.method != "POST")
            return { 405, "method not allowed" };
        return handleRoomService(path.substr(at + twirp.size()), request);
    }
    if (endsWith(path, "/test/control") && settings_.testControls) {
        if (request.method != "POST")
            return { 405, "method not allowed" };
        return handleTestControl(request);
    }
    return { 404, "not found" };
}

SignalServer::HttpReply SignalServer::checkJoin(
    const HttpRequest& request, bool v1, PendingJoin& pending) const
{
    const QueryItems items = parseQuery(request.rawQuery);
    if (v1) {
        auto parsed = parseV1Join(items);
        if (auto* err = std::get_if<JoinParseError>(&parsed))
            return { err->status, QByteArray::fromStdString(err->reason) };
        pending.params = std::get<JoinParams>(parsed);
    } else {
        pending.params = parseLegacyJoin(items);
    }
    TokenCheck token = checkToken(bearerToken(request, items));
    Admission admission = decideJoinAdmission(token);
    if (!admission.admitted())
        return { admission.status, QByteArray::fromStdString(admission.reason.substr(0, kReasonLimit)) };
    pending.claims = token.claims;
    return { 200, "success" };
}

void SignalServer::onWebSocket()
{
    while (QWebSocket* socket = ws_.nextPendingConnection()) {
        auto it = pending_.find({ socket->peerAddress().toString(), socket->peerPort() });
        if (it == pending_.end()) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        PendingJoin join = std::move(it->second);
        pending_.erase(it);
        Room& room = roomNamed(join.claims.video.room);
        if (join.params.reconnect)
            room.resume(socket, join.claims, join.params, join.refuseResume);
        else
            room.join(socket, join.claims, join.params);
    }
}

} // namespace kovra::zadivur_server
