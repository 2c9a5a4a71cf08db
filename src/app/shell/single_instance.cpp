#include "app/shell/single_instance.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QLockFile>
#include <QThread>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kovra {

namespace {

constexpr auto kLockName = "instance.lock";
constexpr auto kSocketName = "instance.sock";
constexpr auto kOpenVerb = "open";
constexpr auto kReopenVerb = "reopen";
constexpr auto kRunVerb = "run";
constexpr auto kAnswer = "ok\n";

} // namespace

long peerUserId(qintptr socketDescriptor)
{
    ucred cred {};
    socklen_t size = sizeof(cred);
    if (getsockopt(static_cast<int>(socketDescriptor), SOL_SOCKET, SO_PEERCRED, &cred, &size) != 0)
        return -1;
    return static_cast<long>(cred.uid);
}

std::chrono::milliseconds SingleInstance::answerWithinFrom(const QByteArray& setting)
{
    bool ok = false;
    const long long ms = setting.toLongLong(&ok);
    return ok && ms >= 1 && ms <= 60000 ? std::chrono::milliseconds(ms) : Options {}.answerWithin;
}

SingleInstance::SingleInstance(Options options, LogSink log, QObject* parent)
    : QObject(parent)
    , options_(std::move(options))
    , log_(std::move(log))
{
}

SingleInstance::~SingleInstance()
{
    if (server_)
        server_->close();
    if (lock_)
        lock_->unlock();
}

QString SingleInstance::runtimeFolder()
{
    const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        return QDir(QString::fromLocal8Bit(runtime)).filePath(QStringLiteral("kovra-desktop"));
    return QDir::temp().filePath(QStringLiteral("kovra-desktop-%1").arg(getuid()));
}

bool SingleInstance::ensurePrivateFolder(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    if (mkdir(native.constData(), 0700) != 0 && errno != EEXIST)
        return false;
    // lstat: a symbolic link planted in a shared folder must not redirect the socket.
    struct stat info { };
    if (lstat(native.constData(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != getuid())
        return false;
    if ((info.st_mode & 0777) != 0700 && chmod(native.constData(), 0700) != 0)
        return false;
    return true;
}

qint64 SingleInstance::lockHolderPid() const
{
    qint64 pid = 0;
    QString host, app;
    if (lock_ && lock_->getLockInfo(&pid, &host, &app))
        return pid;
    return 0;
}

SingleInstance::Role SingleInstance::start(const QStringList& links)
{
    return begin(
        links.isEmpty() ? QString::fromLatin1(kReopenVerb) : QString::fromLatin1(kOpenVerb), links, true);
}

SingleInstance::Role SingleInstance::startRun(const QStringList& arguments)
{
    return begin(QString::fromLatin1(kRunVerb), arguments, false);
}

SingleInstance::Role SingleInstance::begin(const QString& verb, const QStringList& lines, bool takeOverSilent)
{
    folder_ = options_.folder.isEmpty() ? runtimeFolder() : options_.folder;
    if (!ensurePrivateFolder(folder_)) {
        if (log_)
            log_(QStringLiteral("launch: no private folder for the instance lock at %1; running without one")
                     .arg(folder_));
        return Role::failed;
    }
    lock_ = std::make_unique<QLockFile>(QDir(folder_).filePath(QString::fromLatin1(kLockName)));
    // Never stale by age: only a holder that is no longer running gives the lock up.
    lock_->setStaleLockTime(0);
    if (lock_->tryLock(0))
        return listen() ? Role::primary : Role::failed;
    if (lock_->error() != QLockFile::LockFailedError) {
        if (log_)
            log_(QStringLiteral("launch: the instance lock cannot be written in %1; running without one")
                     .arg(folder_));
        return Role::failed;
    }
    if (forward(verb, lines))
        return Role::forwarded;
    // A person's run that the copy did not take runs on its own, without ending that copy.
    if (!takeOverSilent)
        return Role::failed;
    return takeOver() && listen() ? Role::tookOver : Role::noAnswer;
}

bool SingleInstance::takeOver()
{
    qint64 pid = 0;
    QString host, app;
    if (!lock_->getLockInfo(&pid, &host, &app) || pid <= 0 || pid == QCoreApplication::applicationPid())
        return false;
    // A running holder keeps the lock file itself locked; a copy that was killed leaves it unheld.
    // Its pid may be another process's by now (pids are reused, and one of the same name passes the
    // lock's own check): the lock is stale then, and no process is ended for it.
    if (lock_->removeStaleLockFile()) {
        if (log_)
            log_(QStringLiteral(
                "launch: the copy that held the instance lock (pid %1) is gone; taking the lock")
                     .arg(pid));
        return lock_->tryLock(500);
    }
    // Only our own copy of this very program is ended: same user, same executable.
    const QString proc = QStringLiteral("/proc/%1").arg(pid);
    struct stat info { };
    const bool ours = ::stat(QFile::encodeName(proc).constData(), &info) == 0 && info.st_uid == getuid()
        && QFile::symLinkTarget(proc + QStringLiteral("/exe"))
            == QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
    if (!ours) {
        if (log_)
            log_(QStringLiteral(
                "launch: the instance lock is held by pid %1, which is not this program; leaving it")
                     .arg(pid));
        return false;
    }
    if (log_)
        log_(QStringLiteral("launch: the running copy (pid %1) did not answer in %2 ms; ending it")
                 .arg(pid)
                 .arg(options_.answerWithin.count()));
    // Ended means gone, or a zombie its parent has not reaped yet.
    auto gone = [pid, proc] {
        if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH)
            return true;
        QFile stat(proc + QStringLiteral("/stat"));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        return close > 0 && line.mid(close + 2, 1) == "Z";
    };
    auto waitGone = [&](int ms) {
        QDeadlineTimer deadline(ms);
        while (!gone() && !deadline.hasExpired())
            QThread::msleep(20);
        return gone();
    };
    ::kill(static_cast<pid_t>(pid), SIGTERM);
    if (!waitGone(2000)) {
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        waitGone(2000);
    }
    if (!gone())
        return false;
    // Its holder is gone, so the lock is stale (a zombie still counts as running for QLockFile).
    lock_->removeStaleLockFile();
    return lock_->tryLock(500);
}

bool SingleInstance::listen()
{
    const QString path = QDir(folder_).filePath(QString::fromLatin1(kSocketName));
    // We hold the lock, so a socket file left here belongs to a copy that is gone.
    QLocalServer::removeServer(path);
    server_ = new QLocalServer(this);
    server_->setSocketOptions(QLocalServer::UserAccessOption);
    if (!server_->listen(path)) {
        if (log_)
            log_(QStringLiteral("launch: cannot listen for later launches: %1").arg(server_->errorString()));
        return false;
    }
    connect(server_, &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept()
{
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        socket->setParent(this);
        const long uid = peerUserId(socket->socketDescriptor());
        if (uid != static_cast<long>(getuid())) {
            if (log_)
                log_(QStringLiteral("launch: refused a forwarded launch from user %1").arg(uid));
            socket->abort();
            socket->deleteLater();
            continue;
        }
        // A sender that never finishes its message is dropped after the answer time.
        auto* idle = new QTimer(socket);
        idle->setSingleShot(true);
        connect(idle, &QTimer::timeout, socket, [socket] { socket->abort(); });
        idle->start(options_.answerWithin);
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readFrom(socket); });
        if (socket->bytesAvailable() > 0)
            readFrom(socket);
    }
}

