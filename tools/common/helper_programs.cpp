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
    // The number is claimed here and given to Xvfb (platform/x11/x11_display_claim.h): left to
    // choose, one started inside a network namespace takes the number of one outside.
    // KOVRA_XVFB_DISPLAYS ("first-last") narrows the numbers tried.
    const QStringList range = qEnvironmentVariable("KOVRA_XVFB_DISPLAYS").split('-');
    const int first = range.size() == 2 ? std::max(1, range[0].toInt()) : 100;
    const int last = range.size() == 2 ? std::min(range[1].toInt(), first + 1000) : first + 1000;
    claim_ = platform::x11::DisplayClaim::take(first, last);
    if (!claim_) {
        error_ = "no free X display number from " + std::to_string(first) + " to " + std::to_string(last);
        return false;
    }
    const QByteArray wanted = QByteArray::number(claim_->number());
    arguments.prepend(QString::fromStdString(claim_->name()));
    process_.start(program, arguments);
    if (!process_.waitForStarted(5000)) {
        error_ = "Xvfb did not start: " + process_.errorString().toStdString();
        return false;
    }
    QByteArray number;
    QElapsedTimer clock;
    clock.start();
    // It writes the number, then a newline, once it listens; a pipe closed between the two
    // writes ends it, so the newline is waited for.
    const auto reported = [&] { return number.contains('\n'); };
    while (!reported() && clock.elapsed() < 15000 && process_.state() == QProcess::Running) {
        if (process_.waitForReadyRead(200))
            number += process_.readAllStandardOutput();
    }
    const bool complete = reported();
    number = number.trimmed();
    if (number.isEmpty() || !complete) {
        error_ = process_.state() == QProcess::Running
            ? "Xvfb did not report a display within 15 s"
            : "Xvfb ended before it reported a display (is :" + wanted.toStdString() + " in use?)";
        stop();
        return false;
    }
    display_ = ":" + number.toStdString();
    return true;
}

void XvfbDisplay::stop()
{
    terminate(process_);
    claim_.reset();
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
