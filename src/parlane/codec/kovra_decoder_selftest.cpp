#include "parlane/codec/kovra_decoder_selftest.h"

#include "parlane/codec/annex_b.h"
#include "parlane/codec/kovra_hevc_decoder.h"
#include "platform/video_compression.h"
#include "platform/video_decompression.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace parlane::KovraDecoderSelftest {

using namespace kovra::platform;

namespace {

constexpr int kW = 640, kH = 360;

template <typename... Args> std::string format(const char* pattern, Args... args)
{
    char text[256];
    std::snprintf(text, sizeof text, pattern, args...);
    return text;
}

// One keyframe of the picture as HEVC 4:4:4 in Annex B form, or nothing.
std::optional<NalBytes> encode444(const PixelBuffer::Ptr& picture, int w, int h)
{
    CompressionSpec setup;
    setup.codec = VideoCodecType::Hevc;
    setup.width = w;
    setup.height = h;
    setup.lengthPrefixed = true;
    setup.queueing = CompressionSpec::Queueing::everyFrame;
    auto session = VideoCompressionSession::create(setup);
    if (!session
        || session->setProperty(CompressionProperty::profileLevel, std::string(ProfileLevel::hevcMain444))
            != 0)
        return std::nullopt;
    session->setProperty(CompressionProperty::realTime, true);
    session->setProperty(CompressionProperty::averageBitRate, int64_t(40000000));
    std::mutex mutex;
    std::condition_variable done;
    bool signalled = false;
    std::optional<EncodedSample> kept;
    EncodeFrameOptions options;
    options.forceKeyFrame = true;
    const int32_t status
        = session->encodeFrame(picture, 0, options, [&](int32_t st, uint32_t, const EncodedSample* sample) {
              std::lock_guard guard(mutex);
              if (st == 0 && sample)
                  kept = *sample;
              signalled = true;
              done.notify_all();
          });
    if (status != 0)
        return std::nullopt;
    session->completeFrames(5000);
    {
        std::unique_lock guard(mutex);
        done.wait_for(guard, std::chrono::seconds(5), [&] { return signalled; });
    }
    session->invalidate();
    if (!kept)
        return std::nullopt;
    NalBytes stream;
    for (const auto& set : kept->parameterSets) {
        if (set.empty())
            continue;
        stream.insert(stream.end(), { 0, 0, 0, 1 });
        stream.insert(stream.end(), set.begin(), set.end());
    }
    const auto& data = kept->data;
    for (size_t p = 4; data.size() >= p;) {
        const size_t length = (size_t(data[p - 4]) << 24) | (size_t(data[p - 3]) << 16)
            | (size_t(data[p - 2]) << 8) | size_t(data[p - 1]);
        if (length == 0 || p + length > data.size())
            break;
        stream.insert(stream.end(), { 0, 0, 0, 1 });
        stream.insert(stream.end(), data.begin() + long(p), data.begin() + long(p + length));
        p += length + 4;
    }
    return stream;
}

// The control path: the stream decoded to 8-bit 4:2:0 (full range), then converted to BGRA.
PixelBuffer::Ptr decodeVia420(const NalBytes& stream, int w, int h)
{
    const auto units = AnnexB::nalUnits(stream);
    if (units.empty())
        return nullptr;
    std::optional<NalBytes> vps, sps, pps;
    std::vector<NalBytes> picture;
    for (const auto& unit : units) {
        const int type = unit.empty() ? -1 : (unit[0] >> 1) & 0x3f;
        if (type == 32)
            vps = unit;
        else if (type == 33)
            sps = unit;
        else if (type == 34)
            pps = unit;
        else
            picture.push_back(unit);
    }
    if (!vps || !sps || !pps)
        return nullptr;
    DecompressionSpec setup;
    setup.codec = VideoCodecType::Hevc;
    setup.outputFormat = PixelFormat::Nv12Full;
    setup.parameterSets = { *vps, *sps, *pps };
    auto session = VideoDecompressionSession::create(setup);
    if (!session)
        return nullptr;
    NalBytes sample;
    for (const auto& unit : picture) {
        const uint32_t n = uint32_t(unit.size());
        sample.insert(sample.end(), { uint8_t(n >> 24), uint8_t(n >> 16), uint8_t(n >> 8), uint8_t(n) });
        sample.insert(sample.end(), unit.begin(), unit.end());
    }
    PixelBuffer::Ptr image;
    session->decodeFrame(
        sample.data(), sample.size(), 0,
        [&](int32_t st, PixelBuffer::Ptr out, int64_t) {
            if (st == 0 && out)
                image = std::move(out);
        },
        4);
    session->finishDelayedFrames([&](int32_t st, PixelBuffer::Ptr out, int64_t) {
        if (st == 0 && out && !image)
            image = std::move(out);
    });
    session->invalidate();
    if (!image)
        return nullptr;
    auto bgra = PixelBuffer::create(w, h, PixelFormat::Bgra);
    PixelTransfer transfer;
    if (!bgra || !transfer.transfer(*image, *bgra))
        return nullptr;
    return bgra;
}

std::string ground(const PixelBuffer& picture)
{
    const uint8_t* px = picture.planeData(0) + 22 * size_t(picture.planeStride(0)) + 2 * 4;
    return std::to_string(px[2]) + "," + std::to_string(px[1]) + "," + std::to_string(px[0]);
}

std::string joined(const std::vector<std::string>& lines)
{
    std::string text;
    for (const auto& line : lines)
        text += (text.empty() ? "" : "\n") + line;
    return text;
}

} // namespace

