#include "parlane/core/web_socket.h"

#include "parlane/support/continuation.h"
#include "parlane/support/logger.h"
#include "parlane/support/parlane_error.h"

#include <QAbstractSocket>
#include <QTimer>
#include <QWebSocket>

#include <cmath>
#include <deque>

namespace parlane {

namespace {
constexpr std::string_view kWebSocketLog = "WebSocket";

std::exception_ptr transportError(QAbstractSocket::SocketError code, const QString& text)
{
    return std::make_exception_ptr(NetworkTransportError(static_cast<int>(code), text.toStdString()));
}

ParlaneError mapped(std::exception_ptr error)
{
    if (auto result = ParlaneError::from(error))
        return *result;
    return ParlaneError(ParlaneErrorType::unknown);
}
} // namespace

struct WebSocket::Impl {
    std::unique_ptr<QWebSocket, void (*)(QWebSocket*)> socket { nullptr, [](QWebSocket* s) {
                                                                   if (s)
                                                                       s->deleteLater();
                                                               } };
    std::deque<Message> incoming;
    std::optional<Continuation<std::optional<Message>>> reader;
    std::optional<Continuation<void>> opening;
    std::exception_ptr receiveError;
    bool receiveFailed = false; // a receive failure was recorded; it is reported once
    bool open = false;
    bool closed = false; // by either side
    bool closedLocally = false;
    bool closeHandshake = false; // the peer sent a close frame
    QTimer openTimer;

    void deliver()
    {
        if (!reader)
            return;
        auto c = *reader;
        if (closedLocally) {
            reader.reset();
            c.resume(std::nullopt);
        } else if (!incoming.empty()) {
            reader.reset();
            Message message = std::move(incoming.front());
            incoming.pop_front();
            c.resume(std::optional<Message>(std::move(message)));
        } else if (receiveError) {
            reader.reset();
            auto error = std::exchange(receiveError, nullptr);
            c.resumeThrowing(std::make_exception_ptr(mapped(error)));
        } else if (closed) {
            reader.reset();
            c.resume(std::nullopt);
        }
    }

