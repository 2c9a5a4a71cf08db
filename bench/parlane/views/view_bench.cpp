// Decoded frame -> painted latency and frames painted per second of a video view fed at 60 fps
// by a decoder-like thread, at 1920x1080 and 3840x2160. Frames are decoded-style I420 pictures
// shown through the lazy BGRA conversion, as the receive path delivers them.
// Usage: view_bench [seconds per size]   (default 5; QT_QPA_PLATFORM defaults to offscreen)
#include "parlane/codec/lazy_bgra_frame.h"
#include "parlane/track/remote_video_track.h"
#include "parlane/views/video_view.h"

#include <QApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

using namespace parlane;
using kovra::platform::PixelBuffer;
using kovra::platform::PixelBufferPool;
using kovra::platform::PixelFormat;

namespace {

struct Timings {
    std::mutex mutex;
    std::unordered_map<std::int64_t, double> arrived;
    std::vector<double> latenciesMs;
};

double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// `lazy`: decoded I420 pictures converted to BGRA on the way (as received video is); otherwise
// ready BGRA pictures, which measures the view alone.
void run(int width, int height, int seconds, bool lazy)
{
    Timings timings;
    KovraPresentProbe::setOnArrive([&](std::int64_t key, double at) {
        std::lock_guard lock(timings.mutex);
        timings.arrived[key] = at;
    });
    auto source = std::make_shared<kovra::webrtc::VideoSource>();
    auto track = std::make_shared<RemoteVideoTrack>("screen", Track::Source::screenShareVideo,
        std::make_shared<kovra::webrtc::VideoTrack>("bench", source), false);
    VideoView view;
    view.resize(width, height);
    view.setLayoutMode(VideoView::LayoutMode::fit);
    view.setRenderMode(VideoView::RenderMode::sampleBuffer);
    view.show();
    view.setTrack(track);
    QElapsedTimer wait;
    wait.start();
    while (!view.sampleBufferRenderer() && wait.elapsed() < 5000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    auto* renderer = view.sampleBufferRenderer();
    if (!renderer) {
        std::printf("%dx%d: no renderer\n", width, height);
        return;
    }
    renderer->setOnPainted([&](std::int64_t key) {
        const double now = KovraPresentProbe::mediaTime();
        std::lock_guard lock(timings.mutex);
        auto it = timings.arrived.find(key);
        if (it != timings.arrived.end()) {
            timings.latenciesMs.push_back((now - it->second) * 1000.0);
            timings.arrived.erase(it);
        }
    });

    // The decoder: 60 pictures a second, each a fresh I420 picture from a pool shown as BGRA.
    std::atomic<bool> stop { false };
    std::atomic<std::int64_t> makeNs { 0 }, deliverNs { 0 }, delivered { 0 };
    std::thread decoder([&] {
        auto yuvPool = PixelBufferPool::create(width, height, PixelFormat::I420Video, 0, 4);
        auto bgraPool = PixelBufferPool::create(width, height, PixelFormat::Bgra, 0, 4);
        auto next = std::chrono::steady_clock::now();
        for (std::int64_t n = 1; !stop; ++n) {
            const auto t0 = std::chrono::steady_clock::now();
            auto yuv = yuvPool->createBuffer();
            if (lazy)
                yuv->fillBlack();
            std::fill_n(
                yuv->planeData(0), size_t(yuv->planeStride(0)) * size_t(height / 8), std::uint8_t(n * 3));
            std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> frame;
            if (lazy) {
                frame = std::make_shared<LazyBgraFrame>(yuv, bgraPool);
            } else {
                auto bgra = bgraPool->createBuffer();
                std::fill_n(bgra->planeData(0), size_t(bgra->planeStride(0)) * size_t(height / 8),
                    std::uint8_t(n * 3));
                frame = kovra::webrtc::PlanarBuffer::wrap(bgra);
            }
            const auto t1 = std::chrono::steady_clock::now();
            source->pushFrame(kovra::webrtc::VideoFrame(frame, kovra::webrtc::VideoRotation::rotation0, n));
            const auto t2 = std::chrono::steady_clock::now();
            makeNs += std::chrono::duration_cast<std::chrono::nanoseconds>(t1 - t0).count();
            deliverNs += std::chrono::duration_cast<std::chrono::nanoseconds>(t2 - t1).count();
            ++delivered;
            next += std::chrono::microseconds(16667);
            std::this_thread::sleep_until(next);
        }
    });
    const auto start = renderer->counters();
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < seconds * 1000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
    const auto end = renderer->counters();
    const double elapsed = clock.elapsed() / 1000.0;
    stop = true;
    decoder.join();
    KovraPresentProbe::setOnArrive({});
    std::lock_guard lock(timings.mutex);
    const double perFrame = delivered > 0 ? 1e-6 / double(delivered) : 0;
    const char* kind = lazy ? "I420 via lazy BGRA" : "ready BGRA";
    std::printf("%dx%d %s: per frame on the decoder thread: making the test picture %.1f ms, delivery to the "
                "view %.1f ms\n",
        width, height, kind, double(makeNs) * perFrame, double(deliverNs) * perFrame);
    std::printf("%dx%d %s 60 fps: arrived %.1f/s, painted %.1f/s, dropped %.1f/s, decoded->painted latency "
                "median %.1f ms, p95 %.1f ms, max %.1f ms\n",
        width, height, kind, double(end.arrived - start.arrived) / elapsed,
        double(end.painted - start.painted) / elapsed, double(end.dropped - start.dropped) / elapsed,
        percentile(timings.latenciesMs, 0.5), percentile(timings.latenciesMs, 0.95),
        percentile(timings.latenciesMs, 1.0));
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("QT_QPA_PLATFORM"))
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
    QApplication app(argc, argv);
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
    for (bool lazy : { true, false }) {
        run(1920, 1080, seconds, lazy);
        run(3840, 2160, seconds, lazy);
    }
    return 0;
}
