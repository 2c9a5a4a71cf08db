// The stand-in server on its real media stack (a child process, as the host runs it) under
// participants that keep joining and leaving, as any holder of a viewer token can make them:
// what each one made is freed when it goes, so the server's memory after later rounds stays
// near what it was after the warm-up rounds. Short form by default; KOVRA_STRESS_LONG=1 runs the long one.
#include "kovra_build_paths.h"
#include "signal_test_client.h"
#include "support/async_wait.h"
#include "support/free_port.h"

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QTcpSocket>
#include <gtest/gtest.h>

#include <cctype>
#include <iostream>
#include <memory>
#include <vector>

using kovra::test::pumpUntil;
using kovra::test::SignalTestClient;
using R = zadivur::SignalResponse;

namespace {

const QString kSecret = QStringLiteral("churn-secret-of-the-stand-in-server-test");

/// The resident memory of process `pid` in KiB (0 when unreadable).
int64_t residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

/// The number of threads of process `pid` (0 when unreadable).
int threadCount(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray& line : status.readAll().split('\n'))
        if (line.startsWith("Threads:"))
            return line.mid(8).trimmed().toInt();
    return 0;
}

/// The heap the server said it held at its last trim after departures, in KiB (-1: none said).
int64_t lastHeapInUseKiB(const QByteArray& log)
{
    const QByteArray key = "heap in use ";
    const qsizetype at = log.lastIndexOf(key);
    if (at < 0)
        return -1;
    const qsizetype from = at + key.size();
    bool ok = false;
    const int64_t kib = log.mid(from, log.indexOf(' ', from) - from).toLongLong(&ok);
    return ok ? kib : -1;
}

/// An upgrade request whose client resets the connection before the handshake answer.
void resetUpgrade(uint16_t port, const std::string& token)
{
    QTcpSocket s;
    s.connectToHost(QHostAddress::LocalHost, port);
    if (!pumpUntil([&] { return s.state() == QAbstractSocket::ConnectedState; }))
        return;
    s.write("GET /rtc?protocol=16 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
            "Connection: Upgrade\r\nSec-WebSocket-Version: 13\r\n"
            "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nAuthorization: Bearer "
        + QByteArray::fromStdString(token) + "\r\n\r\n");
    s.flush();
    s.abort();
}

/// What the server's last trim after departures counted of `what` ("media peers", "connections
/// up"), -1 when it said none.
int64_t lastTrimCount(const QByteArray& log, const QByteArray& what)
{
    const qsizetype line = log.lastIndexOf("memory: trimmed after departures");
    const qsizetype at = line < 0 ? -1 : log.indexOf(what + " ", line);
    const qsizetype end = log.indexOf('\n', line);
    if (at < 0 || (end >= 0 && at > end))
        return -1;
    const qsizetype from = at + what.size() + 1;
    bool ok = false;
    qsizetype to = from;
    while (to < log.size() && std::isdigit(static_cast<unsigned char>(log[to])))
        ++to;
    const int64_t n = log.mid(from, to - from).toLongLong(&ok);
    return ok ? n : -1;
}

/// The most a thread's allocator cache (glibc's tcache: 7 chunks in each of its 64 sizes, 32 to
/// 1,040 bytes) holds of freed memory that the heap in use still counts, in bytes.
constexpr int64_t kThreadCacheBytes = [] {
    int64_t bytes = 0;
    for (int bin = 0; bin < 64; ++bin)
        bytes += 7 * (32 + 16 * bin);
    return bytes;
}();

/// What became of `server` once a client could not open or heard no join: still running, or how
/// it ended. Its last lines, still in the pipe, join `log` first.
std::string serverFate(QProcess& server)
{
    for (int i = 0; i < 10 && server.waitForReadyRead(200); ++i) {
    }
    // waitForFinished() is false for a process that has already ended.
    if (server.state() == QProcess::Running && !server.waitForFinished(300))
        return "the server still runs";
    return server.exitStatus() == QProcess::CrashExit
        ? "the server died (signal " + std::to_string(server.exitCode()) + ")"
        : "the server exited with code " + std::to_string(server.exitCode());
}

} // namespace

