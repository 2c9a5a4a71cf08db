// Frame latency (push -> decoded) of 1280x720@30 video: a direct loopback peer pair versus
// publisher -> zadivur-server (child process) -> 1, 2 and 4 subscribers, with the server's CPU.
// Usage: zadivur_server_forwarding_bench [seconds per case]   (default 4)
#include "access_token.h"
#include "common/frame_stamp.h"
#include "common/offer_answer.h"
#include "kovra_build_paths.h"
#include "server_test_peer.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unistd.h>

using namespace kovra::webrtc;
using R = zadivur::SignalResponse;

namespace {

constexpr int kWidth = 1280, kHeight = 720, kFps = 30;

using kovra::bench::readStamp;
using kovra::bench::stamp;
using kovra::test::pumpEventsUntil;

/// Push times by frame number, shared by every renderer; latencies collected while measuring.
struct Clock {
    std::mutex m;
    QElapsedTimer timer;
    std::vector<int64_t> pushedNs = std::vector<int64_t>(1 << 16, -1);
    std::vector<double> latenciesMs;
    bool measuring = false;
};

struct LatencyRenderer : VideoRenderer {
    explicit LatencyRenderer(Clock& c)
        : clock(c)
    {
    }
    Clock& clock;
    std::vector<bool> seen = std::vector<bool>(1 << 16, false);
    int measured = 0; // frames decoded while measuring
    void renderFrame(const VideoFrame& f) override
    {
        const uint32_t n = readStamp(*f.buffer()) & 0xffff;
        const int64_t now = clock.timer.nsecsElapsed();
        std::lock_guard lock(clock.m);
        if (clock.measuring && clock.pushedNs[n] >= 0 && !seen[n]) {
            clock.latenciesMs.push_back((now - clock.pushedNs[n]) / 1e6);
            ++measured;
        }
        seen[n] = true;
    }
};

/// Pushes stamped, moving frames at 30 fps from a timer.
struct FramePump {
    FramePump(PeerConnectionFactory& factory, Clock& c)
        : source(factory.createVideoSource(true))
        , clock(c)
    {
        QObject::connect(&timer, &QTimer::timeout, [this] { push(); });
        timer.setTimerType(Qt::PreciseTimer);
        timer.start(1000 / kFps);
    }
    void push()
    {
        auto buffer = PlanarBuffer::create(kWidth, kHeight);
        std::fill_n(buffer->mutablePlaneData(0) + size_t(32 + (n * 7) % (kHeight - 80)) * kWidth, kWidth * 40,
            uint8_t(n * 5));
        stamp(*buffer, n & 0xffff);
        const int64_t now = clock.timer.nsecsElapsed();
        {
            std::lock_guard lock(clock.m);
            clock.pushedNs[n & 0xffff] = now;
        }
        source->pushFrame(VideoFrame(buffer, VideoRotation::rotation0, now));
        ++n;
    }
    std::shared_ptr<VideoSource> source;
    Clock& clock;
    QTimer timer;
    uint32_t n = 0;
};

/// A client of the server: the shared server test peer, with the key the child server is given.
struct Client : kovra::test::ServerTestPeer {
    Client(
        PeerConnectionFactory& factory, uint16_t port, const std::string& room, const std::string& identity)
        : ServerTestPeer(
            factory, port, identity, { room, "kovrakey", "bench-secret-for-the-forwarding-bench" })
    {
    }
    std::shared_ptr<RtpReceiver> receiver() const { return receivers.empty() ? nullptr : receivers.front(); }
};

/// User + system CPU seconds of a process, from /proc.
double processCpuSeconds(qint64 pid)
{
    QFile f(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!f.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray s = f.readAll();
    // Fields after the command name (which may hold spaces): state is field 3, utime 14, stime 15.
    const auto fields = s.mid(s.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return (fields[11].toDouble() + fields[12].toDouble()) / double(sysconf(_SC_CLK_TCK));
}

struct Result {
    size_t frames = 0;
    double p50 = 0, p95 = 0, serverCpuPercent = -1;
    int starvedSubscribers = 0; // subscribers that decoded nothing while measuring
};

Result summarise(Clock& clock)
{
    std::vector<double> l;
    {
        std::lock_guard lock(clock.m);
        clock.measuring = false;
        l = clock.latenciesMs;
    }
    std::sort(l.begin(), l.end());
    auto pct = [&](double p) { return l.empty() ? 0.0 : l[std::min(l.size() - 1, size_t(p * l.size()))]; };
    return { l.size(), pct(0.5), pct(0.95) };
}

void measure(Clock& clock, int seconds)
{
    {
        std::lock_guard lock(clock.m);
        clock.latenciesMs.clear();
        clock.measuring = true;
    }
    pumpEventsUntil([] { return false; }, seconds * 1000);
}

/// The WebRTC layer's own peer pair, without a server.
Result direct(PeerConnectionFactory& factory, int seconds)
{
    struct Side : PeerConnectionDelegate {
        PeerConnection* peer = nullptr;
        std::vector<IceCandidate> pending;
        std::shared_ptr<RtpReceiver> receiver;
        void didGenerateIceCandidate(const IceCandidate& c) override { pending.push_back(c); }
        void didAddReceiver(std::shared_ptr<RtpReceiver> r, const std::vector<std::string>&) override
        {
            receiver = r;
        }
        void flush()
        {
            if (peer && peer->remoteDescription()) {
                for (auto& c : pending)
                    peer->addIceCandidate(c, [](auto) {});
                pending.clear();
            }
        }
    } sa, sb;
    Configuration config;
    config.loopbackOnly = true;
    auto a = factory.createPeerConnection(config, {}, &sa);
    auto b = factory.createPeerConnection(config, {}, &sb);
    sa.peer = b.get();
    sb.peer = a.get();
    Clock clock;
    clock.timer.start();
    FramePump pump(factory, clock);
    a->addTransceiver(
        factory.createVideoTrack(pump.source), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
    bool negotiated = false;
    kovra::bench::offerAndAnswer(a, b, negotiated);
    Result r;
    LatencyRenderer renderer(clock);
    if (pumpEventsUntil(
            [&] {
                sa.flush();
                sb.flush();
                return negotiated && sb.receiver;
            },
            15000)) {
        auto track = std::static_pointer_cast<VideoTrack>(sb.receiver->track());
        track->addRenderer(&renderer);
        pumpEventsUntil([] { return false; }, 1000);
        measure(clock, seconds);
        r = summarise(clock);
        track->removeRenderer(&renderer);
    }
    a->setDelegate(nullptr);
    b->setDelegate(nullptr);
    a->close();
    b->close();
    return r;
}

/// One publisher and `subscribers` late joiners through a fresh server process.
Result throughServer(PeerConnectionFactory& factory, int subscribers, int seconds)
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    const uint16_t port = probe.serverPort();
    probe.close();
    QProcess server;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("ZADIVUR_KEYS", "kovrakey: bench-secret-for-the-forwarding-bench");
    server.setProcessEnvironment(env);
    server.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    server.setStandardOutputFile(QProcess::nullDevice());
    server.start(ZADIVUR_SERVER_PATH,
        { "--bind", "127.0.0.1", "--node-ip", "127.0.0.1", "--port", QString::number(port) });
    Result r;
    if (!server.waitForStarted(3000))
        return r;
    // Accepting connections within a few seconds of launch.
    pumpEventsUntil(
        [&] {
            QTcpSocket s;
            s.connectToHost(QHostAddress::LocalHost, port);
            return s.waitForConnected(100);
        },
        5000);
    {
        Clock clock;
        clock.timer.start();
        Client a(factory, port, "bench", "publisher");
        FramePump pump(factory, clock);
        a.pc->addTransceiver(
            factory.createVideoTrack(pump.source, "cam"), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
        const bool published = a.joined && a.announceVideoTrack("cam") && a.negotiate(1);
        std::vector<std::unique_ptr<Client>> subs;
        std::vector<std::unique_ptr<LatencyRenderer>> renderers;
        bool ready = published;
        if (!published)
            std::fprintf(stderr, "publisher did not publish (joined %d)\n", int(a.joined));
        for (int i = 0; ready && i < subscribers; ++i) {
            auto s = std::make_unique<Client>(factory, port, "bench", "viewer" + std::to_string(i));
            if (!s->joined)
                std::fprintf(stderr, "subscriber %d did not join\n", i);
            ready = s->joined
                && pumpEventsUntil(
                    [&] {
                        a.pollTrickle();
                        return s->signal.nextOfKind(R::kMediaSectionsRequirement, 0).has_value();
                    },
                    10000);
            if (!ready) {
                std::fprintf(
                    stderr, "subscriber %d: no media section request (frames pushed %u; got", i, pump.n);
                for (const auto& m : s->signal.history())
                    std::fprintf(stderr, " %d", int(m.message_case()));
                std::fprintf(stderr, ")\n");
                break;
            }
            s->pc->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
            ready = s->negotiate(1)
                && pumpEventsUntil(
                    [&] {
                        a.pollTrickle();
                        for (auto& x : subs)
                            x->pollTrickle();
                        s->pollTrickle();
                        return s->receiver() != nullptr;
                    },
                    10000);
            if (!ready)
                std::fprintf(stderr, "subscriber %d: negotiation or media failed\n", i);
            if (ready) {
                renderers.push_back(std::make_unique<LatencyRenderer>(clock));
                std::static_pointer_cast<VideoTrack>(s->receiver()->track())
                    ->addRenderer(renderers.back().get());
                subs.push_back(std::move(s));
            }
        }
        if (ready) {
            pumpEventsUntil([] { return false; }, 1000);
            const double cpu0 = processCpuSeconds(server.processId());
            QElapsedTimer wall;
            wall.start();
            measure(clock, seconds);
            r = summarise(clock);
            std::lock_guard lock(clock.m);
            r.starvedSubscribers = subscribers;
            for (const auto& renderer : renderers)
                r.starvedSubscribers -= renderer->measured > 0 ? 1 : 0;
            r.serverCpuPercent
                = 100 * (processCpuSeconds(server.processId()) - cpu0) / (wall.elapsed() / 1000.0);
        }
        for (size_t i = 0; i < subs.size(); ++i)
            std::static_pointer_cast<VideoTrack>(subs[i]->receiver()->track())
                ->removeRenderer(renderers[i].get());
    }
    server.terminate();
    if (!server.waitForFinished(3000))
        server.kill();
    server.waitForFinished(1000);
    return r;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::clamp(atoi(argv[1]), 1, 60) : 4;
    initialize();
    PeerConnectionFactory factory;
    bool ok = true;
    auto print = [&](const std::string& name, const Result& r, int subscribers) {
        const size_t expected = size_t(seconds * kFps * std::max(1, subscribers));
        ok = ok && r.frames > 0;
        std::printf("%-22s frames %4zu of ~%4zu  latency push->decoded p50 %6.1f ms  p95 %6.1f ms",
            name.c_str(), r.frames, expected, r.p50, r.p95);
        if (r.serverCpuPercent >= 0)
            std::printf("  server CPU %5.1f %% of one core  subscribers without frames %d",
                r.serverCpuPercent, r.starvedSubscribers);
        std::printf("\n");
        std::fflush(stdout);
    };
    std::printf("%dx%d@%d, %d s per case, loopback\n", kWidth, kHeight, kFps, seconds);
    print("direct peer pair", direct(factory, seconds), 1);
    for (int n : { 1, 2, 4 })
        print("server, " + std::to_string(n) + " subscriber" + (n > 1 ? "s" : ""),
            throughServer(factory, n, seconds), n);
    return ok ? 0 : 1;
}
