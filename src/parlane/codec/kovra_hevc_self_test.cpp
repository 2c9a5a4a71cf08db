#include "parlane/codec/kovra_hevc_self_test.h"

#include "parlane/codec/kovra_fallback_encoder.h"
#include "parlane/codec/kovra_hevc_decoder.h"
#include "parlane/codec/kovra_hevc_encoder.h"
#include "parlane/codec/kovra_still_signal.h"
#include "parlane/codec/kovra_video_policy.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

namespace parlane::KovraHEVCSelfTest {

using namespace kovra::platform;
using kovra::webrtc::EncodedImage;
using kovra::webrtc::VideoFrameType;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int64_t kFrameNs = 16666667;

void sleepMs(int ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

double mediaNow()
{
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

kovra::webrtc::VideoEncoderSettings settings(int64_t w, int64_t h, uint32_t startKbps, uint32_t maxKbps)
{
    kovra::webrtc::VideoEncoderSettings s;
    s.name = "H265";
    s.width = int(w);
    s.height = int(h);
    s.startBitrateKbps = startKbps;
    s.maxBitrateKbps = maxKbps;
    s.minBitrateKbps = 300;
    s.maxFramerate = 60;
    s.qpMax = 56;
    s.isScreencast = true;
    return s;
}

kovra::webrtc::VideoFrame frameOf(const PixelBuffer::Ptr& buffer, int64_t n)
{
    return kovra::webrtc::VideoFrame(
        kovra::webrtc::PlanarBuffer::wrap(buffer), kovra::webrtc::VideoRotation::rotation0, n * kFrameNs);
}

template <typename Pred> void waitUntil(double seconds, int stepMs, Pred done)
{
    const auto deadline = Clock::now() + std::chrono::duration<double>(seconds);
    while (Clock::now() < deadline && !done())
        sleepMs(stepMs);
}

struct EnvRestore {
    const char* name;
    bool had;
    std::string old;
    explicit EnvRestore(const char* n)
        : name(n)
    {
        const char* value = std::getenv(n);
        had = value != nullptr;
        if (had)
            old = value;
    }
    void restore() const
    {
        if (had)
            setenv(name, old.c_str(), 1);
        else
            unsetenv(name);
    }
};

} // namespace

uint32_t rtpOfFrame(int64_t n)
{
    return uint32_t((n * kFrameNs) / 1000 * 9 / 100);
}

std::string Report::description() const
{
    std::string head;
    for (uint8_t byte : firstBytes) {
        char hex[4];
        std::snprintf(hex, sizeof hex, "%02x", byte);
        head += (head.empty() ? "" : " ") + std::string(hex);
    }
    return std::string("started=") + (started ? "true" : "false") + " in=" + std::to_string(framesIn)
        + " out=" + std::to_string(framesOut) + " key=" + std::to_string(keyframes)
        + " bytes=" + std::to_string(bytesOut) + " head=" + head + " sps=" + chroma + "/"
        + std::to_string(depth) + "bit impl=" + implementation;
}

std::string FallbackReport::description() const
{
    return std::string("started=") + (started ? "true" : "false") + " out=" + std::to_string(framesOut)
        + " fallback=" + (fallbackEngaged ? "true" : "false") + " impl=" + implementation
        + " chroma=" + chroma;
}

std::string StillReport::description() const
{
    char text[1024];
    std::snprintf(text, sizeof text,
        "stepDowns=%lld lastKey=%lldKB@Q%.2f sharp=%lld enters=%lld exits=%lld rejects=%lld outOfOrder=%lld "
        "started=%d in=%lld out=%lld key=%lld decoded=%lld decodeErr=%lld skipped=%lld stillPSNR=%.1f "
        "secondStillPSNR=%.1f afterPSNR=%.1f afterVsStill=%.1f",
        (long long)stepDowns, (long long)lastKeyKB, lastKeyQ, (long long)sharpFrames, (long long)enters,
        (long long)exits, (long long)rejects, (long long)outOfOrder, started ? 1 : 0, (long long)framesIn,
        (long long)framesOut, (long long)keyframes, (long long)decoded, (long long)decodeErrors,
        (long long)skippedWaitingForKey, stillPSNR, secondStillPSNR, afterPSNR, afterVsStillPSNR);
    return text;
}

PixelBuffer::Ptr makeFrame(int w, int h, bool bgra, int phase)
{
    if (w < 1 || h < 1)
        return nullptr;
    if (bgra) {
        auto buffer = PixelBuffer::create(w, h, PixelFormat::Bgra);
        if (!buffer)
            return nullptr;
        for (int y = 0; y < h; ++y) {
            uint8_t* row = buffer->planeData(0) + size_t(y) * size_t(buffer->planeStride(0));
            for (int x = 0; x < w; ++x) {
                const bool white = (phase + x) % 7 != 0 && y % 9 != 0;
                uint8_t* px = row + 4 * x;
                px[0] = white ? 255 : 0;
                px[1] = white ? 255 : 0;
                px[2] = 255;
                px[3] = 255;
            }
        }
        return buffer;
    }
    auto buffer = PixelBuffer::create(w, h, PixelFormat::Nv12Video);
    if (!buffer)
        return nullptr;
    for (int y = 0; y < h; ++y) {
        uint8_t* row = buffer->planeData(0) + size_t(y) * size_t(buffer->planeStride(0));
        for (int x = 0; x < w; ++x)
            row[x] = (phase + x) % 7 == 0 ? 16 : 235;
    }
    for (int y = 0; y < h / 2; ++y)
        std::memset(buffer->planeData(1) + size_t(y) * size_t(buffer->planeStride(1)), 128, size_t(w));
    return buffer;
}

std::vector<uint8_t> textPattern(int w, int h)
{
    std::vector<uint8_t> bytes(size_t(std::max(0, w)) * size_t(std::max(0, h)), 255);
    uint32_t s = 2463534242u;
    for (int y = 0; y < h; ++y) {
        if (y % 22 > 11)
            continue;
        for (int x = 0; x < w; ++x) {
            s ^= s << 13;
            s ^= s >> 17;
            s ^= s << 5;
            if (x % 9 <= 5 && s % 5 <= 1)
                bytes[size_t(y) * size_t(w) + size_t(x)] = uint8_t(s % 60);
        }
    }
    return bytes;
}

PixelBuffer::Ptr copyBuffer(const PixelBuffer& source)
{
    auto copy = PixelBuffer::create(source.width(), source.height(), PixelFormat::Bgra);
    if (!copy || source.format() != PixelFormat::Bgra)
        return nullptr;
    for (int y = 0; y < source.height(); ++y)
        std::memcpy(copy->planeData(0) + size_t(y) * size_t(copy->planeStride(0)),
            source.planeData(0) + size_t(y) * size_t(source.planeStride(0)), size_t(source.width()) * 4);
    return copy;
}

double centerLumaPSNR(const PixelBuffer& reference, const PixelBuffer& test)
{
    const int w = std::min(reference.width(), test.width());
    const int h = std::min(reference.height(), test.height());
    const int cw = std::min(w, 1920), ch = std::min(h, 1080);
    const int x0 = (w - cw) / 2, y0 = (h - ch) / 2;
    if (cw < 1 || ch < 1)
        return 0;
    auto luma = [](const uint8_t* px) { return 0.2126 * px[2] + 0.7152 * px[1] + 0.0722 * px[0]; };
    double sum = 0;
    for (int y = y0; y < y0 + ch; ++y) {
        const uint8_t* a = reference.planeData(0) + size_t(y) * size_t(reference.planeStride(0));
        const uint8_t* b = test.planeData(0) + size_t(y) * size_t(test.planeStride(0));
        for (int x = x0; x < x0 + cw; ++x) {
            const double d = luma(a + 4 * x) - luma(b + 4 * x);
            sum += d * d;
        }
    }
    const double mse = sum / (double(cw) * double(ch));
    return mse == 0 ? 99.0 : 10.0 * std::log10(65025.0 / mse);
}

std::pair<bool, NalBytes> annexB(const NalBytes& prefixed, int prefix)
{
    NalBytes out;
    const bool ok = appendAnnexB(prefixed.data(), prefixed.size(), prefix, out);
    return { ok, out };
}

Report run(bool chroma444, bool tenBit, int64_t width, int64_t height, int64_t frames, bool bgra)
{
    KovraVideoPolicy::set(chroma444, tenBit);
    Report report;
    std::mutex testLock;
    int64_t outputs = 0;
    {
        KovraHEVCEncoder encoder;
        encoder.setCallback([&](const EncodedImage& image) {
            std::lock_guard guard(testLock);
            ++report.framesOut;
            if (image.frameType == VideoFrameType::videoFrameKey)
                ++report.keyframes;
            report.bytesOut += int64_t(image.buffer.size());
            if (report.firstBytes.empty())
                report.firstBytes.assign(
                    image.buffer.begin(), image.buffer.begin() + std::min<size_t>(8, image.buffer.size()));
            ++outputs;
        });
        report.started = encoder.startEncode(settings(width, height, 8000, 20000), 1) == 0;
        report.implementation = encoder.implementationName();
        if (report.started) {
            for (int64_t n = 0; n < frames; ++n) {
                auto picture = makeFrame(int(width), int(height), bgra, int(n));
                if (!picture)
                    break;
                const std::vector<VideoFrameType> types { n == 0 ? VideoFrameType::videoFrameKey
                                                                 : VideoFrameType::videoFrameDelta };
                if (encoder.encode(frameOf(picture, n), types) == 0)
                    ++report.framesIn;
                sleepMs(16);
                // The clip measures the codec, not the machine's load: a busy session keeps only
                // the newest waiting picture, so the next one waits for this one's output.
                waitUntil(10.0, 2, [&] {
                    std::lock_guard guard(testLock);
                    return outputs >= report.framesIn;
                });
            }
            waitUntil(2.0, 20, [&] {
                std::lock_guard guard(testLock);
                return outputs >= report.framesIn;
            });
            if (const auto observed = KovraVideoPolicy::observed()) {
                report.chroma = observed->chroma;
                report.depth = observed->depth;
            }
            encoder.releaseEncoder();
        }
    }
    KovraVideoPolicy::set(false, false);
    return report;
}

FallbackReport runFallback(bool forceFail, int64_t width, int64_t height, int64_t frames)
{
    setenv("KOVRA_HEVC_FORCE_FAIL", forceFail ? "1" : "0", 1);
    KovraVideoPolicy::set(true, false);
    FallbackReport report;
    kovra::webrtc::DefaultVideoEncoderFactory stockFactory;
    auto stock = stockFactory.createEncoder({ "H265", {} });
    if (!stock) {
        report.implementation = "no stock H265 encoder";
    } else {
        KovraFallbackEncoder encoder(std::make_shared<KovraHEVCEncoder>(), std::move(stock));
        std::mutex testLock;
        int64_t delivered = 0;
        encoder.setCallback([&](const EncodedImage&) {
            std::lock_guard guard(testLock);
            ++delivered;
        });
        if (encoder.startEncode(settings(width, height, 8000, 20000), 8) == 0) {
            for (int64_t n = 0; n < frames; ++n) {
                auto picture = makeFrame(int(width), int(height), true, int(n));
                if (!picture)
                    break;
                encoder.encode(frameOf(picture, n),
                    { n == 0 ? VideoFrameType::videoFrameKey : VideoFrameType::videoFrameDelta });
                sleepMs(16);
                waitUntil(10.0, 2, [&] {
                    std::lock_guard guard(testLock);
                    return delivered > n;
                });
            }
            waitUntil(2.0, 20, [&] {
                std::lock_guard guard(testLock);
                return delivered >= frames;
            });
            report.started = true;
            {
                std::lock_guard guard(testLock);
                report.framesOut = delivered;
            }
            report.fallbackEngaged = KovraVideoPolicy::fallbackEngaged();
            report.implementation = encoder.implementationName();
            if (const auto observed = KovraVideoPolicy::observed())
                report.chroma = observed->chroma;
            if (encoder.usingStock())
                encoder.stock().releaseEncoder();
            else
                encoder.kovra().releaseEncoder();
        }
    }
    KovraVideoPolicy::set(false, false);
    unsetenv("KOVRA_HEVC_FORCE_FAIL");
    return report;
}

StillReport runStillSharpen(
    bool enabled, int64_t width, int64_t height, uint32_t startKbps, bool copyStill, bool dropSharpKey)
{
    const EnvRestore sharpenEnv("KOVRA_STILL_SHARPEN");
    const bool oldChroma = KovraVideoPolicy::chroma444();
    const bool oldTenBit = KovraVideoPolicy::tenBit();
    setenv("KOVRA_STILL_SHARPEN", enabled ? "1" : "0", 1);
    KovraVideoPolicy::set(true, false);
    const auto owner = std::make_shared<int>(0);
    StillReport report;
    struct Output {
        uint32_t rtp;
        NalBytes bytes;
        bool key;
    };
    std::mutex testLock;
    std::vector<Output> outputs;
    uint32_t lastRtp = 0;
    int64_t outOfOrder = 0;
    auto restore = [&] {
        KovraStillSignal::noteRealFrame(owner);
        sharpenEnv.restore();
        KovraVideoPolicy::set(oldChroma, oldTenBit);
    };

    auto encoder = std::make_unique<KovraHEVCEncoder>();
    encoder->setCallback([&](const EncodedImage& image) {
        std::lock_guard guard(testLock);
        if (!outputs.empty() && image.timeStamp < lastRtp)
            ++outOfOrder;
        lastRtp = image.timeStamp;
        outputs.push_back(
            { image.timeStamp, image.buffer, image.frameType == VideoFrameType::videoFrameKey });
    });
    if (encoder->startEncode(settings(width, height, startKbps, std::max<uint32_t>(startKbps, 60000)), 1)
        != 0) {
        encoder.reset();
        restore();
        return StillReport {};
    }
    report.started = true;
    encoder->setBitrate(startKbps, 60);
    const int w = int(width), h = int(height);
    const auto pattern = textPattern(w + 64, h);

    enum class Kind { motion, pause, still };
    struct Step {
        Kind kind;
        int64_t value; // shift, pause in µs, or the key-request flag
    };
    const Step script[] = {
        { Kind::motion, 0 },
        { Kind::motion, 1 },
        { Kind::motion, 2 },
        { Kind::motion, 3 },
        { Kind::motion, 4 },
        { Kind::motion, 5 },
        { Kind::pause, 600000 },
        { Kind::still, 0 },
        { Kind::still, 0 },
        { Kind::still, 0 },
        { Kind::still, 0 },
        { Kind::motion, 6 },
        { Kind::motion, 7 },
        { Kind::motion, 8 },
        { Kind::motion, 9 },
        { Kind::pause, 4200000 },
        { Kind::still, 0 },
        { Kind::still, 0 },
        { Kind::still, 1 },
        { Kind::still, 0 },
    };
    std::map<uint32_t, PixelBuffer::Ptr> sent;
    double stillSince = mediaNow();
    int64_t n = 0;
    int runIndex = 0, runLength = 0;
    uint32_t r1 = 0, r2 = 0, r3 = 0, r4 = 0;
    PixelBuffer::Ptr previous;
    for (const auto& step : script) {
        if (step.kind == Kind::pause) {
            std::this_thread::sleep_for(std::chrono::microseconds(step.value));
            continue;
        }
        PixelBuffer::Ptr picture;
        bool keyRequest = false;
        const bool still = step.kind == Kind::still;
        if (still) {
            if (runLength == 0)
                ++runIndex;
            ++runLength;
            if (!previous)
                continue;
            KovraStillSignal::markRepeat(previous, stillSince, owner);
            picture = copyStill ? copyBuffer(*previous) : previous;
            if (!picture)
                break;
            keyRequest = step.value != 0;
        } else {
            picture = PixelBuffer::create(w, h, PixelFormat::Bgra);
            KovraStillSignal::noteRealFrame(owner);
            stillSince = mediaNow();
            if (!picture)
                break;
            for (int y = 0; y < h; ++y) {
                uint8_t* row = picture->planeData(0) + size_t(y) * size_t(picture->planeStride(0));
                const uint8_t* source = pattern.data() + size_t(y) * size_t(w + 64) + size_t(4 * step.value);
                for (int x = 0; x < w; ++x) {
                    row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = source[x];
                    row[4 * x + 3] = 255;
                }
            }
            previous = picture;
            runLength = 0;
            keyRequest = n == 0;
        }
        const uint32_t rtp = rtpOfFrame(n);
        sent[rtp] = picture;
        if (still && runIndex == 1)
            r1 = rtp;
        if (still && runIndex >= 2) {
            if (runLength == 1)
                r3 = rtp;
            r4 = rtp;
        }
        if (!still && runIndex == 1 && r2 == 0)
            r2 = rtp;
        const std::vector<VideoFrameType> types { keyRequest ? VideoFrameType::videoFrameKey
                                                             : VideoFrameType::videoFrameDelta };
        if (encoder->encode(frameOf(picture, n), types) == 0)
            ++report.framesIn;
        ++n;
        sleepMs(still ? 150 : 16);
        // Until this frame's output is back, or the session holds nothing more (an output it
        // retired in favour of a sharp still never comes back, and waiting for it would stall
        // every later step).
        waitUntil(10.0, 2, [&] {
            {
                std::lock_guard guard(testLock);
                if (int64_t(outputs.size()) >= report.framesIn)
                    return true;
            }
            const auto pacing = encoder->pacingCounters();
            return pacing.outstanding == 0 && !pacing.parked;
        });
    }

    KovraStillSignal::noteRealFrame(owner);
    {
        const auto deadline = Clock::now() + std::chrono::seconds(4);
        size_t previousCount = 0;
        while (Clock::now() < deadline) {
            size_t count = 0;
            {
                std::lock_guard guard(testLock);
                count = outputs.size();
            }
            if (count == previousCount && count != 0)
                break;
            previousCount = count;
            sleepMs(300);
        }
    }
    const auto counters = encoder->sharpCounters();
    report.sharpFrames = counters.frames;
    report.enters = counters.enters;
    report.exits = counters.exits;
    report.rejects = counters.rejects;
    report.stepDowns = counters.stepDowns;
    report.lastKeyKB = counters.lastKeyBytes / 1024;
    report.lastKeyQ = counters.lastKeyQ;
    encoder->releaseEncoder();
    encoder.reset();
    std::vector<Output> list;
    {
        std::lock_guard guard(testLock);
        report.outOfOrder = outOfOrder;
        list = outputs;
    }
    report.framesOut = int64_t(list.size());
    for (const auto& output : list)
        report.keyframes += output.key ? 1 : 0;

    KovraHEVCDecoder decoder;
    std::map<uint32_t, PixelBuffer::Ptr> decoded;
    uint32_t currentRtp = 0;
    decoder.setCallback([&](const kovra::webrtc::VideoFrame& frame) {
        if (frame.buffer() && frame.buffer()->pixelBuffer())
            decoded[currentRtp] = frame.buffer()->pixelBuffer();
    });
    bool waiting = false, dropped = false;
    for (const auto& output : list) {
        if (dropSharpKey && !dropped && output.key && output.rtp == r3) {
            dropped = waiting = true;
            continue;
        }
        if (waiting && !output.key) {
            ++report.skippedWaitingForKey;
            continue;
        }
        currentRtp = output.rtp;
        EncodedImage image;
        image.buffer = output.bytes;
        image.timeStamp = output.rtp;
        image.frameType = output.key ? VideoFrameType::videoFrameKey : VideoFrameType::videoFrameDelta;
        image.encodedWidth = w;
        image.encodedHeight = h;
        if (decoder.decode(image, false) == 0 && decoded.count(output.rtp))
            ++report.decoded;
        else
            ++report.decodeErrors;
        waiting = false;
    }
    decoder.releaseDecoder();
    auto psnr = [&](uint32_t sentRtp, uint32_t decodedRtp) {
        const auto a = sent.find(sentRtp);
        const auto b = decoded.find(decodedRtp);
        if (a == sent.end() || b == decoded.end() || !a->second || !b->second)
            return 0.0;
        return centerLumaPSNR(*a->second, *b->second);
    };
    report.stillPSNR = psnr(r1, r1);
    report.secondStillPSNR = psnr(r4, r4);
    report.afterPSNR = psnr(r2, r2);
    report.afterVsStillPSNR = psnr(r1, r2);
    restore();
    return report;
}

} // namespace parlane::KovraHEVCSelfTest