    void failOpening(std::exception_ptr error)
    {
        openTimer.stop();
        if (auto c = std::exchange(opening, std::nullopt))
            c->resumeThrowing(error);
    }
};

WebSocket::WebSocket()
    : m_impl(std::make_unique<Impl>())
{
}

WebSocket::~WebSocket()
{
    close();
}

QNetworkRequest WebSocket::makeRequest(
    const QUrl& url, const std::string& token, const std::optional<ConnectOptions>& options)
{
    QNetworkRequest request(url);
    const double seconds = options ? options->socketConnectTimeoutInterval() : 10.0;
    request.setTransferTimeout(static_cast<int>(std::llround(seconds * 1000.0)));
    request.setRawHeader("Authorization", QByteArray("Bearer ") + QByteArray::fromStdString(token));
    return request;
}

QCoro::Task<std::shared_ptr<WebSocket>> WebSocket::open(
    QUrl url, std::string token, std::optional<ConnectOptions> options, CancelToken cancel)
{
    cancel.checkCancellation();
    std::shared_ptr<WebSocket> self(new WebSocket());
    Impl* impl = self->m_impl.get();
    impl->socket.reset(new QWebSocket());
    QWebSocket* socket = impl->socket.get();
    const QNetworkRequest request = makeRequest(url, token, options);

    QObject::connect(socket, &QWebSocket::connected, socket, [impl] {
        impl->openTimer.stop();
        impl->open = true;
        if (auto c = std::exchange(impl->opening, std::nullopt))
            c->resume();
    });
    QObject::connect(socket, &QWebSocket::binaryMessageReceived, socket, [impl](const QByteArray& data) {
        impl->incoming.emplace_back(data);
        impl->deliver();
    });
    QObject::connect(socket, &QWebSocket::textMessageReceived, socket, [impl](const QString& text) {
        impl->incoming.emplace_back(text);
        impl->deliver();
    });
    QObject::connect(socket, QOverload<QAbstractSocket::SocketError>::of(&QWebSocket::error), socket,
        [impl, socket](QAbstractSocket::SocketError code) {
            PARLANE_LOG_ERROR(kWebSocketLog, "socket failed: " + socket->errorString().toStdString());
            auto error = transportError(code, socket->errorString());
            if (impl->opening) {
                impl->failOpening(std::make_exception_ptr(mapped(error)));
                return;
            }
            // A dropped connection is a receive failure; a closing handshake is not.
            if (!impl->closed && !impl->closeHandshake && !impl->receiveFailed) {
                impl->receiveFailed = true;
                impl->receiveError = error;
            }
            impl->deliver();
        });
    // Only the peer's close frame gets here: a local close() disconnects first.
    QObject::connect(socket, &QWebSocket::aboutToClose, socket, [impl] { impl->closeHandshake = true; });
    QObject::connect(socket, &QWebSocket::disconnected, socket, [impl] {
        PARLANE_LOG_DEBUG(kWebSocketLog, "socket closed without an error");
        if (impl->open && !impl->closed && !impl->closeHandshake && !impl->receiveFailed) {
            impl->receiveFailed = true;
            impl->receiveError = transportError(
                QAbstractSocket::RemoteHostClosedError, QStringLiteral("Connection dropped"));
        }
        impl->closed = true;
        impl->failOpening(std::make_exception_ptr(mapped(
            transportError(QAbstractSocket::RemoteHostClosedError, QStringLiteral("Connection closed")))));
        impl->deliver();
    });
    impl->openTimer.setSingleShot(true);
    QObject::connect(&impl->openTimer, &QTimer::timeout, socket, [impl] {
        impl->failOpening(std::make_exception_ptr(mapped(
            transportError(QAbstractSocket::SocketTimeoutError, QStringLiteral("The request timed out.")))));
        impl->socket->abort();
    });

    CancelRegistration registration;
    co_await withContinuation<void>([&](Continuation<void> c) {
        impl->opening = c;
        registration = cancel.onCancel([impl, c] {
            if (c.resumeThrowing(std::make_exception_ptr(ParlaneError(ParlaneErrorType::cancelled))))
                impl->opening.reset();
        });
        impl->openTimer.start(request.transferTimeout());
        socket->open(request);
    });
    co_return self;
}

QCoro::Task<std::optional<WebSocket::Message>> WebSocket::next(CancelToken cancel)
{
    auto self = shared_from_this();
    Impl* impl = m_impl.get();
    if (impl->closedLocally)
        co_return std::nullopt;
    CancelRegistration registration;
    try {
        co_return co_await withContinuation<std::optional<Message>>(
            [&](Continuation<std::optional<Message>> c) {
                impl->reader = c;
                registration = cancel.onCancel([c] { c.resume(std::nullopt); });
                impl->deliver();
            });
    } catch (const CancellationError&) {
        co_return std::nullopt;
    }
}

QCoro::Task<void> WebSocket::send(QByteArray data)
{
    Impl* impl = m_impl.get();
    if (!impl->socket || !impl->open || impl->closed
        || impl->socket->state() != QAbstractSocket::ConnectedState)
        throw NetworkTransportError(
            static_cast<int>(QAbstractSocket::NetworkError), "Socket is not connected");
    const qint64 written = impl->socket->sendBinaryMessage(data);
    if (written != data.size())
        throw NetworkTransportError(
            static_cast<int>(impl->socket->error()), impl->socket->errorString().toStdString());
    co_return;
}

void WebSocket::close()
{
    Impl* impl = m_impl.get();
    if (impl->closedLocally)
        return;
    impl->closedLocally = true;
    impl->closed = true;
    impl->openTimer.stop();
    impl->incoming.clear();
    if (impl->socket) {
        impl->socket->disconnect();
        impl->socket->close(QWebSocketProtocol::CloseCodeNormal);
    }
    impl->failOpening(std::make_exception_ptr(ParlaneError(ParlaneErrorType::cancelled)));
    impl->deliver();
}

bool WebSocket::isClosed() const
{
    return m_impl->closed;
}

} // namespace parlane
