#include "app/account/cloud_line.h"

#include "app/shell/diag_log.h"

#include <QRegularExpression>
#include <nlohmann/json.hpp>

namespace kovra {
namespace {

std::optional<int> handshakeStatus(const QString& error)
{
    static const QRegularExpression status(QStringLiteral("status code: (\\d+)"));
    const auto m = status.match(error);
    return m.hasMatch() ? std::optional<int>(m.captured(1).toInt()) : std::nullopt;
}

} // namespace

CloudLine::CloudLine(std::string logPrefix, Timings timings)
    : logPrefix_(std::move(logPrefix))
    , timings_(timings)
    , backoff_(timings.firstBackoff)
{
    pingTimer_.setInterval(timings_.ping);
    connect(&pingTimer_, &QTimer::timeout, this, &CloudLine::tick);
    retry_.setSingleShot(true);
    connect(&retry_, &QTimer::timeout, this, &CloudLine::connectLine);
}

CloudLine::~CloudLine()
{
    if (QWebSocket* old = releaseSocket()) {
        old->abort();
        old->deleteLater();
    }
}

bool CloudLine::answered() const
{
    return lastPongAt_ && Clock::now() - *lastPongAt_ < timings_.stale;
}

bool CloudLine::isTrue(const nlohmann::json& object, const char* key)
{
    auto it = object.find(key);
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

QWebSocket* CloudLine::releaseSocket()
{
    if (!socket_)
        return nullptr;
    QWebSocket* old = socket_.release();
    old->disconnect(this);
    return old;
}

void CloudLine::connectLine()
{
    if (!wanted || !wanted() || socket_)
        return;
    std::optional<QNetworkRequest> opening = request ? request() : std::nullopt;
    if (!opening) {
        lost("failed: the pairing service's socket origin is not a wss URL");
        return;
    }
    opening->setTransferTimeout(int(timings_.openTimeout.count()));
    socket_ = std::make_unique<QWebSocket>();
    QWebSocket* socket = socket_.get();
    socket->setMaxAllowedIncomingMessageSize(64 * 1024);
    connect(socket, &QWebSocket::connected, this, [this, socket] {
        if (socket != socket_.get())
            return;
        pingTimer_.start();
        if (onConnected)
            onConnected();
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
            const auto status = handshakeStatus(socket->errorString());
            if (status && onRefused && onRefused(*status)) {
                pingTimer_.stop();
                QWebSocket* old = releaseSocket();
                old->abort();
                old->deleteLater();
                return;
            }
            lost("failed: " + socket->errorString().toStdString()
                + (status ? " (HTTP " + std::to_string(*status) + ")" : std::string()));
        });
    connect(socket, &QWebSocket::disconnected, this, [this, socket] {
        if (socket == socket_.get())
            lost("closed (" + std::to_string(int(socket->closeCode())) + ")");
    });
    socket->open(*opening);
}

void CloudLine::handle(const QString& text)
{
    if (text == QLatin1String("pong")) {
        lastPongAt_ = Clock::now();
        return;
    }
    const auto object = nlohmann::json::parse(text.toStdString(), nullptr, false);
    if (!object.is_object())
        return;
    if (isTrue(object, "hello"))
        lastPongAt_ = Clock::now();
    if (onMessage)
        onMessage(object);
}

void CloudLine::tick()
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
    if (onPinged)
        onPinged();
}

void CloudLine::lost(const std::string& why)
{
    pingTimer_.stop();
    if (QWebSocket* old = releaseSocket()) {
        old->abort();
        old->deleteLater();
    }
    if (onDown)
        onDown();
    lastPongAt_.reset();
    if (!wanted || !wanted())
        return;
    const auto wait = backoff_;
    backoff_ = std::min(timings_.maxBackoff, wait * 2);
    DiagLog::shared().log(logPrefix_ + why + "; retrying in "
        + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + "s");
    retry_.start(wait);
}

void CloudLine::close()
{
    retry_.stop();
    pingTimer_.stop();
    if (QWebSocket* old = releaseSocket()) {
        old->close(QWebSocketProtocol::CloseCodeGoingAway);
        old->deleteLater();
    }
    if (onDown)
        onDown();
    lastPongAt_.reset();
}

} // namespace kovra
