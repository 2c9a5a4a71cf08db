#include "app/host/relay_wake_socket.h"

#include "app/host/cloud_endpoints.h"
#include "app/shell/diag_log.h"

#include <QNetworkRequest>
#include <QRegularExpression>
#include <QUrlQuery>
#include <nlohmann/json.hpp>

namespace kovra {
namespace {

void log(const std::string& text)
{
    DiagLog::shared().log(text);
}

} // namespace

RelayWakeSocket::RelayWakeSocket(std::string room)
    : RelayWakeSocket(std::move(room), Timings {})
{
}

RelayWakeSocket::RelayWakeSocket(std::string room, Timings timings)
    : room_(std::move(room))
    , timings_(timings)
    , backoff_(timings.firstBackoff)
{
    pingTimer_.setInterval(timings_.ping);
    connect(&pingTimer_, &QTimer::timeout, this, &RelayWakeSocket::tick);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &RelayWakeSocket::connectLine);
}

RelayWakeSocket::~RelayWakeSocket()
{
    onHealthChanged = nullptr;
    onWake = nullptr;
    stop();
}

bool RelayWakeSocket::healthy() const
{
    return open_ && lastPongAt_ && Clock::now() - *lastPongAt_ < timings_.stale;
}

void RelayWakeSocket::start()
{
    if (wanted_)
        return;
    wanted_ = true;
    connectLine();
}

void RelayWakeSocket::connectLine()
{
    if (!wanted_ || socket_)
        return;
    const CloudEndpoints endpoints = CloudEndpoints::current();
    QUrlQuery query;
    query.addQueryItem(QStringLiteral("room"), QString::fromStdString(room_));
    const auto url = endpoints.socketUrl("/relay/wake?" + query.toString(QUrl::FullyEncoded).toStdString());
    if (!url) {
        lost("failed: the pairing service's socket origin is not a wss URL");
        return;
    }
    QNetworkRequest request(*url);
    request.setRawHeader("Authorization", QByteArray::fromStdString("Bearer " + endpoints.bearer));
    request.setRawHeader(
        "X-Kovra-Install-Key", QByteArray::fromStdString(deviceCredentialsSource()().installKey));
    request.setTransferTimeout(int(timings_.openTimeout.count()));
    socket_ = std::make_unique<QWebSocket>();
    QWebSocket* socket = socket_.get();
    socket->setMaxAllowedIncomingMessageSize(64 * 1024);
    connect(socket, &QWebSocket::connected, this, [this, socket] {
        if (socket != socket_.get())
            return;
        backoff_ = timings_.firstBackoff;
        pingTimer_.start();
        log("relay-park: wake line open for " + room_);
    });
    connect(socket, &QWebSocket::textMessageReceived, this, [this, socket](const QString& text) {
        if (socket == socket_.get())
            handle(text);
    });
    connect(socket, &QWebSocket::binaryMessageReceived, this, [this, socket](const QByteArray& data) {
        if (socket == socket_.get())
            handle(QString::fromUtf8(data));
    });
    connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), this,
        [this, socket](QAbstractSocket::SocketError) {
            if (socket != socket_.get())
                return;
            std::string why = "failed: " + socket->errorString().toStdString();
            static const QRegularExpression status(QStringLiteral("status code: (\\d+)"));
            if (auto m = status.match(socket->errorString()); m.hasMatch())
                why += " (HTTP " + m.captured(1).toStdString() + ")";
            lost(why);
        });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (socket == socket_.get())
            lost("closed (" + std::to_string(int(socket->closeCode())) + ")");
    });
    socket->open(request);
}

void RelayWakeSocket::handle(const QString& text)
{
    if (text == QLatin1String("pong")) {
        lastPongAt_ = Clock::now();
        return;
    }
    const auto object = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (!object.is_object())
        return;
    auto isTrue = [&](const char* key) {
        auto it = object.find(key);
        return it != object.end() && it->is_boolean() && it->get<bool>();
    };
    if (isTrue("hello")) {
        lastPongAt_ = Clock::now();
        setOpen(true);
    }
    if (isTrue("wake")) {
        const bool replay = isTrue("replay");
        log(std::string("relay-park: wake received")
            + (replay ? " (replayed: a viewer asked while the line was reconnecting)" : ""));
        if (onWake)
            onWake(replay);
    }
}

void RelayWakeSocket::setOpen(bool open)
{
    const bool before = healthy();
    open_ = open;
    if (!open)
        lastPongAt_.reset();
    const bool after = healthy();
    if (before != after && onHealthChanged)
        onHealthChanged(after);
}

void RelayWakeSocket::tick()
{
    if (!socket_)
        return;
    if (lastPongAt_) {
        const auto age = Clock::now() - *lastPongAt_;
        if (age >= timings_.stale) {
            lost("no pong for "
                + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(age).count()) + "s");
            return;
        }
    }
    socket_->sendTextMessage(QStringLiteral("ping"));
    if (onHealthChanged)
        onHealthChanged(healthy());
}

void RelayWakeSocket::lost(const std::string& why)
{
    pingTimer_.stop();
    if (socket_) {
        QWebSocket* old = socket_.release();
        old->disconnect(this);
        old->abort();
        old->deleteLater();
    }
    setOpen(false);
    if (!wanted_)
        return;
    const auto wait = backoff_;
    backoff_ = std::min(timings_.maxBackoff, wait * 2);
    log("relay-park: wake line " + why + "; retrying in "
        + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + "s");
    retry_.start(wait);
}

void RelayWakeSocket::stop()
{
    wanted_ = false;
    retry_.stop();
    pingTimer_.stop();
    if (socket_) {
        QWebSocket* old = socket_.release();
        old->disconnect(this);
        old->close(QWebSocketProtocol::CloseCodeGoingAway);
        old->deleteLater();
    }
    setOpen(false);
}

} // namespace kovra
