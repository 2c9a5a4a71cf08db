// Frame latency (push -> decoded) and CPU of a loopback peer pair at 1920x1080, 30 fps.
// Usage: webrtc_latency_bench [seconds]   (default 10)
#include "common/frame_stamp.h"
#include "common/offer_answer.h"
#include "webrtc/peer_connection.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>
#include <sys/resource.h>
#include <unordered_map>

using namespace kovra::webrtc;

namespace {

using kovra::bench::readStamp;
using kovra::bench::stamp;

struct Delegate : PeerConnectionDelegate {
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
        if (!peer || !peer->remoteDescription())
            return;
        for (auto& c : pending)
            peer->addIceCandidate(c, [](auto) {});
        pending.clear();
    }
};

struct LatencyRenderer : VideoRenderer {
    std::mutex m;
    std::unordered_map<uint32_t, int64_t>* pushed;
    std::vector<double> latenciesMs;
    QElapsedTimer* clock;
    void renderFrame(const VideoFrame& f) override
    {
        const uint32_t n = readStamp(*f.buffer());
        std::lock_guard lock(m);
        auto it = pushed->find(n);
        if (it != pushed->end()) {
            latenciesMs.push_back((clock->nsecsElapsed() - it->second) / 1e6);
            pushed->erase(it);
        }
    }
};

double cpuSeconds()
{
    rusage u {};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

template <typename P> bool spin(P done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int seconds = argc > 1 ? std::clamp(atoi(argv[1]), 1, 120) : 10;
    const std::string codec = argc > 2 ? argv[2] : "H264"; // or H265
    PeerConnectionFactory factory;
    Configuration config;
    config.loopbackOnly = true;
    Delegate da, db;
    auto a = factory.createPeerConnection(config, {}, &da);
    auto b = factory.createPeerConnection(config, {}, &db);
    da.peer = b.get();
    db.peer = a.get();
    auto source = factory.createVideoSource(true);
    RtpEncodingParameters enc;
    enc.maxBitrateBps = 8'000'000;
    auto transceiver = a->addTransceiver(
        factory.createVideoTrack(source), { RtpTransceiverDirection::sendOnly, { "bench" }, { enc } });
    std::vector<RtpCodecCapability> preferred;
    for (const auto& c : factory.rtpSenderCapabilities(MediaKind::video).codecs)
        if (c.name == codec)
            preferred.push_back(c);
    if (preferred.empty()) {
        std::fprintf(stderr, "no %s encoder\n", codec.c_str());
        return 2;
    }
    transceiver->setCodecPreferences(preferred);

    bool negotiated = false;
    kovra::bench::offerAndAnswer(a, b, negotiated);
    if (!spin(
            [&] {
                da.flush();
                db.flush();
                return negotiated && a->connectionState() == PeerConnectionState::connected;
            },
            15000)) {
        std::fprintf(stderr, "peer pair did not connect\n");
        return 1;
    }

    QElapsedTimer clock;
    clock.start();
    std::unordered_map<uint32_t, int64_t> pushed;
    LatencyRenderer renderer;
    renderer.pushed = &pushed;
    renderer.clock = &clock;
    bool attached = false;
    const int warmup = 30, total = warmup + seconds * 30;
    double cpuStart = 0;
    qint64 wallStart = 0;
    for (int n = 0; n < total; ++n) {
        if (n == warmup) {
            std::lock_guard lock(renderer.m);
            renderer.latenciesMs.clear();
            cpuStart = cpuSeconds();
            wallStart = clock.nsecsElapsed();
        }
        auto buffer = PlanarBuffer::create(1920, 1080);
        // Moving content so the encoder has real work.
        std::fill_n(
            buffer->mutablePlaneData(0) + size_t(32 + (n * 7) % 1000) * 1920, 1920 * 40, uint8_t(n * 5));
        stamp(*buffer, uint32_t(n));
        {
            std::lock_guard lock(renderer.m);
            pushed[uint32_t(n)] = clock.nsecsElapsed();
        }
        source->pushFrame(VideoFrame(buffer, VideoRotation::rotation0, clock.nsecsElapsed()));
        if (!attached && db.receiver) {
            std::static_pointer_cast<VideoTrack>(db.receiver->track())->addRenderer(&renderer);
            attached = true;
        }
        spin([&] { return clock.elapsed() >= (n + 1) * 1000 / 30; }, 100);
    }
    spin([] { return false; }, 300);
    const double cpu = cpuSeconds() - cpuStart;
    const double wall = (clock.nsecsElapsed() - wallStart) / 1e9;
    if (db.receiver)
        std::static_pointer_cast<VideoTrack>(db.receiver->track())->removeRenderer(&renderer);
    std::vector<double> l;
    {
        std::lock_guard lock(renderer.m);
        l = renderer.latenciesMs;
    }
    std::sort(l.begin(), l.end());
    auto pct = [&](double p) { return l.empty() ? 0.0 : l[std::min(l.size() - 1, size_t(p * l.size()))]; };
    std::printf(
        "%s 1920x1080@30 loopback, %d s: frames decoded %zu of %d, latency push->decoded p50 %.1f ms, "
        "p95 %.1f ms, max %.1f ms; CPU %.0f %% of one core (sender + receiver, one process)\n",
        codec.c_str(), seconds, l.size(), total - warmup, pct(0.5), pct(0.95), l.empty() ? 0.0 : l.back(),
        100 * cpu / wall);
    a->close();
    b->close();
    return l.empty() ? 1 : 0;
}