TEST(ZadivurServerChurn, JoinAndLeaveRoundsKeepTheServersMemoryBounded)
{
    const bool longForm = qEnvironmentVariableIntValue("KOVRA_STRESS_LONG") == 1;
    const int perRound = longForm ? 1000 : 300;
    const int rounds = longForm ? 5 : 4; // the first two warm up
    constexpr int kTogether = 10; // participants in the room at once
    constexpr int kThreadsLeft = 4; // the server's threads once departed connections are torn down

    const uint16_t port = kovra::test::freeLoopbackPort();
    QProcess server;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("ZADIVUR_KEYS", "kovrakey: " + kSecret);
    server.setProcessEnvironment(env);
    server.setProcessChannelMode(QProcess::MergedChannels);
    QByteArray log;
    QObject::connect(&server, &QProcess::readyRead, [&] { log += server.readAll(); });
    // A held participant goes after one second (the default window is 30 s), and the trims after
    // the last departure come 2 s apart (5 s by default).
    server.start(ZADIVUR_SERVER_PATH,
        { "--port", QString::number(port), "--resume-window", "1", "--release-spacing", "2" });
    ASSERT_TRUE(server.waitForStarted(5000));
    ASSERT_TRUE(pumpUntil(
        [&] {
            return kovra::test::rawHttp(port, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", 200)
                .startsWith("HTTP/1.1");
        },
        std::chrono::seconds(15)));

    std::vector<int64_t> rss, heap;
    int serial = 0;
    // The server trims its allocator three times once departures are quiet and the connections
    // that went are torn down; measured after the last.
    const QByteArray trimmed = "memory: trimmed after departures";
    for (int round = 0; round < rounds; ++round) {
        const qsizetype trimsBefore = log.count(trimmed);
        for (int done = 0; done < perRound; done += kTogether) {
            std::vector<std::unique_ptr<SignalTestClient>> clients;
            for (int i = 0; i < kTogether; ++i) {
                const std::string identity = "churn-" + std::to_string(serial++);
                const std::string token
                    = kovra::test::roomMemberToken(identity, "desk", "kovrakey", kSecret.toStdString());
                resetUpgrade(port, token);
                auto c = std::make_unique<SignalTestClient>();
                // Both signal paths: most on the legacy one (two peer connections a participant),
                // a fifth on the single-connection one.
                const QUrl url = i % 5 == 4 ? kovra::test::v1Url(port) : kovra::test::legacyUrl(port);
                ASSERT_TRUE(c->open(url, token, 10000))
                    << identity << ": " << c->openError() << "; " << serverFate(server) << "\n"
                    << log.toStdString();
                ASSERT_TRUE(c->nextOfKind(R::kJoin, 10000)) << identity << ": " << serverFate(server);
                clients.push_back(std::move(c));
            }
            // Most vanish and are held for the resume window, as a looping script's clients do;
            // some leave as a client should.
            for (size_t i = 0; i < clients.size(); ++i) {
                if (i % 5 == 2) {
                    zadivur::SignalRequest leave;
                    leave.mutable_leave()->set_reason(zadivur::CLIENT_INITIATED);
                    clients[i]->send(leave);
                    clients[i]->close();
                } else {
                    clients[i]->abort();
                }
            }
        }
        // Every participant gone and the room closed.
        const QByteArray closed = "room desk closed";
        ASSERT_TRUE(pumpUntil([&] { return log.count(closed) == round + 1; }, std::chrono::seconds(30)))
            << "round " << round << "\n"
            << log.right(2000).toStdString();
        // The closed connections' threads end with their teardown, and the release runs once it is
        // done and departures have been quiet.
        EXPECT_TRUE(pumpUntil(
            [&] { return threadCount(server.processId()) <= kThreadsLeft; }, std::chrono::seconds(60)))
            << "round " << round << ": " << threadCount(server.processId()) << " threads";
        ASSERT_TRUE(
            pumpUntil([&] { return log.count(trimmed) >= trimsBefore + 3; }, std::chrono::seconds(60)))
            << "round " << round << ": the release after the departures did not run\n"
            << log.right(2000).toStdString();
        rss.push_back(residentKiB(server.processId()));
        heap.push_back(lastHeapInUseKiB(log));
        ASSERT_GT(heap.back(), 0) << log.right(2000).toStdString();
        // Nothing a participant made is left: no media peer, no connection's elements.
        EXPECT_EQ(lastTrimCount(log, "media peers"), 0) << "round " << round << "\n" << log.right(2000).toStdString();
        EXPECT_EQ(lastTrimCount(log, "connections up"), 0) << "round " << round << "\n" << log.right(2000).toStdString();
        std::cout << "round " << round << ": " << perRound << " joins, VmRSS " << rss.back()
                  << " KiB, heap in use " << heap.back() << " KiB\n";
    }
    ASSERT_EQ(server.state(), QProcess::Running) << log.toStdString();
    // The real media stack served every join (without it the server serves signalling only).
    EXPECT_FALSE(log.contains("serving signalling only")) << log.left(2000).toStdString();
    // Memory a participant leaves behind adds up round after round; allocator slack does not. The
    // first two rounds warm the allocator's arenas and the media stack's pools; later rounds are
    // measured from there. The heap in use (what the server allocated and has not freed, GLib's
    // slice allocator off) differs from the second round's only by what the caches of the threads
    // left hold, at most a full cache each: 4.2-4.3 MiB in every round, within 110 KiB of the
    // second round's, four runs at once under load. A participant that leaves 1.6 KiB behind
    // passes that bound within the short form's 600 measured joins (240 bytes in the long form).
    // Its resident memory stayed within 1.3 MiB (63-65 MiB; while closed connections' elements
    // waited unread on the media pipeline's message bus heap and resident memory were 85-130
    // and 220-240 MiB, varying with the load).
    constexpr int64_t heapBound = kThreadsLeft * kThreadCacheBytes / 1024; // KiB, whatever the number of joins
    constexpr int64_t residentBound = 12 * 1024;
    for (size_t round = 2; round < rss.size(); ++round) {
        EXPECT_LT(heap[round] - heap[1], heapBound)
            << "the heap in use grew " << heap[round] - heap[1] << " KiB after " << (round - 1) * perRound
            << " more joins";
        EXPECT_LT(rss[round] - rss[1], residentBound) << "VmRSS grew " << rss[round] - rss[1] << " KiB after "
                                                      << (round - 1) * perRound << " more joins";
    }
    server.terminate();
    server.waitForFinished(5000);
}
