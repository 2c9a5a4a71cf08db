#include "tls_listener.h"

#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace kovra::zadivur_server {

TlsListener::TlsListener(QObject* parent)
    : QTcpServer(parent)
{
}

TlsListener::~TlsListener()
{
    // The sockets are children, deleted after these members: they must not call back into them.
    for (QSslSocket* socket : handshaking_)
        socket->disconnect(this);
    handshaking_.clear();
}

void TlsListener::setLimits(int maxHandshakes, std::chrono::milliseconds handshakeTime)
{
    maxHandshakes_ = std::max(1, maxHandshakes);
    handshakeTime_ = handshakeTime;
}

void TlsListener::incomingConnection(qintptr descriptor)
{
    while (int(handshaking_.size()) >= maxHandshakes_) {
        QSslSocket* oldest = handshaking_.front();
        finish(oldest);
        oldest->abort();
    }
    auto* socket = new QSslSocket(this);
    if (!socket->setSocketDescriptor(descriptor)) {
        delete socket;
        return;
    }
    socket->setSslConfiguration(config_);
    handshaking_.push_back(socket);
    connect(socket, &QSslSocket::encrypted, this, [this, socket] {
        finish(socket);
        if (encrypted_)
            encrypted_(socket);
        else
            socket->abort();
    });
    connect(socket, &QAbstractSocket::errorOccurred, this, [this, socket](QAbstractSocket::SocketError) {
        if (socket->isEncrypted())
            return;
        const bool wasHandshaking
            = std::find(handshaking_.begin(), handshaking_.end(), socket) != handshaking_.end();
        finish(socket);
        if (wasHandshaking && failed_)
            failed_(socket);
    });
    connect(socket, &QAbstractSocket::disconnected, this, [this, socket] {
        if (!socket->isEncrypted())
            finish(socket);
    });
    QPointer<QSslSocket> guard(socket);
    QTimer::singleShot(handshakeTime_, socket, [this, guard] {
        if (guard && !guard->isEncrypted()) {
            finish(guard);
            guard->abort();
        }
    });
    socket->startServerEncryption();
}

void TlsListener::finish(QSslSocket* socket)
{
    auto it = std::find(handshaking_.begin(), handshaking_.end(), socket);
    if (it == handshaking_.end())
        return;
    handshaking_.erase(it);
    socket->disconnect(this);
    if (!socket->isEncrypted())
        socket->deleteLater();
}

} // namespace kovra::zadivur_server
