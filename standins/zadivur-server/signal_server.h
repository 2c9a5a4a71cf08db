// The server's one listening port: WebSocket signal paths, validation, HEAD, the room service
// and (behind a start switch) the test controls. Lives on the main thread.
#pragma once

#include "access_token.h"
#include "client_frame_guard.h"
#include "http_request.h"
#include "join_params.h"
#include "media_backend.h"
#include "room.h"
#include "server_settings.h"
#include "tls_identity.h"
#include "tls_listener.h"

#include <QHostAddress>
#include <QObject>
#include <QPointer>
#include <QTcpServer>
#include <QWebSocketServer>

#include <deque>
#include <map>
#include <memory>
#include <string>

namespace kovra::zadivur_server {

class SignalServer : public QObject {
    Q_OBJECT
public:
    SignalServer(ServerSettings settings, KeySet keys, MediaBackend& backend, QObject* parent = nullptr);
    ~SignalServer() override;

    bool listen(const QHostAddress& address, uint16_t port);
    uint16_t port() const;
    QString errorString() const { return tcp_.errorString(); }
    /// A second listener for "wss" URLs: the same paths over TLS with `identity`. False (with
    /// tlsErrorString()) when the identity is unusable or the port is taken.
    bool listenTls(const QHostAddress& address, uint16_t port, const TlsIdentity& identity);
    uint16_t tlsPort() const;
    QString tlsErrorString() const { return tlsError_; }

    /// Every participant of every room gets leave DISCONNECT / SERVER_SHUTDOWN; listening stops.
    void shutdown();

    ServerSettings& settings() { return settings_; }
    Room* room(const std::string& name) const;

    /// Test control: drops a participant's signal socket and holds its session for a resume
    /// (abort: no close frame). False when the room or participant is absent or not connected.
    bool dropSignalConnection(const std::string& room, const std::string& identity, bool abort = true);
    /// Test control: the next resume attempt (any room) fails as `how` says; later ones are served.
    void failNextResume(ResumeFailure how) { settings_.nextResumeFailure = how; }

    /// What peers currently make the server hold (each bounded by ServerSettings::limits).
    struct Counters {
        int httpConnections = 0; // not upgraded (still sending, or being answered)
        int tlsHandshakes = 0;
        int pendingUpgrades = 0; // admitted, WebSocket handshake not finished
        qint64 queuedSignalBytes = 0; // sent to signal sockets, not yet written out
    };
    Counters counters() const;

private:
    struct HttpReply {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "text/plain";
        QByteArray extraHeaders = {}; // whole "Name: value\r\n" lines
    };
    struct PendingJoin {
        AccessClaims claims;
        JoinParams params;
        bool refuseResume = false;
        uint64_t serial = 0;
        QPointer<ClientFrameGuard> frameGuard;
    };

    void onNewConnection();
    void acceptConnection(QTcpSocket* socket);
    void onReadable(QTcpSocket* socket);
    void onWebSocket();
    HttpReply route(const HttpRequest& request, QTcpSocket* socket, bool& upgraded);
    /// Runs the upgrade's checks (also for validation, which answers what the upgrade would).
    /// Fills `pending` when admitted.
    HttpReply checkJoin(const HttpRequest& request, bool v1, PendingJoin& pending) const;
    /// Hands an admitted upgrade to the WebSocket server; its entry goes with its socket.
    void startUpgrade(QTcpSocket* socket, const QByteArray& head, PendingJoin pending);
    HttpReply handleRoomService(const std::string& method, const HttpRequest& request);
    HttpReply handleTestControl(const HttpRequest& request);
    TokenCheck checkToken(const std::string& token) const;
    Room& roomNamed(const std::string& name);

    ServerSettings settings_;
    KeySet keys_;
    MediaBackend& backend_;
    QTcpServer tcp_;
    TlsListener tls_;
    QString tlsError_;
    QWebSocketServer ws_;
    std::map<std::pair<QString, quint16>, PendingJoin> pending_;
    uint64_t pendingSerial_ = 0;
    std::deque<QPointer<QTcpSocket>> httpSockets_; // not upgraded, oldest first
    std::map<std::string, std::unique_ptr<Room>> rooms_;
    // Declared last, so destroyed first: connections made with it as context (the clean-up of
    // pending_ when a socket goes) end before the members they touch.
    QObject upgradeContext_;
};

} // namespace kovra::zadivur_server
