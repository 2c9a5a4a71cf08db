#include "helper_programs.h"

#include "access_token.h"
#include "local_run.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QProcessEnvironment>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace kovra::glass {

namespace {

const std::string kApiKey = "kovra-demo";

// The child gets SIGKILL when this process dies, whatever the way, and sits in its own process
// group: Ctrl-C in a terminal reaches only us, and we stop the children in order.
void dieWithParent(QProcess& process)
{
    process.setChildProcessModifier([] {
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    });
}

void terminate(QProcess& process)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(3000)) {
        process.kill();
        process.waitForFinished(3000);
    }
}

// The HTTP status of `HEAD /` on 127.0.0.1:`port`, 0 when nothing answered within `timeoutMs`.
int headStatus(uint16_t port, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(timeoutMs))
        return 0;
    socket.write("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    if (!socket.waitForReadyRead(timeoutMs))
        return 0;
    const QByteArray answer = socket.readLine();
    // "HTTP/1.1 200 OK"
    return answer.startsWith("HTTP/1.1 ") && answer.size() >= 12 ? answer.mid(9, 3).toInt() : 0;
}

void runLoopFor(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

QString helperProgram(const QString& name, const QString& builtPath)
{
    const QString beside = QDir(QCoreApplication::applicationDirPath()).filePath(name);
    if (QFileInfo(beside).isExecutable())
        return beside;
    if (!builtPath.isEmpty() && QFileInfo(builtPath).isExecutable())
        return builtPath;
    return {};
}

// ---- XvfbDisplay

XvfbDisplay::~XvfbDisplay()
{
    stop();
}

bool XvfbDisplay::start(int width, int height)
{
    const QString program = QStandardPaths::findExecutable("Xvfb");
    if (program.isEmpty()) {
        error_ = "Xvfb not found: run scripts/setup-deps";
        return false;
    }
    dieWithParent(process_);
    // -displayfd 1: Xvfb writes the display number it chose on standard output once clients may
    // connect. No TCP listener: clients reach it through its local socket only.
    process_.setStandardErrorFile(QProcess::nullDevice());
    QStringList arguments { "-displayfd", "1", "-screen", "0", QString("%1x%2x24").arg(width).arg(height),
        "-nolisten", "tcp", "-br", "-noreset", "+extension", "RANDR", "+extension", "DAMAGE", "+extension",
        "XFIXES" };
    const QStringList range = qEnvironmentVariable("KOVRA_XVFB_DISPLAYS").split('-');
    QByteArray wanted;
    if (range.size() == 2) {
        // Under -displayfd Xvfb writes no lock file, so a number is claimed with a lock of our own
        // (held while this display runs): two displays of one run, or of two runs, never share one.
        const int last = std::min(range[1].toInt(), range[0].toInt() + 1000);
        int free = -1;
        for (int n = std::max(1, range[0].toInt()); n <= last && free < 0; ++n) {
            if (QFile::exists(QStringLiteral("/tmp/.X%1-lock").arg(n))
                || QFile::exists(QStringLiteral("/tmp/.X11-unix/X%1").arg(n)))
                continue;
            const std::string claim = "/tmp/kovra-xvfb-display-" + std::to_string(n) + ".lock";
            const int fd = ::open(claim.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
            if (fd < 0)
                continue;
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                claim_ = fd;
                free = n;
            } else {
                ::close(fd);
            }
        }
        if (free < 0) {
            error_ = "no free display in KOVRA_XVFB_DISPLAYS";
            return false;
        }
        wanted = QByteArray::number(free);
        arguments.prepend(QStringLiteral(":%1").arg(free));
    }
    process_.start(program, arguments);
    if (!process_.waitForStarted(5000)) {
        error_ = "Xvfb did not start: " + process_.errorString().toStdString();
        return false;
    }
    QByteArray number;
    QElapsedTimer clock;
    clock.start();
    // It writes the number once it listens: with a newline when it chose the number, without one
    // when it was given it.
    const auto reported = [&] { return number.contains('\n') || (!wanted.isEmpty() && number == wanted); };
    while (!reported() && clock.elapsed() < 15000 && process_.state() == QProcess::Running) {
        if (process_.waitForReadyRead(200))
            number += process_.readAllStandardOutput();
    }
    const bool complete = reported();
    number = number.trimmed();
    if (number.isEmpty() || !complete) {
        error_ = process_.state() == QProcess::Running
            ? "Xvfb did not report a display within 15 s"
            : "Xvfb ended before it reported a display (is " + (wanted.isEmpty() ? std::string("a display") : ":" + wanted.toStdString()) + " in use?)";
        stop();
        return false;
    }
    display_ = ":" + number.toStdString();
    return true;
}

void XvfbDisplay::stop()
{
    terminate(process_);
    if (claim_ >= 0) {
        ::close(claim_);
        claim_ = -1;
    }
}

// ---- PatternProgram

PatternProgram::~PatternProgram()
{
    stop();
}

bool PatternProgram::start(const std::string& display, int fps, bool noise)
{
    if (program_.isEmpty()) {
        error_ = "kovra-test-pattern not found: build it (cmake --build <build> --target kovra-test-pattern)";
        return false;
    }
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", QString::fromStdString(display));
    process_.setProcessEnvironment(env);
    process_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process_.setStandardOutputFile(QProcess::nullDevice());
    dieWithParent(process_);
    process_.start(program_, { "--fps", QString::number(fps), "--noise", noise ? "1" : "0" });
    if (!process_.waitForStarted(5000)) {
        error_ = "kovra-test-pattern did not start: " + process_.errorString().toStdString();
        return false;
    }
    // It exits at once when it cannot open the display.
    if (process_.waitForFinished(300)) {
        error_
            = "kovra-test-pattern stopped at start (exit code " + std::to_string(process_.exitCode()) + ")";
        return false;
    }
    return true;
}

void PatternProgram::stop()
{
    terminate(process_);
}

// ---- ServerChild

ServerChild::ServerChild(QString program)
    : program_(std::move(program))
{
    // A secret for this run only, in a key file only this user may read.
    const quint64 a = QRandomGenerator::system()->generate64();
    const quint64 b = QRandomGenerator::system()->generate64();
    // 32 hexadecimal digits (the server refuses shorter secrets): leading zeros kept.
    secret_ = QByteArray::number(a, 16).rightJustified(16, '0').toStdString()
        + QByteArray::number(b, 16).rightJustified(16, '0').toStdString();
    keyFile_ = dir_.filePath("zadivur-keys.yaml");
    process_.setProcessChannelMode(QProcess::MergedChannels);
    dieWithParent(process_);
}

ServerChild::~ServerChild()
{
    stop();
}

bool ServerChild::start(int timeoutMs)
{
    if (program_.isEmpty()) {
        error_ = "zadivur-server not found: build it (cmake --build <build> --target zadivur-server)";
        return false;
    }
    if (!dir_.isValid()) {
        error_ = "no temporary folder for the key file";
        return false;
    }
    QFile file(keyFile_);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(QByteArray::fromStdString(kApiKey + ": \"" + secret_ + "\"\n")) < 0) {
        error_ = "cannot write the key file " + keyFile_.toStdString();
        return false;
    }
    file.close();
    port_ = freeLoopbackPort();
    if (port_ == 0) {
        error_ = "no free loopback port";
        return false;
    }
    process_.start(program_,
        { "--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--port", QString::number(port_), "--key-file",
            keyFile_ });
    if (!process_.waitForStarted(5000)) {
        error_ = "zadivur-server did not start: " + process_.errorString().toStdString();
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs && process_.state() == QProcess::Running) {
        if (headStatus(port_, 300) == 200)
            return true;
        runLoopFor(50);
    }
    error_ = process_.state() == QProcess::Running
        ? "zadivur-server did not answer on port " + std::to_string(port_)
        : "zadivur-server exited at start";
    return false;
}

void ServerChild::stop()
{
    terminate(process_);
    log_ += process_.readAll();
}

std::string ServerChild::apiKey()
{
    return kApiKey;
}

std::string ServerChild::url() const
{
    return "ws://127.0.0.1:" + std::to_string(port_);
}

std::string ServerChild::token(const std::string& identity, const std::string& room) const
{
    kovra::zadivur_server::AccessClaims c;
    c.issuer = kApiKey;
    c.identity = identity;
    c.notBefore = QDateTime::currentSecsSinceEpoch() - 10;
    c.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
    c.video.room = room;
    c.video.roomJoin = true;
    c.video.canPublish = true;
    c.video.canSubscribe = true;
    c.video.canPublishData = true;
    return kovra::zadivur_server::mintAccessToken(c, secret_);
}

QByteArray ServerChild::output()
{
    log_ += process_.readAll();
    return log_;
}

} // namespace kovra::glass
