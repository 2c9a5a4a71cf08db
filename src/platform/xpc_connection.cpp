#include "platform/xpc_connection.h"

#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QPointer>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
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

std::optional<QJsonObject> parseLine(const QByteArray& line)
{
    QJsonParseError error;
    const auto doc = QJsonDocument::fromJson(line.trimmed(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return std::nullopt;
    return doc.object();
}

XpcPeer peerOf(QLocalSocket* socket)
{
    XpcPeer peer;
    ucred cred {};
    socklen_t length = sizeof cred;
    if (getsockopt(static_cast<int>(socket->socketDescriptor()), SOL_SOCKET, SO_PEERCRED, &cred, &length)
        == 0) {
        peer.pid = cred.pid;
        peer.uid = cred.uid;
        std::error_code ec;
        const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(cred.pid) + "/exe", ec);
        if (!ec)
            peer.executable = exe.string();
    }
    return peer;
}

} // namespace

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
    QObject::connect(
        socket, &QLocalSocket::connected, socket, [socket, line = lineOf(request)] { socket->write(line); });
    QObject::connect(socket, &QLocalSocket::readyRead, socket, [socket, finish] {
        if (!socket->canReadLine()) {
            if (socket->bytesAvailable() > kMaxLine)
                finish({ std::nullopt, "the reply is too long" });
            return;
        }
        auto message = parseLine(socket->readLine(kMaxLine));
        if (!message)
            finish({ std::nullopt, "the reply is not a JSON object" });
        else
            finish({ std::move(message), {} });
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
    server_ = new QLocalServer(this);
    QLocalServer::removeServer(QString::fromStdString(path));
    if (!server_->listen(QString::fromStdString(path)))
        return server_->errorString().toStdString();
    if (::chmod(path.c_str(), mode) != 0)
        return "cannot set the socket's mode";
    connect(server_, &QLocalServer::newConnection, this, &XpcListener::accept);
    return std::nullopt;
}

std::optional<std::string> XpcListener::adopt(int listeningDescriptor)
{
    delete server_;
    server_ = new QLocalServer(this);
    if (!server_->listen(static_cast<qintptr>(listeningDescriptor)))
        return server_->errorString().toStdString();
    connect(server_, &QLocalServer::newConnection, this, &XpcListener::accept);
    return std::nullopt;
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

void XpcListener::accept()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        const XpcPeer peer = peerOf(socket);
        if (peerCheck_ && !peerCheck_(peer)) {
            socket->abort();
            socket->deleteLater();
            continue;
        }
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, socket, [this, socket, peer] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxLine)
                    socket->abort();
                return;
            }
            const auto request = parseLine(socket->readLine(kMaxLine));
            disconnect(socket, &QLocalSocket::readyRead, nullptr, nullptr); // one request per connection
            if (!request) {
                socket->abort();
                return;
            }
            QPointer<QLocalSocket> guard(socket);
            handler_(*request, peer, [guard](const QJsonObject& reply) {
                if (!guard)
                    return;
                guard->write(lineOf(reply));
                guard->disconnectFromServer();
            });
        });
    }
}

} // namespace kovra::platform
