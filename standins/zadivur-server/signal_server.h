// The server's one listening port: WebSocket signal paths, validation, HEAD, the room service
// and (behind a start switch) the test controls. Lives on the main thread.
#pragma once

#include "access_token.h"
#include "http_request.h"
#include "join_params.h"
#include "media_backend.h"
#include "room.h"
#include "server_settings.h"
#include "tls_identity.h"

#include <QHostAddress>
#include <QObject>
#include <QSslServer>
#include <QTcpServer>
#include <QWebSocketServer>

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

private:
    struct HttpReply {
        int status = 200;
        QByteArray body;
        QByteArray contentType = "text/plain";
    };
    struct PendingJoin {
        AccessClaims claims;
        JoinParams params;
        bool refuseResume = false;
    };

    void onNewConnection();
    void acceptConnection(QTcpSocket* socket);
    void onReadable(QTcpSocket* socket);
    void onWebSocket();
    HttpReply route(const HttpRequest& request, QTcpSocket* socket, bool& upgraded);
    /// Runs the upgrade's checks. Fills `pending` when admitted.
    HttpReply checkJoin(const HttpRequest& request, bool v1, PendingJoin& pending) const;
    HttpReply handleRoomService(const std::string& method, const HttpRequest& request);
    HttpReply handleTestControl(const HttpRequest& request);
    TokenCheck checkToken(const std::string& token) const;
    Room& roomNamed(const std::string& name);

    ServerSettings settings_;
    KeySet keys_;
    MediaBackend& backend_;
    QTcpServer tcp_;
    QSslServer tls_;
    QString tlsError_;
    QWebSocketServer ws_;
    std::map<std::pair<QString, quint16>, PendingJoin> pending_;
    std::map<std::string, std::unique_ptr<Room>> rooms_;
};

} // namespace kovra::zadivur_server
