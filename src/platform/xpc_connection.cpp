#include "platform/xpc_connection.h"

#include "platform/peer_process.h"
#include "platform/xpc_admission_policy.h"

#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/netlink.h>
#include <poll.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra::platform {

namespace {

// A line longer than this is no request or reply of ours.
constexpr qsizetype kMaxLine = 64 * 1024;

QByteArray lineOf(const QJsonObject& object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n';
}

// A request not complete this long after the ready line is not coming.
constexpr auto kRequestWait = std::chrono::seconds(30);
// Nor is one not begun this long after it: our clients write it as soon as they read that line.
constexpr auto kFirstByteWait = std::chrono::seconds(5);
// A reply the peer does not take within this is dropped.
constexpr auto kReplyWait = std::chrono::seconds(10);

bool isReadyLine(const QJsonObject& object)
{
    return object.size() == 1 && object.value(QLatin1String("ready")) == QJsonValue(true);
}

// What a service says in place of the ready line or of a reply when it turns a call away.
QJsonObject refusalOf(const std::string& why)
{
    return { { "ok", false }, { "text", QString::fromStdString(why) } };
}

bool isRefusal(const QJsonObject& object)
{
    return object.value(QLatin1String("ok")) == QJsonValue(false) && object.value(QLatin1String("text")).isString();
}

// The inode of the other end of the connected Unix socket `descriptor`, as the kernel's socket
// diagnostics (NETLINK_SOCK_DIAG) report it; 0 when it cannot be told.
std::uint64_t endpointOf(int descriptor)
{
    struct stat own { };
    if (::fstat(descriptor, &own) != 0)
        return 0;
    const int diag = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        return 0;
    const timeval wait { 1, 0 }; // the kernel answers at once; never hang the listener on it
    ::setsockopt(diag, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } ask {};
    ask.header.nlmsg_len = sizeof ask;
    ask.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    ask.header.nlmsg_flags = NLM_F_REQUEST;
    ask.request.sdiag_family = AF_UNIX;
    ask.request.udiag_states = ~0u;
    ask.request.udiag_ino = static_cast<__u32>(own.st_ino);
    ask.request.udiag_show = UDIAG_SHOW_PEER;
    ask.request.udiag_cookie[0] = ask.request.udiag_cookie[1] = ~0u; // no cookie: by inode alone
    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;
    std::uint64_t found = 0;
    if (::sendto(diag, &ask, sizeof ask, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel)
        == static_cast<ssize_t>(sizeof ask)) {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t got = ::recv(diag, buffer, sizeof buffer, 0);
        auto* header = reinterpret_cast<nlmsghdr*>(buffer);
        const auto left = got > 0 ? static_cast<unsigned>(got) : 0u;
        if (got > 0 && NLMSG_OK(header, left) && header->nlmsg_type == SOCK_DIAG_BY_FAMILY
            && header->nlmsg_len >= NLMSG_LENGTH(sizeof(unix_diag_msg))) {
            const auto* message = static_cast<const unix_diag_msg*>(NLMSG_DATA(header));
            if (message->udiag_ino == own.st_ino) {
                int attributes = static_cast<int>(header->nlmsg_len - NLMSG_LENGTH(sizeof *message));
                for (auto* a = reinterpret_cast<const rtattr*>(message + 1); RTA_OK(a, attributes);
                     a = RTA_NEXT(a, attributes)) {
                    if (a->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(a) >= sizeof(__u32))
                        found = *static_cast<const __u32*>(RTA_DATA(a));
                }
            }
        }
    }
    ::close(diag);
    return found;
}

XpcPeer peerOf(int descriptor)
{
    XpcPeer peer;
    ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0)
        return peer;
    peer.pid = cred.pid;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    std::vector<gid_t> groups(64);
    for (int round = 0; round < 4; ++round) {
        length = static_cast<socklen_t>(groups.size() * sizeof(gid_t));
        if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERGROUPS, groups.data(), &length) == 0) {
            groups.resize(length / sizeof(gid_t));
            peer.groups = std::move(groups);
            break;
        }
        if (errno != ERANGE)
            break;
        groups.resize(length / sizeof(gid_t) + 1);
    }
    peer.process = PeerProcess::ofSocket(descriptor);
    // The kernel's pid for the socket and the held process are one (SO_PEERPIDFD names the same).
    if (peer.process && peer.process->pid() != peer.pid)
        peer.process.reset();
    if (peer.process)
        peer.executable = peer.process->executablePath();
    peer.endpoint = endpointOf(descriptor);
    return peer;
}

