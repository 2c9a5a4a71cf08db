// Two rooms on the stand-in media server in process on loopback: one large byte stream, many small
// text messages and call round trips (both wire forms), each beside raw reliable data packets that
// carry the same bytes in the same run.
#include "in_process_server.h"
#include "parlane/core/room.h"
#include "parlane/datastream/outgoing_stream_manager.h"
#include "parlane/participant/local_participant.h"
#include "parlane/rpc/rpc_client.h"
#include "support/async_wait.h"
#include "webrtc/runtime.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <vector>

using namespace parlane;
using kovra::test::await;
using kovra::test::pumpUntil;

namespace {

constexpr auto kWait = std::chrono::seconds(120);

struct Tally {
    std::size_t streams = 0;
    std::size_t bytes = 0;
    std::size_t packets = 0;
};

/// Counts raw user packets as the room hands them to its delegates.
class PacketCounter final : public RoomDelegate {
public:
    explicit PacketCounter(std::shared_ptr<Tally> tally)
        : m_tally(std::move(tally))
    {
    }
    void roomParticipantDidReceiveData(Room&, const std::shared_ptr<RemoteParticipant>&,
        const std::string& payload, const std::string&, EncryptionType) override
    {
        ++m_tally->packets;
        m_tally->bytes += payload.size();
    }

private:
    std::shared_ptr<Tally> m_tally;
};

QCoro::Task<void> drainBytes(std::shared_ptr<Tally> tally, std::shared_ptr<ByteStreamReader> reader)
{
    for (;;) {
        auto next = reader->next();
        auto chunk = co_await next;
        if (!chunk)
            break;
        tally->bytes += std::size_t(chunk->size());
    }
    ++tally->streams;
}

QCoro::Task<void> drainText(std::shared_ptr<Tally> tally, std::shared_ptr<TextStreamReader> reader)
{
    auto reading = reader->readAll();
    const auto text = co_await reading;
    tally->bytes += text.size();
    ++tally->streams;
}

QCoro::Task<std::string> echo(RpcInvocationData data)
{
    co_return data.payload;
}

double seconds(const QElapsedTimer& timer)
{
    return double(timer.nsecsElapsed()) / 1e9;
}

struct Pair {
    std::shared_ptr<Room> alice;
    std::shared_ptr<Room> bob;
    std::shared_ptr<Tally> tally = std::make_shared<Tally>();
    std::shared_ptr<PacketCounter> counter = std::make_shared<PacketCounter>(tally);
};

Pair join(kovra::test::InProcessServer& server)
{
    Pair pair;
    Room::EngineOptions engine;
    engine.loopbackOnly = true;
    pair.alice = Room::create(nullptr, std::nullopt, std::nullopt, engine);
    pair.bob = Room::create(pair.counter, std::nullopt, std::nullopt, engine);
    await(pair.alice->connect(server.url(), server.memberToken("alice")), kWait);
    await(pair.bob->connect(server.url(), server.memberToken("bob")), kWait);
    pumpUntil([&] { return pair.alice->remoteParticipants().count(ParticipantIdentity("bob")) != 0; }, kWait);
    auto tally = pair.tally;
    pair.bob->registerByteStreamHandler("bench",
        [tally](std::shared_ptr<ByteStreamReader> r, ParticipantIdentity) { return drainBytes(tally, r); });
    pair.bob->registerTextStreamHandler("bench",
        [tally](std::shared_ptr<TextStreamReader> r, ParticipantIdentity) { return drainText(tally, r); });
    pair.bob->registerRpcMethod("echo", echo);
    return pair;
}

void leave(Pair& pair)
{
    await(pair.alice->disconnect(), kWait);
    await(pair.bob->disconnect(), kWait);
}

QCoro::Task<void> sendRaw(std::shared_ptr<Room> room, std::size_t count, std::size_t size)
{
    for (std::size_t i = 0; i < count; ++i) {
        zadivur::UserPacket packet;
        packet.set_topic("bench");
        packet.set_payload(std::string(size, 'r'));
        auto sending = room->send(std::move(packet), zadivur::DataPacket::RELIABLE);
        co_await sending;
    }
}

QCoro::Task<void> sendTexts(std::shared_ptr<LocalParticipant> local, std::size_t count, std::size_t size)
{
    for (std::size_t i = 0; i < count; ++i) {
        auto sending = local->sendText(std::string(size, 't'), std::string("bench"));
        co_await sending;
    }
}

QCoro::Task<void> sendLarge(std::shared_ptr<LocalParticipant> local, std::size_t size)
{
    auto opening = local->streamBytes(std::string("bench"));
    auto writer = co_await opening;
    const QByteArray block(1 << 20, 'b');
    for (std::size_t sent = 0; sent < size; sent += std::size_t(block.size())) {
        auto writing = writer->write(block);
        co_await writing;
    }
    auto closing = writer->close();
    co_await closing;
}

void report(const char* label, std::size_t bytes, double elapsed)
{
    std::printf("%-38s %8.1f MB/s  %7.3f s\n", label, double(bytes) / 1e6 / elapsed, elapsed);
}

void throughput(Pair& pair)
{
    constexpr std::size_t large = 32u << 20;
    QElapsedTimer timer;
    timer.start();
    await(sendLarge(pair.alice->localParticipant(), large), kWait);
    pumpUntil([&] { return pair.tally->streams == 1; }, kWait);
    report("one byte stream, 32 MiB", pair.tally->bytes, seconds(timer));

    *pair.tally = Tally {};
    const std::size_t count = large / OutgoingStreamManager::kChunkSize;
    timer.restart();
    await(sendRaw(pair.alice, count, OutgoingStreamManager::kChunkSize), kWait);
    pumpUntil([&] { return pair.tally->packets == count; }, kWait);
    report("raw reliable packets, 15360 B each", pair.tally->bytes, seconds(timer));

    *pair.tally = Tally {};
    constexpr std::size_t messages = 2000;
    timer.restart();
    await(sendTexts(pair.alice->localParticipant(), messages, 64), kWait);
    pumpUntil([&] { return pair.tally->streams == messages; }, kWait);
    const double textElapsed = seconds(timer);
    std::printf(
        "%-38s %8.0f msg/s  %7.3f s\n", "2000 text messages of 64 B", messages / textElapsed, textElapsed);

    *pair.tally = Tally {};
    timer.restart();
    await(sendRaw(pair.alice, messages, 64), kWait);
    pumpUntil([&] { return pair.tally->packets == messages; }, kWait);
    const double rawElapsed = seconds(timer);
    std::printf(
        "%-38s %8.0f msg/s  %7.3f s\n", "2000 raw packets of 64 B", messages / rawElapsed, rawElapsed);
}

void roundTrips(Pair& pair, const char* label)
{
    std::vector<double> times;
    auto local = pair.alice->localParticipant();
    for (int i = 0; i < 300; ++i) {
        QElapsedTimer timer;
        timer.start();
        await(local->performRpc(ParticipantIdentity("bob"), "echo", "ping", 10, 5), kWait);
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    std::sort(times.begin(), times.end());
    std::printf(
        "%-38s p50 %6.2f ms  p95 %6.2f ms\n", label, times[times.size() / 2], times[times.size() * 95 / 100]);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    kovra::webrtc::initialize();
    kovra::test::InProcessServer server;
    if (!server.start()) {
        std::fprintf(stderr, "the stand-in server did not start\n");
        return 1;
    }
    std::printf("two rooms on the stand-in media server in process, loopback\n");
    {
        auto pair = join(server);
        throughput(pair);
        roundTrips(pair, "calls as streams (server 1.8.0)");
        leave(pair);
    }
    server->settings().version = "1.7.9";
    {
        auto pair = join(server);
        roundTrips(pair, "calls as packets (server 1.7.9)");
        leave(pair);
    }
    server.stop();
    return 0;
}
