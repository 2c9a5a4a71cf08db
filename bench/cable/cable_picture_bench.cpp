// The cable picture on this computer's display ($DISPLAY, an Xvfb for instance): a loopback cable
// host fed 1920x1080 frames at 60 a second (a band of 64 rows moving down), the viewer's cable
// client with its OpenGL presenter in a window; after the run, presented frames per second and
// capture-to-presented latency from the client's own ten-second reading. Then the encoded picture
// on the same machine, for comparison: the same size and rate pushed into a loopback WebRTC peer
// pair (H.264 or H.265, 8 Mbit/s), decoded and shown by the session's painted renderer in a
// window of the same size; "presented" there is the end of the paint that showed the frame (read
// back from a stamp in the picture). Software GL (Mesa under Xvfb) makes the figures noisy.
//   cable_picture_bench [seconds] [h264|h265]
#include "app/viewer/cable/cable_display_client.h"
#include "app/viewer/cable/cable_presenter.h"
#include "app/viewer/support/viewer_clock.h"
#include "cable/cable_sealing.h"
#include "cable_test_support.h"
#include "common/frame_stamp.h"
#include "common/offer_answer.h"
#include "parlane/views/sample_buffer_video_renderer.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <unordered_map>

namespace {

using namespace kovra;

struct Peer : webrtc::PeerConnectionDelegate {
    webrtc::PeerConnection* other = nullptr;
    std::vector<webrtc::IceCandidate> pending;
    std::shared_ptr<webrtc::RtpReceiver> receiver;
    void didGenerateIceCandidate(const webrtc::IceCandidate& c) override { pending.push_back(c); }
    void didAddReceiver(std::shared_ptr<webrtc::RtpReceiver> r, const std::vector<std::string>&) override
    {
        receiver = r;
    }
    void flush()
    {
        if (!other || !other->remoteDescription())
            return;
        for (auto& c : pending)
            other->addIceCandidate(c, [](auto) {});
        pending.clear();
    }
};

template <typename P> bool spin(P done, int ms)
{
    QElapsedTimer t;
    t.start();
    while (!done() && t.elapsed() < ms)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    return done();
}

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// The encoded picture: pushed, encoded, sent over loopback, decoded and painted. 1 on failure.
int encodedRun(int seconds, const std::string& codec, int width, int height)
{
    webrtc::PeerConnectionFactory factory;
    webrtc::Configuration config;
    config.loopbackOnly = true;
    Peer pa, pb;
    auto a = factory.createPeerConnection(config, {}, &pa);
    auto b = factory.createPeerConnection(config, {}, &pb);
    pa.other = b.get();
    pb.other = a.get();
    auto source = factory.createVideoSource(true);
    webrtc::RtpEncodingParameters enc;
    enc.maxBitrateBps = 8'000'000;
    auto transceiver = a->addTransceiver(factory.createVideoTrack(source),
        { webrtc::RtpTransceiverDirection::sendOnly, { "bench" }, { enc } });
    std::vector<webrtc::RtpCodecCapability> preferred;
    for (const auto& c : factory.rtpSenderCapabilities(webrtc::MediaKind::video).codecs)
        if (c.name == codec)
            preferred.push_back(c);
    if (preferred.empty()) {
        std::fprintf(stderr, "no %s encoder\n", codec.c_str());
        return 1;
    }
    transceiver->setCodecPreferences(preferred);
    bool negotiated = false;
    kovra::bench::offerAndAnswer(a, b, negotiated);
    if (!spin(
            [&] {
                pa.flush();
                pb.flush();
                return negotiated && a->connectionState() == webrtc::PeerConnectionState::connected;
            },
            15000)) {
        std::fprintf(stderr, "the peer pair did not connect\n");
        return 1;
    }

    QWidget window;
    window.resize(width / 2, height / 2);
    auto* renderer = new parlane::SampleBufferVideoRenderer(&window);
    renderer->setGeometry(window.rect());
    window.show();
    QElapsedTimer clock;
    clock.start();
    std::unordered_map<uint32_t, qint64> pushedAt;
    std::vector<double> latencies;
    uint32_t lastShown = 0;
    bool measuring = false;
    qint64 firstPainted = 0, lastPainted = 0;
    size_t painted = 0;
    renderer->setOnPainted([&](std::int64_t) {
        const QImage& shown = renderer->displayedImage();
        if (shown.isNull() || shown.width() < 256)
            return;
        const auto* bgra = shown.constBits();
        uint32_t n = 0;
        for (int bit = 0; bit < 16; ++bit)
            if (bgra[size_t(8) * size_t(shown.bytesPerLine()) + size_t(bit * 16 + 8) * 4 + 1] > 128)
                n |= 1u << bit;
        if (n == lastShown)
            return;
        lastShown = n;
        const auto it = pushedAt.find(n);
        if (!measuring || it == pushedAt.end())
            return;
        const qint64 now = clock.nsecsElapsed();
        latencies.push_back(double(now - it->second) / 1e6);
        if (painted++ == 0)
            firstPainted = now;
        lastPainted = now;
    });
    // The receiver appears with the first media: the renderer joins it then.
    bool attached = false;

    const int warmup = 120, total = warmup + seconds * 60;
    for (int n = 1; n <= total; ++n) {
        if (n == warmup)
            measuring = true;
        auto buffer = webrtc::PlanarBuffer::create(width, height);
        std::fill_n(buffer->mutablePlaneData(0), size_t(width) * size_t(height), uint8_t(90));
        // The same moving band as the cable picture: 64 rows of new content a frame.
        std::fill_n(buffer->mutablePlaneData(0) + size_t((n % 17) * 64) * size_t(width), size_t(width) * 64,
            uint8_t(235));
        bench::stamp(*buffer, uint32_t(n));
        pushedAt[uint32_t(n)] = clock.nsecsElapsed();
        source->pushFrame(webrtc::VideoFrame(buffer, webrtc::VideoRotation::rotation0, clock.nsecsElapsed()));
        if (!attached && pb.receiver) {
            std::static_pointer_cast<webrtc::VideoTrack>(pb.receiver->track())
                ->addRenderer(renderer->frameSink().get());
            attached = true;
        }
        spin([&] { return clock.nsecsElapsed() >= qint64(n) * 1'000'000'000 / 60; }, 100);
    }
    spin([] { return false; }, 500);
    if (attached)
        std::static_pointer_cast<webrtc::VideoTrack>(pb.receiver->track())
            ->removeRenderer(renderer->frameSink().get());
    a->close();
    b->close();
    if (latencies.size() < 2) {
        std::fprintf(stderr, "the encoded picture was never painted\n");
        return 1;
    }
    const double span = double(lastPainted - firstPainted) / 1e9;
    std::printf(
        "encoded picture %s %dx%d, fed 60/s: %.1f presented/s, capture-to-presented p50 %.2f p95 %.2f "
        "ms (%zu frames painted)\n",
        codec.c_str(), width, height, span > 0 ? double(painted - 1) / span : 0.0, percentile(latencies, 0.5),
        percentile(latencies, 0.95), painted);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(10, std::atoi(argv[1])) : 20;
    const std::string codec = argc > 2 && std::string(argv[2]) == "h265" ? "H265" : "H264";
    if (!viewer::CablePresenter::canDraw()) {
        std::fprintf(stderr, "no OpenGL on this display\n");
        return 1;
    }
    constexpr int W = 1920, H = 1080;
    const std::string secret = cable::CableKeys::freshSecret();
    cable::test::HostRun host(cable::CableHost::Options("127.0.0.1", 0, secret));
    if (!host.start()) {
        std::fprintf(stderr, "the cable host could not listen on 127.0.0.1 (pinned to lo)\n");
        return 1;
    }
    auto frame = [](int n) {
        return cable::test::picture(W, H, [n](int x, int y) {
            const bool band = (y / 64) % 17 == n % 17;
            return band ? 0xFFFFFFFFu : 0xFF000000u | uint32_t(x & 0xFF) << 8 | uint32_t(y & 0xFF);
        });
    };
    std::vector<platform::PixelBuffer::Ptr> frames;
    for (int n = 0; n < 17; ++n)
        frames.push_back(frame(n));
    QTemporaryDir dir;
    viewer::CableDisplayClient client;
    client.settings = platform::Defaults(dir.filePath("bench.ini").toStdString());
    client.deviceName = "bench";
    std::string lastLine;
    client.log = [&](const std::string& l) {
        if (l.find(" frames/s received (") != std::string::npos)
            lastLine = l;
    };
    client.addresses = [] {
        return std::vector<viewer::cablerules::NetAddress> { { "lo", 0x7F000002, 0xFF000000, true } };
    };
    QWidget window;
    window.resize(W / 2, H / 2);
    window.show();
    client.onPicture = [&](QWidget* view) {
        if (!view)
            return;
        view->setParent(&window);
        view->setGeometry(window.rect());
        view->show();
    };
    cable::test::feed(host.host, frames[0]);
    const std::string via = "127.0.0.1";
    auto noSend = [](const nlohmann::json&) {};
    client.tick({ true, via, true, 0 }, noSend);
    client.handle(
        { { "on", true }, { "port", host.port }, { "key", cable::CableKeys::hex(secret) }, { "v", 1 } }, via,
        0);
    int n = 1;
    QTimer feeder;
    feeder.setTimerType(Qt::PreciseTimer);
    QObject::connect(
        &feeder, &QTimer::timeout, [&] { cable::test::feed(host.host, frames[size_t(n++ % 17)]); });
    feeder.start(1000 / 60);
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&] {
        client.tick({ true, via, true, viewer::Clock::system().uptime() }, noSend);
    });
    ticker.start(1000);
    QTimer::singleShot(seconds * 1000, &app, &QApplication::quit);
    app.exec();
    const auto& r = client.lastReading();
    if (r.empty() || !client.isLive()) {
        std::fprintf(stderr, "the cable picture did not stay live\n");
        return 1;
    }
    std::printf(
        "cable picture %dx%d, fed 60/s: %.1f presented/s (%.1f received), capture-to-presented p50 %.2f p95 "
        "%.2f ms, capture-to-received p50 %.2f ms\n%s\n",
        W, H, r.value("onscreen_fps", 0.0), r.value("fps", 0.0), r.value("onscreen_p50_ms", 0.0),
        r.value("onscreen_p95_ms", 0.0), r.value("received_p50_ms", 0.0), lastLine.c_str());
    client.teardown("the bench ended");
    webrtc::initialize();
    return encodedRun(seconds, codec, W, H);
}
