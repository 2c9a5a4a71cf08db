#include "app/agent/agent_listener.h"

#include "engine/agent/agent_http.h"
#include "parlane/datastream/stream_readers.h"
#include "platform/thread_handover.h"

#include <QHostAddress>
#include <QPointer>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <atomic>
#include <future>

namespace kovra {

struct AgentListener::Worker : QObject {
    Options options;
    QThreadPool* pool = nullptr;
    QTcpServer* server = nullptr;
    std::atomic<int> open { 0 };
    std::atomic<std::uint16_t> bound { 0 };

    // The sockets go while the options their handlers read still exist.
    ~Worker() override
    {
        for (auto* socket : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
            socket->disconnect();
            delete socket;
        }
        delete server;
    }

    bool listen()
    {
        server = new QTcpServer(this);
        server->setMaxPendingConnections(options.maxConnections);
        if (!server->listen(QHostAddress::LocalHost, options.port)) {
            const std::string port = std::to_string(options.port);
            if (server->serverError() == QAbstractSocket::AddressInUseError)
                options.log("agentwatch: hook port " + port + " not ours ("
                    + server->errorString().toStdString()
                    + "); agent token left to the process that owns it");
            else
                options.log("agentwatch: hook port " + port + " unavailable");
            delete server;
            server = nullptr;
            return false;
        }
        bound = server->serverPort();
        QObject::connect(server, &QTcpServer::newConnection, this, [this] { accept(); });
        if (options.ready)
            options.ready();
        return true;
    }

    void accept()
    {
        while (QTcpSocket* socket = server->nextPendingConnection()) {
            if (open >= options.maxConnections) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            const auto peerPort = socket->peerPort();
            if (options.peerAllowed && !options.peerAllowed(peerPort, bound)) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            serve(socket);
        }
    }

    void serve(QTcpSocket* socket)
    {
        ++open;
        socket->setParent(this);
        // The kernel holds what we have not read yet; a read takes at most 64 KiB.
        socket->setReadBufferSize(65536);
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        idle->start(options.idleLimit);
        struct Reading {
            std::string buffer;
            bool firstRead = true;
            bool handedOn = false;
        };
        auto reading = std::make_shared<Reading>();
        QObject::connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
        QObject::connect(socket, &QObject::destroyed, this, [this] { --open; });
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [socket, reading](auto) {
            if (!reading->handedOn)
                socket->deleteLater();
        });
        QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, idle, reading] {
            if (reading->handedOn) {
                socket->readAll(); // one request per connection: the rest is dropped
                return;
            }
            const QByteArray chunk = socket->readAll();
            reading->buffer.append(chunk.constData(), std::size_t(chunk.size()));
            const bool first = reading->firstRead;
            reading->firstRead = false;
            // What the first read does not claim for an agent is a hook post, judged on that read.
            if (first && !AgentHttp::claims(reading->buffer)) {
                reading->handedOn = true;
                idle->stop();
                const QByteArray bytes = QByteArray::fromStdString(reading->buffer);
                if (bytes.isEmpty() || !parlane::isValidUtf8(bytes)) {
                    socket->abort();
                    return;
                }
                const bool accepted = options.hook && options.hook(reading->buffer);
                socket->write(QByteArray::fromStdString(AgentHttp::hookReply(accepted)));
                socket->disconnectFromHost();
                return;
            }
            const auto length = AgentHttp::expectedLength(reading->buffer);
            if (length && *length != SIZE_MAX && reading->buffer.size() >= *length) {
                handOn(socket, idle, reading->buffer);
                reading->handedOn = true;
                reading->buffer.clear();
                return;
            }
            if ((length && *length == SIZE_MAX) || reading->buffer.size() > AgentHttp::kMaxRequestBytes) {
                socket->abort();
                return;
            }
            idle->start(options.idleLimit);
        });
    }

    void handOn(QTcpSocket* socket, QTimer* idle, std::string bytes)
    {
        idle->start(options.replyLimit);
        // The reply comes on a worker; the socket is only touched on this thread, if it is
        // still there.
        QPointer<QTcpSocket> target(socket);
        auto reply = [this, target](std::string out) {
            QMetaObject::invokeMethod(this, platform::handedOver([target, out = std::move(out)] {
                if (!target)
                    return;
                target->write(QByteArray::fromStdString(out));
                target->disconnectFromHost();
            }),
                Qt::QueuedConnection);
        };
        pool->start(
            [request = options.request, bytes = std::move(bytes), reply = std::move(reply)]() mutable {
                platform::handoverReceived();
                if (request)
                    request(std::move(bytes), std::move(reply));
            });
    }
};

AgentListener::AgentListener(Options options)
    : options_(std::move(options))
{
    if (!options_.log)
        options_.log = [](const std::string&) {};
    pool_.setMaxThreadCount(options_.workers);
    thread_.setObjectName(QStringLiteral("agent listener"));
}

AgentListener::~AgentListener()
{
    // Replies still coming are queued to the worker before it goes.
    pool_.waitForDone();
    if (worker_) {
        QMetaObject::invokeMethod(
            worker_, platform::handedOver([w = worker_] { delete w; }), Qt::BlockingQueuedConnection);
        platform::handoverReceived(); // what the worker's thread did before it went
        worker_ = nullptr;
    }
    thread_.quit();
    thread_.wait();
}

bool AgentListener::start()
{
    if (worker_)
        return worker_->bound != 0;
    thread_.start();
    worker_ = new Worker;
    worker_->options = options_;
    worker_->pool = &pool_;
    worker_->moveToThread(&thread_);
    bool listening = false;
    // The worker and its options were made here: the call hands them over, and its answer comes back.
    QMetaObject::invokeMethod(
        worker_, platform::handedOver([&] { listening = worker_->listen(); }), Qt::BlockingQueuedConnection);
    platform::handoverReceived();
    return listening;
}

std::uint16_t AgentListener::port() const
{
    return worker_ ? worker_->bound.load() : 0;
}

int AgentListener::openConnections() const
{
    return worker_ ? worker_->open.load() : 0;
}

} // namespace kovra