// One read from a connection whose reader asked for SO_PASSCRED: the bytes and who wrote them.
// Descriptors sent along are closed; a read without credentials names no writer.
struct Chunk {
    ssize_t size = -1;
    bool credited = false;
    ucred writer {};
};

Chunk readChunk(int descriptor, char* buffer, std::size_t capacity)
{
    iovec part { buffer, capacity };
    alignas(cmsghdr) char control[CMSG_SPACE(sizeof(ucred)) + CMSG_SPACE(sizeof(int) * 32)];
    msghdr message {};
    message.msg_iov = &part;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    Chunk chunk;
    chunk.size = ::recvmsg(descriptor, &message, MSG_DONTWAIT | MSG_CMSG_CLOEXEC);
    if (chunk.size < 0)
        return chunk;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET)
            continue;
        if (c->cmsg_type == SCM_CREDENTIALS && c->cmsg_len >= CMSG_LEN(sizeof(ucred))) {
            std::memcpy(&chunk.writer, CMSG_DATA(c), sizeof(ucred));
            chunk.credited = true;
        } else if (c->cmsg_type == SCM_RIGHTS) {
            const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
            for (std::size_t i = 0; i < count; ++i) {
                int fd;
                std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
                ::close(fd);
            }
        }
    }
    return chunk;
}

void askForCredentials(int descriptor)
{
    const int on = 1;
    ::setsockopt(descriptor, SOL_SOCKET, SO_PASSCRED, &on, sizeof on);
}

// Hands over accepted descriptors as they are, so the listener reads them itself (recvmsg).
class DescriptorServer final : public QLocalServer {
public:
    DescriptorServer(QObject* parent, std::function<void(int)> take)
        : QLocalServer(parent)
        , take_(std::move(take))
    {
    }

protected:
    void incomingConnection(quintptr descriptor) override { take_(static_cast<int>(descriptor)); }

private:
    std::function<void(int)> take_;
};

} // namespace