void SingleInstance::readFrom(QLocalSocket* socket)
{
    if (socket->property("kovraDone").toBool())
        return;
    QByteArray buffer = socket->property("kovraBuffer").toByteArray() + socket->readAll();
    if (buffer.size() > maxMessageBytes) {
        if (log_)
            log_(QStringLiteral("launch: dropped a forwarded launch over %1 bytes").arg(maxMessageBytes));
        socket->setProperty("kovraDone", true);
        socket->abort();
        return;
    }
    // The message is a verb line, one link per line, and an empty line.
    const qsizetype end = buffer.indexOf("\n\n");
    if (end < 0) {
        socket->setProperty("kovraBuffer", buffer);
        return;
    }
    socket->setProperty("kovraDone", true);
    QStringList lines = QString::fromUtf8(buffer.left(end)).split(QLatin1Char('\n'));
    const QString verb = lines.takeFirst();
    const bool listed = verb == QLatin1String(kOpenVerb) || verb == QLatin1String(kRunVerb);
    if ((!listed && verb != QLatin1String(kReopenVerb)) || lines.size() > maxLinks
        || (listed && lines.isEmpty()) || (verb == QLatin1String(kReopenVerb) && !lines.isEmpty())) {
        if (log_)
            log_(QStringLiteral("launch: dropped a malformed forwarded launch"));
        socket->abort();
        return;
    }
    socket->write(kAnswer);
    socket->flush();
    socket->disconnectFromServer();
    if (verb == QLatin1String(kReopenVerb)) {
        if (log_)
            log_(QStringLiteral("launch: a later launch asked to reopen"));
        emit reopenRequested();
    } else if (verb == QLatin1String(kRunVerb)) {
        if (log_)
            log_(QStringLiteral("launch: a later launch handed over its run (%1)").arg(lines.first()));
        emit runRequested(lines);
    } else {
        if (log_)
            log_(QStringLiteral("launch: a later launch handed over %1 link(s)").arg(lines.size()));
        emit linksReceived(lines);
    }
}

bool SingleInstance::forward(const QString& verb, const QStringList& links)
{
    const QString path = QDir(folder_).filePath(QString::fromLatin1(kSocketName));
    QDeadlineTimer deadline(options_.answerWithin);
    QLocalSocket socket;
    // The copy holding the lock may still be starting its listener: retry until the deadline.
    for (int attempt = 0; attempt < 100; ++attempt) {
        socket.connectToServer(path);
        if (socket.waitForConnected(static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
            break;
        socket.abort();
        if (deadline.hasExpired())
            return false;
        QThread::msleep(20);
    }
    if (socket.state() != QLocalSocket::ConnectedState)
        return false;
    if (peerUserId(socket.socketDescriptor()) != static_cast<long>(getuid())) {
        if (log_)
            log_(QStringLiteral("launch: the instance socket belongs to another user; not forwarding"));
        return false;
    }
    QByteArray message = verb.toUtf8();
    message += '\n';
    for (const QString& link : links.mid(0, maxLinks)) {
        QString line = link;
        line.remove(QLatin1Char('\n')).remove(QLatin1Char('\r'));
        if (!line.isEmpty())
            message += line.toUtf8() + '\n';
    }
    message += '\n';
    socket.write(message);
    if (!socket.waitForBytesWritten(static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
        return false;
    QByteArray answer;
    while (!answer.contains('\n') && !deadline.hasExpired()) {
        if (!socket.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime()))))
            break;
        answer += socket.readAll();
    }
    answer += socket.readAll();
    return answer == kAnswer;
}

} // namespace kovra