PixelBuffer::Ptr testPicture()
{
    auto picture = PixelBuffer::create(kW, kH, PixelFormat::Bgra);
    if (!picture)
        return nullptr;
    for (int y = 0; y < kH; ++y) {
        uint8_t* row = picture->planeData(0) + size_t(y) * size_t(picture->planeStride(0));
        const int b = y % 24;
        for (int x = 0; x < kW; ++x) {
            uint8_t r = 244, g = 244, bl = 245;
            if (b <= 13 && x % 7 == 0) {
                r = 220, g = 20, bl = 30;
            } else if (b <= 13 && x % 7 == 3) {
                r = 20, g = 40, bl = 210;
            } else if (b >= 16 && b <= 19 && x % 5 == 1) {
                r = 10, g = 150, bl = 40;
            }
            uint8_t* px = row + 4 * x;
            px[0] = bl;
            px[1] = g;
            px[2] = r;
            px[3] = 255;
        }
    }
    return picture;
}

std::optional<Measures> measure(const PixelBuffer& source, const PixelBuffer& result)
{
    if (source.format() != PixelFormat::Bgra || result.format() != PixelFormat::Bgra || source.width() < kW
        || source.height() < kH || result.width() < kW || result.height() < kH)
        return std::nullopt;
    double chroma = 0, squared = 0;
    for (int y = 0; y < kH; ++y) {
        const uint8_t* a = source.planeData(0) + size_t(y) * size_t(source.planeStride(0));
        const uint8_t* b = result.planeData(0) + size_t(y) * size_t(result.planeStride(0));
        for (int x = 0; x < kW; ++x) {
            const double sb = a[4 * x], sg = a[4 * x + 1], sr = a[4 * x + 2];
            const double rb = b[4 * x], rg = b[4 * x + 1], rr = b[4 * x + 2];
            chroma += 0.5 * (std::abs((sr - sg) - (rr - rg)) + std::abs((sb - sg) - (rb - rg)));
            const double d
                = (0.2126 * sr + 0.7152 * sg + 0.0722 * sb) - (0.2126 * rr + 0.7152 * rg + 0.0722 * rb);
            squared += d * d;
        }
    }
    const double pixels = double(kW) * double(kH);
    const double mse = squared / pixels;
    return Measures { chroma / pixels, mse == 0 ? 99.0 : 10.0 * std::log10(65025.0 / mse) };
}

std::pair<int32_t, std::string> verdict(const Measures& own, const Measures& control)
{
    // Comparisons with a value that is not a number are false and land in the last branch.
    if (control.chromaError > 1.5 * own.chromaError && own.lumaPSNR >= control.lumaPSNR - 0.5)
        return { 0, "PASS: the Kovra decoder keeps chroma the 4:2:0 path loses" };
    if (control.chromaError > 1.5 * own.chromaError && own.lumaPSNR < control.lumaPSNR - 0.5)
        return { 1,
            format("FAIL: Kovra luma %.1f dB is under the 4:2:0 path's %.1f dB", own.lumaPSNR,
                control.lumaPSNR) };
    return { 1, "FAIL: the 4:2:0 control is not clearly worse; the test cannot see chroma loss" };
}

std::pair<int32_t, std::string> run()
{
    const auto source = testPicture();
    if (!source)
        return { 2, "NOT MEASURED: could not make the source image" };
    const auto stream = encode444(source, kW, kH);
    if (!stream)
        return { 2, "NOT MEASURED: the encoder (libavcodec) would not encode HEVC 4:4:4 here" };
    std::vector<std::string> lines { "encoded " + std::to_string(stream->size())
        + " bytes of HEVC 4:4:4 (Annex B)" };

    kovra::webrtc::EncodedImage image;
    image.buffer = *stream;
    image.timeStamp = 90000;
    image.encodedWidth = kW;
    image.encodedHeight = kH;
    image.frameType = kovra::webrtc::VideoFrameType::videoFrameKey;
    PixelBuffer::Ptr kept;
    int status = 0;
    {
        KovraHEVCDecoder decoder;
        decoder.setCallback([&](const kovra::webrtc::VideoFrame& frame) {
            kept = frame.buffer() ? frame.buffer()->pixelBuffer() : nullptr;
        });
        status = decoder.decode(image, false);
        decoder.releaseDecoder();
    }
    if (status != 0 || !kept)
        return { 1,
            "FAIL: the Kovra decoder returned " + std::to_string(status) + " and "
                + (kept ? "a frame" : "no frame") };
    if (kept->format() != PixelFormat::Bgra)
        return { 1, "FAIL: output is not BGRA (" + std::to_string(kept->formatCode()) + ")" };
    const auto own = measure(*source, *kept);
    if (!own)
        return { 1, "FAIL: the Kovra decoder's picture is smaller than 640x360" };
    lines.push_back(format("Kovra decoder: BGRA out, luma PSNR %.1f dB, mean chroma error %.2f levels",
        own->lumaPSNR, own->chromaError));
    const auto control420 = decodeVia420(*stream, kW, kH);
    const auto control = control420 ? measure(*source, *control420) : std::nullopt;
    if (!control)
        return { 2, joined(lines) + "\nNOT MEASURED: control decode failed" };
    lines.push_back(format("stock-style 4:2:0 out: luma PSNR %.1f dB, mean chroma error %.2f levels",
        control->lumaPSNR, control->chromaError));
    lines.push_back(
        "flat ground (source 244,244,245): Kovra " + ground(*kept) + ", 4:2:0 " + ground(*control420));
    const auto [code, last] = verdict(*own, *control);
    lines.push_back(last);
    return { code, joined(lines) };
}

} // namespace parlane::KovraDecoderSelftest