std::optional<QJsonObject> parseXpcLine(const QByteArray& line)
{
    QJsonParseError error;
    const auto doc = QJsonDocument::fromJson(line.trimmed(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

XpcConnection::XpcConnection(std::string socketPath)
    : path_(std::move(socketPath))
{
}

void XpcConnection::call(
    const QJsonObject& request, QObject* context, std::function<void(XpcReply)> done) const
{
    // The socket lives under the context, so a context that goes takes the call with it.
    auto* socket = new QLocalSocket(context);
    auto finished = std::make_shared<bool>(false);
    // The socket's own destruction (a child of a context being deleted) still emits its signals;
    // the guard is cleared before the children go, so a gone context hears nothing.
    QPointer<QObject> alive(context);
    auto finish = [socket, finished, done, alive](XpcReply reply) {
        if (*finished || !alive)
            return;
        *finished = true;
        socket->disconnect();
        socket->abort();
        socket->deleteLater();
        done(std::move(reply));
    };
    // The request goes only after the service's ready line: before it, a checking service
    // refuses whatever it reads.
    auto greeted = std::make_shared<bool>(false);
    QObject::connect(
        socket, &QLocalSocket::readyRead, socket, [socket, finish, greeted, line = lineOf(request)] {
            while (socket->canReadLine()) {
                auto message = parseXpcLine(socket->readLine(kMaxLine));
                if (!message) {
                    finish({ std::nullopt, "the reply is not a JSON object" });
                    return;
                }
                if (*greeted) {
                    finish({ std::move(message), {} });
                    return;
                }
                if (isRefusal(*message)) {
                    finish({ std::move(message), {} }); // turned away before it was ready: the answer
                    return;
                }
                if (!isReadyLine(*message)) {
                    finish({ std::nullopt, "the service did not say it was ready" });
                    return;
                }
                *greeted = true;
                socket->write(line);
            }
            if (socket->bytesAvailable() > kMaxLine)
                finish({ std::nullopt, "the reply is too long" });
        });
    QObject::connect(
        socket, &QLocalSocket::errorOccurred, socket, [socket, finish](QLocalSocket::LocalSocketError e) {
            if (e == QLocalSocket::PeerClosedError && socket->canReadLine())
                return; // the reply is read by readyRead
            finish({ std::nullopt, socket->errorString().toStdString() });
        });
    QObject::connect(socket, &QLocalSocket::disconnected, socket, [socket, finish] {
        if (!socket->canReadLine())
            finish({ std::nullopt, "the service closed the connection without a reply" });
    });
    // Connecting may fail at once; the error then still arrives through the loop.
    QMetaObject::invokeMethod(
        socket, [socket, path = QString::fromStdString(path_)] { socket->connectToServer(path); },
        Qt::QueuedConnection);
}

XpcListener::XpcListener(Handler handler, QObject* parent)
    : QObject(parent)
    , handler_(std::move(handler))
{
}

XpcListener::~XpcListener() = default;

std::optional<std::string> XpcListener::listen(const std::string& path, mode_t mode)
{
    delete server_;
    server_ = new DescriptorServer(this, [this](int descriptor) { accept(descriptor); });
    QLocalServer::removeServer(QString::fromStdString(path));
    if (!server_->listen(QString::fromStdString(path)))
        return server_->errorString().toStdString();
    if (::chmod(path.c_str(), mode) != 0)
        return "cannot set the socket's mode";
    start();
    return std::nullopt;
}

std::optional<std::string> XpcListener::adopt(int listeningDescriptor)
{
    delete server_;
    server_ = new DescriptorServer(this, [this](int descriptor) { accept(descriptor); });
    if (!server_->listen(static_cast<qintptr>(listeningDescriptor)))
        return server_->errorString().toStdString();
    start();
    return std::nullopt;
}

void XpcListener::start()
{
    // Accepted connections inherit it, so even words written before the accept name their writer.
    askForCredentials(static_cast<int>(server_->socketDescriptor()));
}

std::optional<int> XpcListener::systemdSocket()
{
    const char* pid = std::getenv("LISTEN_PID");
    const char* fds = std::getenv("LISTEN_FDS");
    const bool ours = pid && fds && std::string(pid) == std::to_string(::getpid()) && std::string(fds) == "1";
    ::unsetenv("LISTEN_PID");
    ::unsetenv("LISTEN_FDS");
    ::unsetenv("LISTEN_FDNAMES");
    if (!ours)
        return std::nullopt;
    constexpr int kFirst = 3; // SD_LISTEN_FDS_START
    int type = 0;
    socklen_t length = sizeof type;
    struct stat info { };
    if (::fstat(kFirst, &info) != 0 || !S_ISSOCK(info.st_mode)
        || ::getsockopt(kFirst, SOL_SOCKET, SO_TYPE, &type, &length) != 0 || type != SOCK_STREAM)
        return std::nullopt;
    ::fcntl(kFirst, F_SETFD, FD_CLOEXEC);
    return kFirst;
}

// One connection: the peer's check, the ready line, the request read with its writers'
// credentials, the check again, the handler, the reply. Owned by the listener; gone once closed.
class XpcListener::Served final : public QObject {
public:
    Served(XpcListener* listener, int descriptor, uid_t uid, XpcPeer peer)
        : QObject(listener)
        , listener_(listener)
        , descriptor_(descriptor)
        , uid_(uid)
        , peer_(std::move(peer))
        , open_(listener->open_)
    {
        ++(*open_)[uid_];
        // Precise: a coarse timer may fire up to 5 % early, turning a caller away before the wait
        // it is told it had.
        deadline_.setTimerType(Qt::PreciseTimer);
        firstByte_.setTimerType(Qt::PreciseTimer);
        deadline_.setSingleShot(true);
        connect(&deadline_, &QTimer::timeout, this, [this] { turnAway("no whole request within 30 s"); });
        firstByte_.setSingleShot(true);
        connect(&firstByte_, &QTimer::timeout, this, [this] { turnAway("no request within 5 s"); });
    }
    ~Served() override
    {
        ::close(descriptor_);
        if (--(*open_)[uid_] == 0)
            open_->erase(uid_);
    }

    void begin()
    {
        const bool checking = static_cast<bool>(listener_->peerCheck_);
        if (checking) {
            // One that connected and hung up (a probe of whether the service is there, a caller
            // that quit or was killed before it was reached) is no caller: its end, gone, cannot
            // be told, and there is no one to refuse. A gone peer whose connection another process
            // still holds open is refused.
            if (!peer_.process)
                return hungUp() ? close() : refuse("the peer went away");
            if (const std::string why = listener_->peerCheck_(peer_); !why.empty()) {
                if (hungUp())
                    return close();
                return refuse(why);
            }
            // Written before the check passed, so perhaps by the program the process ran before.
            int queued = 0;
            if (::ioctl(descriptor_, FIONREAD, &queued) != 0 || queued > 0)
                return refuse("it wrote before it was let to");
        }
        if (!send(lineOf(QJsonObject { { "ready", true } })))
            return close();
        reader_ = new QSocketNotifier(descriptor_, QSocketNotifier::Read, this);
        connect(reader_, &QSocketNotifier::activated, this, [this] { read(); });
        deadline_.start(kRequestWait);
        firstByte_.start(kFirstByteWait);
    }

private:
    bool hungUp() const
    {
        pollfd state { descriptor_, POLLRDHUP, 0 };
        return ::poll(&state, 1, 0) == 1 && (state.revents & (POLLRDHUP | POLLHUP));
    }

    void read()
    {
        char buffer[4096];
        for (;;) {
            const Chunk chunk = readChunk(descriptor_, buffer, sizeof buffer);
            if (chunk.size < 0) {
                if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    return;
                return close();
            }
            if (chunk.size == 0)
                return close();
            if (listener_->peerCheck_
                && (!chunk.credited || chunk.writer.pid != peer_.pid || chunk.writer.uid != peer_.uid))
                return refuse("another process (pid " + std::to_string(chunk.credited ? chunk.writer.pid : 0)
                    + ") wrote on its connection");
            firstByte_.stop();
            input_.append(buffer, chunk.size);
            const auto end = input_.indexOf('\n');
            if (end > kMaxLine || (end < 0 && input_.size() > kMaxLine))
                return turnAway("the request is longer than " + std::to_string(kMaxLine) + " bytes");
            if (end < 0)
                continue;
            reader_->setEnabled(false); // one request per connection
            deadline_.stop();
            return serve(input_.left(end));
        }
    }

    void serve(const QByteArray& line)
    {
        const auto request = parseXpcLine(line);
        if (!request)
            return turnAway("the request is not one JSON object");
        if (listener_->peerCheck_) {
            if (!peer_.process->sameAsTaken())
                return hungUp() ? close() : refuse("the peer went away");
            if (const std::string why = listener_->peerCheck_(peer_); !why.empty())
                return refuse(why);
        }
        QPointer<Served> self(this);
        listener_->handler_(*request, peer_, [self](const QJsonObject& reply) {
            if (!self)
                return;
            if (!self->send(lineOf(reply), true))
                self->close();
        });
    }

    // Writes `bytes` (all of them; the rest when the socket takes more); after the last line,
    // closes once it is out or kReplyWait has passed.
    bool send(const QByteArray& bytes, bool last = false)
    {
        output_ += bytes;
        closeWhenSent_ = last;
        if (last)
            QTimer::singleShot(kReplyWait, this, [this] { close(); });
        if (!flush())
            return false;
        if (output_.isEmpty())
            return true;
        if (!writer_) {
            writer_ = new QSocketNotifier(descriptor_, QSocketNotifier::Write, this);
            connect(writer_, &QSocketNotifier::activated, this, [this] {
                if (!flush())
                    close();
            });
        }
        writer_->setEnabled(true);
        return true;
    }

    bool flush()
    {
        while (!output_.isEmpty()) {
            const ssize_t sent = ::send(descriptor_, output_.constData(),
                static_cast<std::size_t>(output_.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
            if (sent < 0)
                return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR;
            output_.remove(0, sent);
        }
        if (writer_)
            writer_->setEnabled(false);
        if (closeWhenSent_)
            close();
        return true;
    }

    void refuse(const std::string& why)
    {
        listener_->refuse(peer_, why);
        close();
    }

    // Refused, and told why: for what the peer wrote (or did not), never for who it is.
    void turnAway(const std::string& why)
    {
        if (reader_)
            reader_->setEnabled(false);
        deadline_.stop();
        firstByte_.stop();
        listener_->refuse(peer_, why);
        if (!send(lineOf(refusalOf(why)), true))
            close();
    }

    void close()
    {
        if (reader_)
            reader_->setEnabled(false);
        if (writer_)
            writer_->setEnabled(false);
        deadline_.stop();
        firstByte_.stop();
        deleteLater();
    }

    XpcListener* listener_;
    int descriptor_;
    uid_t uid_;
    XpcPeer peer_;
    std::shared_ptr<std::map<uid_t, std::size_t>> open_; // the listener's count, kept past it
    QSocketNotifier* reader_ = nullptr;
    QSocketNotifier* writer_ = nullptr;
    QByteArray input_;
    QByteArray output_;
    bool closeWhenSent_ = false;
    QTimer deadline_;
    QTimer firstByte_;
};

void XpcListener::accept(int descriptor)
{
    ::fcntl(descriptor, F_SETFL, ::fcntl(descriptor, F_GETFL) | O_NONBLOCK);
    // Counted by the uid the kernel recorded at the connect, before anything else is taken for
    // the connection; one over its caps is answered and closed at once.
    ucred cred {};
    socklen_t length = sizeof cred;
    if (::getsockopt(descriptor, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0) {
        ::close(descriptor);
        return;
    }
    XpcOpen open;
    for (const auto& [uid, count] : *open_)
        (uid == 0 ? open.byRoot : open.byOthers) += count;
    if (const auto found = open_->find(cred.uid); found != open_->end())
        open.byUid = found->second;
    if (const std::string why = xpcAdmission(cred.uid, open, limits_); !why.empty()) {
        const QByteArray line = lineOf(refusalOf(why));
        [[maybe_unused]] const auto sent
            = ::send(descriptor, line.constData(), static_cast<std::size_t>(line.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(descriptor);
        XpcPeer peer;
        peer.pid = cred.pid;
        peer.uid = cred.uid;
        peer.gid = cred.gid;
        refuse(peer, why);
        return;
    }
    askForCredentials(descriptor);
    (new Served(this, descriptor, cred.uid, peerOf(descriptor)))->begin();
}

void XpcListener::refuse(const XpcPeer& peer, const std::string& why)
{
    if (refusalReport_)
        refusalReport_(peer, why);
}

} // namespace kovra::platform
