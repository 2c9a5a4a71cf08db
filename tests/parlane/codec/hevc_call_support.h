#pragma once
// Shared pieces of the H.265 call tests: a picture whose colour alternates every column (only
// full chroma keeps it), a renderer that keeps the newest received picture, a bounded frame pump
// and the statistics lookups the tests read.

#include "parlane/codec/kovra_fallback_encoder.h"
#include "parlane/codec/kovra_video_encoder_factory.h"
#include "platform/pixel_buffer.h"
#include "support/event_pump.h"
#include "webrtc/peer_connection.h"
#include "webrtc/peer_pair.h"

#include <QElapsedTimer>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <mutex>

namespace parlane::test {

// Columns alternate red and blue; a band at the top moves so each frame differs.
inline kovra::platform::PixelBuffer::Ptr columnStripes(int w, int h, int t)
{
    auto buffer = kovra::platform::PixelBuffer::create(w, h, kovra::platform::PixelFormat::Bgra);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = buffer->planeData(0) + y * buffer->planeStride(0) + 4 * x;
            const bool red = x % 2 == 0;
            px[0] = red ? 30 : 220;
            px[1] = y < 16 ? uint8_t((x + t * 8) & 0xff) : 30;
            px[2] = red ? 220 : 30;
            px[3] = 255;
        }
    return buffer;
}

// Mean |R - B| below the moving band, away from the edges: about 190 when every column keeps
// its own colour, near 0 when neighbouring columns share one chroma sample.
inline double columnContrast(const kovra::webrtc::VideoFrameBuffer& picture)
{
    const uint8_t* base = picture.planeData(0);
    const int stride = picture.planeStride(0);
    double sum = 0;
    int64_t n = 0;
    for (int y = 32; y < picture.height() - 8; y += 3)
        for (int x = 8; x < picture.width() - 8; ++x) {
            const uint8_t* px = base + y * stride + 4 * x;
            sum += std::abs(int(px[2]) - int(px[0]));
            ++n;
        }
    return n ? sum / double(n) : 0;
}

// Keeps the newest received picture, counts them and keeps the highest column contrast of the
// BGRA ones (a picture concealed after a lost packet must not decide; called on the decoding thread).
struct KeepingRenderer : kovra::webrtc::VideoRenderer {
    std::mutex mutex;
    int frames = 0;
    double bestContrast = 0;
    std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> last;
    void renderFrame(const kovra::webrtc::VideoFrame& frame) override
    {
        const bool bgra
            = frame.buffer() && frame.buffer()->pixelFormat() == kovra::webrtc::VideoPixelFormat::bgra;
        const double contrast = bgra ? columnContrast(*frame.buffer()) : 0;
        std::lock_guard guard(mutex);
        ++frames;
        last = frame.buffer();
        bestContrast = std::max(bestContrast, contrast);
    }
    double contrast()
    {
        std::lock_guard guard(mutex);
        return bestContrast;
    }
    int count()
    {
        std::lock_guard guard(mutex);
        return frames;
    }
    std::shared_ptr<const kovra::webrtc::VideoFrameBuffer> newest()
    {
        std::lock_guard guard(mutex);
        return last;
    }
};

// The product's encoder factory that also remembers the last fallback encoder it handed out, so
// a test can read the encoder's own counters while the call that owns it is alive.
class WatchedEncoderFactory : public KovraVideoEncoderFactory {
public:
    WatchedEncoderFactory()
        : KovraVideoEncoderFactory(ProbeSwitches {})
    {
    }
    std::unique_ptr<kovra::webrtc::VideoEncoder> createEncoder(
        const kovra::webrtc::VideoCodecInfo& info) override
    {
        auto encoder = KovraVideoEncoderFactory::createEncoder(info);
        std::lock_guard guard(mutex_);
        ++created_;
        lastFallback_ = dynamic_cast<KovraFallbackEncoder*>(encoder.get());
        return encoder;
    }
    // Valid while the peer connection that asked for it sends.
    KovraFallbackEncoder* lastFallback()
    {
        std::lock_guard guard(mutex_);
        return lastFallback_;
    }
    int created()
    {
        std::lock_guard guard(mutex_);
        return created_;
    }

private:
    std::mutex mutex_;
    KovraFallbackEncoder* lastFallback_ = nullptr;
    int created_ = 0;
};

// Pushes stripe pictures at ~30 fps while the event loop runs and `step` is called each frame,
// until `done()` or `maxFrames`; returns done().
// Generous bounds for waits that end as soon as their condition holds: a loaded two-core machine
// can take several seconds to finish a DTLS handshake or deliver the first packets.
constexpr int kPatientFrames = 450; // 15 s at 30 fps

inline bool pumpStripes(kovra::webrtc::VideoSource& source, int w, int h, const std::function<bool()>& done,
    int maxFrames, const std::function<void()>& step = {})
{
    QElapsedTimer clock;
    clock.start();
    for (int n = 0; n < maxFrames; ++n) {
        source.pushFrame(kovra::webrtc::VideoFrame(kovra::webrtc::PlanarBuffer::wrap(columnStripes(w, h, n)),
            kovra::webrtc::VideoRotation::rotation0, clock.nsecsElapsed()));
        const qint64 due = (n + 1) * 33;
        kovra::test::pumpUntilUnscaled(
            [&] {
                if (step)
                    step();
                return clock.elapsed() >= due;
            },
            std::chrono::milliseconds(100));
        if (done())
            return true;
    }
    return done();
}

// The value `key` of the first statistic of `type` that has it, else empty text.
inline std::string statText(
    kovra::webrtc::PeerConnection& pc, const std::string& type, const std::string& key)
{
    const auto report = kovra::webrtc::test::fetch(pc);
    for (auto* s : report.ofType(type))
        if (auto v = s->text(key))
            return *v;
    return {};
}

// The first numeric statistic `key` of `type`, or -1.
inline double statNumber(kovra::webrtc::PeerConnection& pc, const std::string& type, const std::string& key)
{
    const auto report = kovra::webrtc::test::fetch(pc);
    for (auto* s : report.ofType(type))
        if (auto v = s->number(key))
            return *v;
    return -1;
}

// Counts the pictures shown, and those among them that lost the columns below the moving band
// (drawn over a grey stand-in for a reference the decoder did not hold).
struct AfterCutRenderer : kovra::webrtc::VideoRenderer {
    std::mutex mutex;
    int whole = 0;
    int grey = 0;
    void renderFrame(const kovra::webrtc::VideoFrame& frame) override
    {
        const bool bgra
            = frame.buffer() && frame.buffer()->pixelFormat() == kovra::webrtc::VideoPixelFormat::bgra;
        const double contrast = bgra ? columnContrast(*frame.buffer()) : 0;
        std::lock_guard guard(mutex);
        ++(contrast > 120 ? whole : grey);
    }
    std::pair<int, int> counts()
    {
        std::lock_guard guard(mutex);
        return { whole, grey };
    }
};

// The codec list with `name` moved to the front.
inline std::vector<kovra::webrtc::RtpCodecCapability> preferring(
    const std::vector<kovra::webrtc::RtpCodecCapability>& codecs, const std::string& name)
{
    std::vector<kovra::webrtc::RtpCodecCapability> out;
    for (const auto& c : codecs)
        if (c.name == name)
            out.insert(out.begin(), c);
        else
            out.push_back(c);
    return out;
}

} // namespace parlane::test
