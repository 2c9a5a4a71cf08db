// Key frames a publisher is asked for when subscribers join one after another through the stand-in
// server (in process, real WebRTC layer), for several key-frame request intervals.
// Usage: zadivur_server_key_frame_bench [joiners] [spacing ms]   (default 4 joiners, 400 ms apart)
#include "access_token.h"
#include "server_test_peer.h"
#include "signal_server.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"
#include "webrtc/video_frame.h"
#include "webrtc_media_backend.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QElapsedTimer>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cstdio>

using namespace kovra::zadivur_server;
using namespace kovra::webrtc;
using R = zadivur::SignalResponse;

namespace {

using kovra::test::pumpEventsUntil;

/// The stock encoders, counting frames encoded on a key-frame request.
struct KeyCountingEncoderFactory : VideoEncoderFactory {
    struct Encoder : VideoEncoder {
        std::unique_ptr<VideoEncoder> inner;
        std::atomic<int>* keys = nullptr;
        void setCallback(EncodedImageCallback c) override { inner->setCallback(std::move(c)); }
        int startEncode(const VideoEncoderSettings& s, int cores) override
        {
            return inner->startEncode(s, cores);
        }
        int releaseEncoder() override { return inner->releaseEncoder(); }
        int encode(const VideoFrame& f, const std::vector<VideoFrameType>& types) override
        {
            if (std::find(types.begin(), types.end(), VideoFrameType::videoFrameKey) != types.end())
                ++*keys;
            return inner->encode(f, types);
        }
        int setBitrate(uint32_t kbps, uint32_t fps) override { return inner->setBitrate(kbps, fps); }
        std::string implementationName() const override { return inner->implementationName(); }
    };
    std::vector<VideoCodecInfo> supportedCodecs() const override { return stock.supportedCodecs(); }
    std::unique_ptr<VideoEncoder> createEncoder(const VideoCodecInfo& info) override
    {
        auto e = std::make_unique<Encoder>();
        e->inner = stock.createEncoder(info);
        e->keys = &keys;
        return e->inner ? std::move(e) : nullptr;
    }
    DefaultVideoEncoderFactory stock;
    std::atomic<int> keys { 0 };
};

struct FrameCounter : VideoRenderer {
    std::atomic<int> frames { 0 };
    void renderFrame(const VideoFrame&) override { ++frames; }
};

/// A joiner: the shared server test peer, counting the frames it decodes.
struct Client : kovra::test::ServerTestPeer {
    Client(PeerConnectionFactory& factory, uint16_t port, const std::string& identity)
        : ServerTestPeer(factory, port, identity)
    {
        onReceiver = [this](const std::shared_ptr<RtpReceiver>& r) {
            track = std::dynamic_pointer_cast<VideoTrack>(r->track());
            if (track)
                track->addRenderer(&counter);
        };
    }
    ~Client() override
    {
        if (track)
            track->removeRenderer(&counter);
    }

    std::shared_ptr<VideoTrack> track;
    FrameCounter counter;
};

struct Result {
    int keyFrames = -1; // asked of the publisher while the joiners came in and started decoding
    int decodingJoiners = 0;
    qint64 elapsedMs = 0;
};

Result run(std::chrono::milliseconds interval, int joiners, int spacingMs)
{
    WebRtcMediaBackend backend;
    MediaSettings media;
    media.keyFrameRequestInterval = interval;
    backend.applySettings(media);
    SignalServer server({}, KeySet { { "kovrakey", "s3cret" } }, backend);
    if (!server.listen(QHostAddress::LocalHost, 0))
        return {};
    auto encoders = std::make_shared<KeyCountingEncoderFactory>();
    PeerConnectionFactory publisherFactory(encoders);
    PeerConnectionFactory factory;

    Client a(publisherFactory, server.port(), "publisher");
    auto source = publisherFactory.createVideoSource(true);
    a.pc->addTransceiver(
        publisherFactory.createVideoTrack(source, "cam"), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
    if (!a.joined || !a.announceVideoTrack("cam") || !a.negotiate(1))
        return {};

    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<Client>> subscribers;
    auto pump = [&](const std::function<bool()>& done, int maxFrames) {
        for (int i = 0; i < maxFrames && !done(); ++i) {
            source->pushFrame(
                VideoFrame(PlanarBuffer::create(320, 180), VideoRotation::rotation0, clock.nsecsElapsed()));
            const qint64 due = clock.elapsed() + 33;
            pumpEventsUntil(
                [&] {
                    a.pollTrickle();
                    for (auto& s : subscribers)
                        s->pollTrickle();
                    return clock.elapsed() >= due;
                },
                100);
        }
        return done();
    };
    pump([] { return false; }, 15);
    const int before = encoders->keys;
    QElapsedTimer burst;
    burst.start();
    for (int i = 0; i < joiners; ++i) {
        const qint64 next = burst.elapsed() + spacingMs;
        pump([&] { return burst.elapsed() >= next; }, 1000);
        subscribers.push_back(std::make_unique<Client>(factory, server.port(), "s" + std::to_string(i)));
        Client& s = *subscribers.back();
        if (!s.joined || !s.signal.nextOfKind(R::kMediaSectionsRequirement, 5000))
            return {};
        s.pc->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
        if (!s.negotiate(1))
            return {};
    }
    auto decoding = [&] {
        return int(std::count_if(
            subscribers.begin(), subscribers.end(), [](auto& s) { return s->counter.frames >= 3; }));
    };
    pump([&] { return decoding() == joiners; }, 400);
    return { encoders->keys - before, decoding(), burst.elapsed() };
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    const int joiners = argc > 1 ? std::clamp(atoi(argv[1]), 1, 16) : 4;
    const int spacing = argc > 2 ? std::clamp(atoi(argv[2]), 0, 5000) : 400;
    initialize();
    std::printf("%d joiners, %d ms apart, 320x180@30 H.264, loopback\n", joiners, spacing);
    bool ok = true;
    for (int intervalMs : { 0, 500, 5000 }) {
        const Result r = run(std::chrono::milliseconds(intervalMs), joiners, spacing);
        ok = ok && r.keyFrames >= 0;
        std::printf(
            "request interval %5d ms: key frames asked %3d over %5lld ms, joiners decoding %d of %d\n",
            intervalMs, r.keyFrames, static_cast<long long>(r.elapsedMs), r.decodingJoiners, joiners);
        std::fflush(stdout);
    }
    return ok ? 0 : 1;
}
