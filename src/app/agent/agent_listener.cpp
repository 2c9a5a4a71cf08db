#include "app/agent/agent_listener.h"

#include "engine/agent/agent_http.h"
#include "parlane/datastream/stream_readers.h"
#include "platform/thread_handover.h"

#include <QHostAddress>
#include <QPointer>
#include <QSocketNotifier>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>

namespace kovra {

namespace {

thread_local std::shared_ptr<AgentListener::Peer> t_serving;

// The kernel's state of a connection (TCP_CLOSE once the peer reset it), or -1.
int tcpState(int fd)
{
    tcp_info info {};
    socklen_t size = sizeof info;
    return ::getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &size) == 0 ? int(info.tcpi_state) : -1;
}

// Calls `done` once with whether every byte sent on `fd` was taken by the peer's end (acknowledged;
// an end its program closed answers with a reset instead): at once when the kernel knows, else
// as it learns, within 2 s (a live peer on loopback acknowledges at once; past that it is taken as
// there). On `owner`'s thread; nothing once `owner` is gone.
void onceTaken(QObject* owner, int fd, std::function<void(bool)> done)
{
    const auto verdict = [fd]() -> std::optional<bool> {
        int error = 0;
        socklen_t size = sizeof error;
        if (tcpState(fd) == TCP_CLOSE
            || (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error != 0))
            return false;
        int unacknowledged = 0;
        if (::ioctl(fd, SIOCOUTQ, &unacknowledged) == 0 && unacknowledged == 0)
            return true;
        return std::nullopt;
    };
    if (const auto now = verdict())
        return done(*now);
    auto* timer = new QTimer(owner);
    timer->setInterval(10);
    auto rounds = std::make_shared<int>(200);
    QObject::connect(timer, &QTimer::timeout, owner, [timer, rounds, verdict, done = std::move(done)] {
        auto now = verdict();
        if (!now && --*rounds > 0)
            return;
        timer->stop();
        timer->deleteLater();
        done(now.value_or(true));
    });
    timer->start();
}

// A handed-on connection's own watch of its peer, on a descriptor of its own (Qt's socket would
// take the end of the peer's sending side for the end of the connection and close it). What the
// peer sends after its request is dropped; the end of its sending side is answered with an interim
// "100 Continue" to an HTTP/1.1 peer, which an end still open takes and a closed one resets: the
// peer is gone only then.
struct HeldPeer : QObject {
    int fd = -1;
    bool http11 = false;
    std::shared_ptr<AgentListener::Peer> peer = std::make_shared<AgentListener::Peer>();
    QSocketNotifier* readable = nullptr;
    ~HeldPeer() override
    {
        if (fd >= 0)
            ::close(fd);
    }

    static HeldPeer* hold(QTcpSocket* socket, const std::string& request)
    {
        auto* held = new HeldPeer;
        held->setParent(socket);
        held->fd = ::fcntl(int(socket->socketDescriptor()), F_DUPFD_CLOEXEC, 0);
        const auto line = request.substr(0, request.find("\r\n"));
        held->http11 = line.size() >= 8 && line.compare(line.size() - 8, 8, "HTTP/1.1") == 0;
        // Qt no longer reads this connection: its reply is all that is left to do.
        for (auto* notifier : socket->findChildren<QSocketNotifier*>())
            if (notifier->type() == QSocketNotifier::Read)
                notifier->setEnabled(false);
        if (held->fd < 0)
            return held;
        held->readable = new QSocketNotifier(held->fd, QSocketNotifier::Read, held);
        QPointer<QTcpSocket> target(socket);
        QObject::connect(held->readable, &QSocketNotifier::activated, held, [held, target] { held->read(target); });
        return held;
    }

    void read(const QPointer<QTcpSocket>& socket)
    {
        char bytes[4096];
        const ssize_t n = ::recv(fd, bytes, sizeof bytes, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)))
            return;
        readable->setEnabled(false);
        if (n < 0)
            return gone(socket);
        if (!http11)
            return; // an HTTP/1.0 peer may be sent nothing before its reply: taken as still there
        static constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
        if (::send(fd, kContinue, sizeof kContinue - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0)
            return gone(socket);
        onceTaken(this, fd, [this, socket](bool there) {
            if (!there)
                gone(socket);
        });
    }

    void gone(const QPointer<QTcpSocket>& socket)
    {
        peer->markGone();
        if (socket) {
            socket->abort();
            socket->deleteLater();
        }
    }
};

} // namespace

void AgentListener::Peer::whenGone(std::function<void()> gone)
{
    {
        std::lock_guard guard(lock_);
        if (!gone_) {
            waiting_.push_back(std::move(gone));
            return;
        }
    }
    gone();
}

