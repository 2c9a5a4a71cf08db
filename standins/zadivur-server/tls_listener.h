// The "wss" listener: a TCP server that runs each TLS handshake itself and hands on encrypted
// sockets. Handshakes are bounded in number (the oldest gives way to a new connection) and in time,
// and never count against the listener's own pending limit, so peers that connect and send
// nothing cannot stop it accepting. Lives on the main thread.
#pragma once

#include <QSslConfiguration>
#include <QSslSocket>
#include <QTcpServer>

#include <chrono>
#include <deque>
#include <functional>

namespace kovra::zadivur_server {

class TlsListener : public QTcpServer {
public:
    explicit TlsListener(QObject* parent = nullptr);
    ~TlsListener() override;

    void setSslConfiguration(const QSslConfiguration& config) { config_ = config; }
    void setLimits(int maxHandshakes, std::chrono::milliseconds handshakeTime);
    /// Called with each socket whose handshake has completed (a child of this listener).
    void setEncryptedHandler(std::function<void(QSslSocket*)> handler) { encrypted_ = std::move(handler); }
    /// Called when a handshake fails (not for those cut by the limits).
    void setFailureHandler(std::function<void(QSslSocket*)> handler) { failed_ = std::move(handler); }

    int handshakesInProgress() const { return int(handshaking_.size()); }

protected:
    void incomingConnection(qintptr descriptor) override;

private:
    void finish(QSslSocket* socket);

    QSslConfiguration config_;
    int maxHandshakes_ = 64;
    std::chrono::milliseconds handshakeTime_ { 10000 };
    std::deque<QSslSocket*> handshaking_; // oldest first
    std::function<void(QSslSocket*)> encrypted_;
    std::function<void(QSslSocket*)> failed_;
};

} // namespace kovra::zadivur_server
