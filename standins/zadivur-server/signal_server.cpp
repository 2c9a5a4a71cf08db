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
constexpr int kAcceptRetryMs = 200;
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
    tls_.setEncryptedHandler([this](QSslSocket* socket) { acceptConnection(socket); });
    tls_.setFailureHandler([](QSslSocket* socket) {
        logLine("wss: connection from " + socket->peerAddress().toString().toStdString()
            + " failed: " + socket->errorString().toStdString());
    });
    // Out of descriptors (or another accept failure) pauses a Qt listener for good; it resumes
    // shortly instead, once connections have been let go.
    for (QTcpServer* listener : { static_cast<QTcpServer*>(&tcp_), static_cast<QTcpServer*>(&tls_) })
        connect(listener, &QTcpServer::acceptError, this, [listener](QAbstractSocket::SocketError) {
            logLine(
                "listener: accept failed (" + listener->errorString().toStdString() + "); resuming shortly");
            QTimer::singleShot(kAcceptRetryMs, listener, [listener] { listener->resumeAccepting(); });
        });
    connect(&ws_, &QWebSocketServer::newConnection, this, &SignalServer::onWebSocket);
    ws_.setHandshakeTimeout(settings_.limits.handshakeTime);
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
    tls_.setLimits(settings_.limits.tlsHandshakes, settings_.limits.handshakeTime);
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
    // At the limit, the oldest connection still in HTTP gives way: a flood of idle connections
    // then delays a real client by at most its own request.
    std::erase_if(httpSockets_, [](const QPointer<QTcpSocket>& s) { return !s; });
    while (int(httpSockets_.size()) >= std::max(1, settings_.limits.httpConnections)) {
        QPointer<QTcpSocket> oldest = httpSockets_.front();
        httpSockets_.pop_front();
        if (oldest) {
            oldest->disconnect(this);
            oldest->abort();
            oldest->deleteLater();
        }
    }
    httpSockets_.push_back(socket);
    connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
    connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    // A client that never completes a request (or never reads the answer) is dropped.
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(kHttpIdleMs, socket, [guard] {
        if (guard && guard->property("kovraUpgraded").isNull())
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
    socket->write(httpResponse(reply.status, reply.body, reply.contentType, reply.extraHeaders));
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
        // What the WebSocket server would refuse without an answer is answered here.
        if (const int status = request.webSocketHandshakeStatus(); status != 0)
            return { status, "malformed WebSocket handshake (version 13, a 16-byte key and a host)",
                "text/plain", "Sec-WebSocket-Version: 13\r\n" };
        if (pending.params.reconnect && settings_.nextResumeFailure) {
            const ResumeFailure how = *std::exchange(settings_.nextResumeFailure, std::nullopt);
            logLine("test control: failing this resume attempt");
            if (how == ResumeFailure::Unavailable)
                return { 503, "service unavailable" };
            pending.refuseResume = true;
        }
        startUpgrade(socket, request.head, std::move(pending));
        upgraded = true;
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
    if (int(pending_.size()) >= settings_.limits.pendingUpgrades)
        return { 503, "too many connections being set up; try again" };
    pending.claims = token.claims;
    return { 200, "success" };
}

void SignalServer::startUpgrade(QTcpSocket* socket, const QByteArray& head, PendingJoin pending)
{
    const std::pair<QString, quint16> key { socket->peerAddress().toString(), socket->peerPort() };
    const uint64_t serial = pending.serial = ++pendingSerial_;
    // Watches the client's frames from the first one on, ahead of the WebSocket server's reads.
    pending.frameGuard = new ClientFrameGuard(socket, head.size());
    pending_[key] = std::move(pending);
    std::erase(httpSockets_, socket);
    socket->setProperty("kovraUpgraded", true);
    // A handshake that fails or times out never reaches onWebSocket(): the entry goes with the socket
    // or, at the latest, shortly after the handshake time.
    auto forget = [this, key, serial] {
        auto it = pending_.find(key);
        if (it != pending_.end() && it->second.serial == serial)
            pending_.erase(it);
    };
    connect(socket, &QObject::destroyed, &upgradeContext_, forget);
    QTimer::singleShot(settings_.limits.handshakeTime + std::chrono::seconds(1), &upgradeContext_, forget);
    if (socket->state() == QAbstractSocket::ConnectedState) // else refused for a frame sent with the request
        ws_.handleConnection(socket);
}

SignalServer::Counters SignalServer::counters() const
{
    Counters c;
    for (const auto& s : httpSockets_)
        c.httpConnections += s ? 1 : 0;
    c.tlsHandshakes = tls_.handshakesInProgress();
    c.pendingUpgrades = int(pending_.size());
    for (const auto& [name, room] : rooms_)
        c.queuedSignalBytes += room->queuedSignalBytes();
    return c;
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
        if (join.frameGuard)
            join.frameGuard->attach(socket);
        if (socket->state() == QAbstractSocket::UnconnectedState) {
            socket->deleteLater();
            continue;
        }
        if (socket->state() != QAbstractSocket::ConnectedState) { // closing after a broken frame
            connect(socket, &QWebSocket::disconnected, socket, &QObject::deleteLater);
            continue;
        }
        Room& room = roomNamed(join.claims.video.room);
        if (join.params.reconnect)
            room.resume(socket, join.claims, join.params, join.refuseResume);
        else
            room.join(socket, join.claims, join.params);
    }
}

} // namespace kovra::zadivur_server