void AgentListener::Peer::markGone()
{
    std::vector<std::function<void()>> told;
    {
        std::lock_guard guard(lock_);
        if (gone_)
            return;
        gone_ = true;
        told = std::move(waiting_);
    }
    for (auto& gone : told)
        gone();
}

bool AgentListener::Peer::isGone() const
{
    std::lock_guard guard(lock_);
    return gone_;
}

std::shared_ptr<AgentListener::Peer> AgentListener::servingPeer()
{
    return t_serving;
}

struct AgentListener::Worker : QObject {
    Options options;
    QThreadPool* pool = nullptr;
    QTcpServer* server = nullptr;
    std::atomic<int> open { 0 };
    std::atomic<std::uint16_t> bound { 0 };
    std::int32_t loggedPid = 0; // the last process refused for holding too many
    std::atomic<std::uint64_t> handled { 0 };
    std::uint64_t nextIdle = 1;
    bool loggedIdle = false;
    static constexpr const char* kPeerPid = "kovraPeerPid";
    // Set while a connection is still sending its request: the order it came in.
    static constexpr const char* kIdleSince = "kovraIdleSince";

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
            ++handled;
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
            if (!withinProcessCap(socket)) {
                socket->abort();
                socket->deleteLater();
                continue;
            }
            makeRoomForOneMoreIdle();
            serve(socket);
        }
    }

    // Whether the peer process of a new connection holds fewer than its share. Looked up only once
    // that many are open at all (finding a socket's process walks descriptors); a peer whose
    // process cannot be found is held to the overall cap alone.
    bool withinProcessCap(QTcpSocket* socket)
    {
        if (!options.peerProcesses || open < options.maxPerProcess)
            return true;
        const auto served = findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly);
        std::vector<std::uint16_t> ports { socket->peerPort() };
        for (auto* s : served)
            if (!s->property(kPeerPid).isValid())
                ports.push_back(s->peerPort());
        const auto holders = options.peerProcesses(ports, bound);
        const auto mine = holders.find(socket->peerPort());
        if (mine == holders.end() || mine->second <= 0)
            return true;
        int held = 0;
        for (auto* s : served) {
            if (!s->property(kPeerPid).isValid()) {
                const auto it = holders.find(s->peerPort());
                s->setProperty(kPeerPid, it == holders.end() ? 0 : it->second);
            }
            held += s->property(kPeerPid).toInt() == mine->second;
        }
        if (held >= options.maxPerProcess) {
            if (loggedPid != mine->second)
                options.log("agentwatch: process " + std::to_string(mine->second) + " holds "
                    + std::to_string(held) + " connections; further ones are closed");
            loggedPid = mine->second;
            return false;
        }
        socket->setProperty(kPeerPid, mine->second);
        return true;
    }

    // Every connection served is of this account (another's closes at once): however many processes
    // hold them, at most `maxIdle` may still be sending their requests. A new one closes the oldest
    // of those, so connections held idle (each for up to the read limit, renewed) never fill the
    // whole and an agent's request, which comes at once, is read.
    void makeRoomForOneMoreIdle()
    {
        QTcpSocket* oldest = nullptr;
        int idle = 0;
        for (auto* s : findChildren<QTcpSocket*>(Qt::FindDirectChildrenOnly)) {
            const QVariant since = s->property(kIdleSince);
            if (!since.isValid() || s->state() != QAbstractSocket::ConnectedState)
                continue;
            ++idle;
            if (!oldest || since.toULongLong() < oldest->property(kIdleSince).toULongLong())
                oldest = s;
        }
        if (idle < options.maxIdle || !oldest)
            return;
        if (!std::exchange(loggedIdle, true))
            options.log("agentwatch: " + std::to_string(idle)
                + " connections are still sending their requests; the oldest is closed for each new one");
        oldest->setProperty(kIdleSince, QVariant());
        oldest->abort();
        oldest->deleteLater();
    }

    static void notIdle(QTcpSocket* socket) { socket->setProperty(kIdleSince, QVariant()); }

    void serve(QTcpSocket* socket)
    {
        ++open;
        socket->setProperty(kIdleSince, QVariant::fromValue<qulonglong>(nextIdle++));
        socket->setParent(this);
        // The kernel holds what we have not read yet; a read takes at most 64 KiB.
        socket->setReadBufferSize(65536);
        // One clock for the whole request, not restarted by each read: bytes trickling in one by
        // one do not keep a connection.
        auto* limit = new QTimer(socket);
        limit->setSingleShot(true);
        limit->start(options.readLimit);
        struct Reading {
            std::string buffer;
            bool firstRead = true;
            bool handedOn = false;
        };
        auto reading = std::make_shared<Reading>();
        QObject::connect(limit, &QTimer::timeout, socket, [socket] { socket->abort(); });
        QObject::connect(socket, &QObject::destroyed, this, [this] { --open; });
        QObject::connect(socket, &QAbstractSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QAbstractSocket::errorOccurred, socket, [socket, reading](auto) {
            if (!reading->handedOn)
                socket->deleteLater();
        });
        QObject::connect(socket, &QIODevice::readyRead, socket, [this, socket, limit, reading] {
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
                notIdle(socket);
                limit->stop();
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
            // A length that cannot frame the request is answered, and the connection closed.
            if (const auto fault = AgentHttp::lengthFault(reading->buffer)) {
                reading->handedOn = true;
                notIdle(socket);
                limit->stop();
                socket->write(
                    QByteArray::fromStdString(AgentHttp::httpBytes(AgentResponse::fail(400, *fault))));
                socket->disconnectFromHost();
                return;
            }
            const auto length = AgentHttp::expectedLength(reading->buffer);
            if (length && *length != SIZE_MAX && reading->buffer.size() >= *length) {
                handOn(socket, limit, reading->buffer);
                reading->handedOn = true;
                notIdle(socket);
                reading->buffer.clear();
                return;
            }
            if ((length && *length == SIZE_MAX) || reading->buffer.size() > AgentHttp::kMaxRequestBytes)
                socket->abort();
        });
    }

    void handOn(QTcpSocket* socket, QTimer* limit, std::string bytes)
    {
        std::optional<std::chrono::milliseconds> own;
        if (options.replyLimitFor)
            own = options.replyLimitFor(bytes);
        limit->start(own.value_or(options.replyLimit));
        const auto peer = HeldPeer::hold(socket, bytes)->peer;
        // The reply comes on a worker; the socket is only touched on this thread, if it is
        // still there.
        QPointer<QTcpSocket> target(socket);
        auto reply = [this, target](std::string out, ReplyDelivered delivered) {
            QMetaObject::invokeMethod(this,
                platform::handedOver([target, out = std::move(out), delivered = std::move(delivered)] {
                    send(target, out, delivered);
                }),
                Qt::QueuedConnection);
        };
        pool->start([request = options.request, bytes = std::move(bytes), reply = std::move(reply),
                         peer]() mutable {
            platform::handoverReceived();
            t_serving = peer;
            if (request)
                request(std::move(bytes), std::move(reply));
            t_serving.reset();
        });
    }

    // Whether the peer is still there to read a reply: not gone (its end closed, its process
    // gone) as far as is known now. A peer that closed only its sending side still reads.
    static bool peerStillThere(QTcpSocket& socket, const HeldPeer* held)
    {
        if (socket.state() != QAbstractSocket::ConnectedState)
            return false;
        if (!held || held->fd < 0)
            return true;
        return !held->peer->isGone() && tcpState(held->fd) != TCP_CLOSE;
    }

    // Writes the reply and closes; `delivered` hears whether every byte went to a peer still
    // there: written, then taken by the peer's end (an end its program closed resets instead).
    static void send(QPointer<QTcpSocket> target, const std::string& out, const ReplyDelivered& delivered)
    {
        if (!target) {
            if (delivered)
                delivered(false);
            return;
        }
        if (!delivered) {
            target->write(QByteArray::fromStdString(out));
            target->disconnectFromHost();
            return;
        }
        HeldPeer* held = nullptr;
        for (QObject* child : target->children())
            if (auto* h = dynamic_cast<HeldPeer*>(child))
                held = h;
        if (!peerStillThere(*target, held)) {
            target->abort();
            delivered(false);
            return;
        }
        const QByteArray bytes = QByteArray::fromStdString(out);
        if (target->write(bytes) != bytes.size()) {
            target->abort();
            delivered(false);
            return;
        }
        // Heard once: when the peer has taken every byte, or when the socket goes first.
        auto pending = std::make_shared<ReplyDelivered>(delivered);
        const auto tell = [pending](bool written) {
            if (auto d = std::exchange(*pending, nullptr))
                d(written);
        };
        QObject::connect(target, &QObject::destroyed, [tell] { tell(false); });
        const auto written = [socket = target.data(), held, tell] {
            if (!held || held->fd < 0) {
                tell(true);
                socket->disconnectFromHost();
                return;
            }
            onceTaken(socket, held->fd, [socket, tell](bool taken) {
                tell(taken);
                socket->disconnectFromHost();
            });
        };
        target->flush();
        if (target->bytesToWrite() == 0)
            return written();
        auto once = std::make_shared<bool>(false);
        QObject::connect(target, &QIODevice::bytesWritten, target, [socket = target.data(), written, once] {
            if (socket->bytesToWrite() == 0 && !std::exchange(*once, true))
                written();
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

std::uint64_t AgentListener::handledConnections() const
{
    return worker_ ? worker_->handled.load() : 0;
}

} // namespace kovra
