#include "zadivur_server_child.h"

#include "access_token.h"
#include "kovra_build_paths.h"
#include "support/free_port.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QTcpSocket>
#include <QTimer>
#include <nlohmann/json.hpp>

#include <csignal>
#include <sys/stat.h>

namespace kovra::test {

namespace {

const std::string kApiKey = "kovrakey";
// Test-only secret, written to an owner-only key file; never a product default.
const std::string kSecret = "e2e-secret-for-the-loopback-tests";

// One HTTP/1.1 exchange on 127.0.0.1 with `Connection: close`; the whole answer, or what came
// before the time-out.
QByteArray exchange(uint16_t port, const QByteArray& request, int timeoutMs)
{
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, port);
    if (!socket.waitForConnected(timeoutMs))
        return {};
    socket.write(request);
    QByteArray answer;
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < timeoutMs) {
        if (socket.waitForReadyRead(int(std::max<qint64>(1, timeoutMs - clock.elapsed()))))
            answer += socket.readAll();
        if (socket.state() != QAbstractSocket::ConnectedState) {
            answer += socket.readAll();
            break;
        }
    }
    return answer;
}

int statusOf(const QByteArray& answer)
{
    // "HTTP/1.1 200 OK"
    if (!answer.startsWith("HTTP/1.1 ") || answer.size() < 12)
        return 0;
    return answer.mid(9, 3).toInt();
}

std::string mint(const std::string& identity, const std::string& room, bool admin,
    const std::string& metadata = {}, const std::string& apiKey = kApiKey,
    const std::string& secret = kSecret)
{
    kovra::zadivur_server::AccessClaims c;
    c.issuer = apiKey;
    c.identity = identity;
    c.notBefore = QDateTime::currentSecsSinceEpoch() - 10;
    c.expiresAt = QDateTime::currentSecsSinceEpoch() + 3600;
    c.video.room = room;
    c.video.roomJoin = !admin;
    c.video.roomAdmin = admin;
    c.video.canPublish = true;
    c.video.canSubscribe = true;
    c.video.canPublishData = true;
    c.metadata = metadata;
    return kovra::zadivur_server::mintAccessToken(c, secret);
}

} // namespace

ZadivurServerChild::ZadivurServerChild()
{
    keyFile_ = dir_.filePath("zadivur-keys.yaml");
    QFile file(keyFile_);
    if (file.open(QIODevice::WriteOnly)) {
        file.write(QByteArray::fromStdString(kApiKey + ": \"" + kSecret + "\"\n"));
        file.close();
    }
    ::chmod(keyFile_.toLocal8Bit().constData(), 0600);
    logFile_ = dir_.filePath("zadivur-server.log");
    port_ = freeLoopbackPort();
}

ZadivurServerChild::~ZadivurServerChild()
{
    stop();
}

bool ZadivurServerChild::start(int timeoutMs)
{
    if (isRunning())
        return true;
    // A first start may find its port taken meanwhile (it was only free when picked): the child
    // then exits at once and another port is tried. A restart keeps its port.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            if (everAnswered_)
                return false;
            port_ = freeLoopbackPort();
        }
        if (startOnce(timeoutMs)) {
            everAnswered_ = true;
            return true;
        }
        if (isRunning()) {
            // Alive but silent: stop it, so the caller's report and the next test start clean.
            note("zadivur-server did not answer in time\n");
            stop();
            return false;
        }
    }
    return false;
}

bool ZadivurServerChild::startOnce(int timeoutMs)
{
    // Started by fork and exec (not QProcess, whose vfork-style start runs the child on this
    // process's memory and leaves ThreadSanitizer blind to the main thread's locks).
    platform::ProcessSpec job;
    job.program = ZADIVUR_SERVER_PATH;
    job.arguments = { "--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--port", std::to_string(port_),
        "--key-file", keyFile_.toStdString(), "--test-controls" };
    if (tlsPort_)
        job.arguments.insert(job.arguments.end(),
            { "--tls-port", std::to_string(tlsPort_), "--tls-cert-out",
                dir_.filePath("tls-cert.pem").toStdString() });
    job.outputFile = logFile_.toStdString();
    job.dieWithParent = true; // even when the test crashes
    job.newProcessGroup = true; // stopped by tests: never a stopped member of an orphaned group
    try {
        process_ = platform::ChildProcess::start(job);
    } catch (const platform::ProcessError& e) {
        note(std::string(e.what()) + "\n");
        return false;
    }
    QElapsedTimer clock;
    clock.start();
    // Each probe may take a while on a loaded machine while the child loads its media plug-ins.
    while (clock.elapsed() < timeoutMs && isRunning()) {
        if (statusOf(exchange(port_, "HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", 1000))
            == 200)
            return true;
        QEventLoop loop;
        QTimer::singleShot(50, &loop, &QEventLoop::quit);
        loop.exec();
    }
    return false;
}

void ZadivurServerChild::kill9()
{
    if (!isRunning())
        return;
    process_->sendSignal(SIGKILL);
    process_->waitFor(std::chrono::seconds(3));
}

void ZadivurServerChild::stop()
{
    if (!isRunning())
        return;
    process_->stop(std::chrono::seconds(3));
}

std::string ZadivurServerChild::url() const
{
    return "ws://127.0.0.1:" + std::to_string(port_);
}

void ZadivurServerChild::listenTls()
{
    do
        tlsPort_ = freeLoopbackPort();
    while (tlsPort_ == port_);
}

std::string ZadivurServerChild::wssUrl() const
{
    return "wss://127.0.0.1:" + std::to_string(tlsPort_);
}

QByteArray ZadivurServerChild::tlsCertificate() const
{
    QFile file(dir_.filePath("tls-cert.pem"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

std::string ZadivurServerChild::token(const std::string& identity, const std::string& metadata) const
{
    return mint(identity, room_, false, metadata);
}

int ZadivurServerChild::control(const std::string& action, const std::string& identity)
{
    return control(nlohmann::json { { "action", action }, { "identity", identity } });
}

int ZadivurServerChild::control(nlohmann::json action)
{
    action["room"] = room_;
    return postAsAdmin(port_, "/test/control", { kApiKey, kSecret, room_ }, action).status;
}

AdminKey ZadivurServerChild::adminKey(const std::string& room) const
{
    return { kApiKey, kSecret, room };
}

AdminAnswer postAsAdmin(
    uint16_t port, const std::string& path, const AdminKey& key, const nlohmann::json& body)
{
    const QByteArray content = QByteArray::fromStdString(body.dump());
    const QByteArray request = "POST " + QByteArray::fromStdString(path)
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\nContent-Type: application/json\r\n"
          "Authorization: Bearer "
        + QByteArray::fromStdString(mint("e2e-admin", key.room, true, {}, key.apiKey, key.secret))
        + "\r\nContent-Length: " + QByteArray::number(content.size()) + "\r\n\r\n" + content;
    const QByteArray answer = exchange(port, request, 3000);
    const qsizetype bodyAt = answer.indexOf("\r\n\r\n");
    return { statusOf(answer), bodyAt < 0 ? std::string() : answer.mid(bodyAt + 4).toStdString() };
}

QByteArray ZadivurServerChild::output() const
{
    QFile file(logFile_);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void ZadivurServerChild::note(const std::string& line)
{
    QFile file(logFile_);
    if (file.open(QIODevice::Append))
        file.write(QByteArray::fromStdString(line));
}

} // namespace kovra::test
