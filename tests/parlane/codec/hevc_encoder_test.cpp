#include "parlane/codec/annex_b.h"
#include "parlane/codec/kovra_fallback_encoder.h"
#include "parlane/codec/kovra_hevc_decoder.h"
#include "parlane/codec/kovra_hevc_encoder.h"
#include "parlane/codec/kovra_video_encoder_factory.h"
#include "parlane/codec/kovra_video_policy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <mutex>

using namespace parlane;
using namespace kovra::platform;
using kovra::webrtc::EncodedImage;
using kovra::webrtc::VideoEncoderSettings;
using kovra::webrtc::VideoFrame;
using kovra::webrtc::VideoFrameType;

namespace {

struct LogCapture {
    std::mutex mutex;
    std::vector<std::string> lines;
    LogCapture()
    {
        KovraVideoPolicy::setLog([this](const std::string& line) {
            std::lock_guard guard(mutex);
            lines.push_back(line);
        });
    }
    ~LogCapture() { KovraVideoPolicy::setLog(nullptr); }
    std::string all()
    {
        std::lock_guard guard(mutex);
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        return text;
    }
    bool has(const std::string& part)
    {
        std::lock_guard guard(mutex);
        for (const auto& line : lines)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }
};

// Sets the policy for one test and restores it (and the switches) afterwards.
struct PolicyScope {
    PolicyScope(bool chroma444, bool tenBit)
    {
        unsetenv("KOVRA_CHROMA");
        unsetenv("KOVRA_DEPTH");
        KovraVideoPolicy::set(chroma444, tenBit);
    }
    ~PolicyScope()
    {
        KovraVideoPolicy::set(false, false);
        KovraVideoPolicy::resetReports();
        unsetenv("KOVRA_HEVC_FORCE_FAIL");
    }
};

// A moving picture with colour detail that 4:2:0 cannot keep (one-pixel coloured stripes).
PixelBuffer::Ptr picture(int w, int h, int t)
{
    auto buffer = PixelBuffer::create(w, h, PixelFormat::Bgra);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            uint8_t* px = buffer->planeData(0) + y * buffer->planeStride(0) + 4 * x;
            px[0] = uint8_t((x * 2 + t * 4) & 0xff);
            px[1] = uint8_t(y * 255 / h);
            px[2] = ((x / 16 + y / 16) % 2) ? 200 : 40;
            px[3] = 255;
        }
    return buffer;
}

VideoFrame frameOf(PixelBuffer::Ptr buffer, int index)
{
    return VideoFrame(kovra::webrtc::PlanarBuffer::wrap(std::move(buffer)),
        kovra::webrtc::VideoRotation::rotation0, int64_t(index) * 33333333);
}

VideoEncoderSettings settingsFor(int w, int h)
{
    VideoEncoderSettings settings;
    settings.name = "H265";
    settings.width = w;
    settings.height = h;
    settings.startBitrateKbps = 6000;
    settings.maxFramerate = 30;
    settings.isScreencast = true;
    return settings;
}

// Collects encoded images from any thread.
struct Sink {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<EncodedImage> images;
    kovra::webrtc::VideoEncoder::EncodedImageCallback callback()
    {
        return [this](const EncodedImage& image) {
            {
                std::lock_guard guard(mutex);
                images.push_back(image);
            }
            arrived.notify_all();
        };
    }
    // Waits (bounded) until `count` images have arrived.
    bool waitFor(size_t count)
    {
        std::unique_lock guard(mutex);
        return arrived.wait_for(guard, std::chrono::seconds(20), [&] { return images.size() >= count; });
    }
};

// A session property read as a number, whichever numeric kind it is stored as.
double numberOf(const std::optional<VideoPropertyValue>& value)
{
    if (value && std::holds_alternative<int64_t>(*value))
        return double(std::get<int64_t>(*value));
    if (value && std::holds_alternative<double>(*value))
        return std::get<double>(*value);
    return -1;
}

double psnrBgra(const PixelBuffer& a, const PixelBuffer& b)
{
    double sum = 0;
    int64_t count = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x)
            for (int c = 0; c < 3; ++c) {
                const double d = double(a.planeData(0)[y * a.planeStride(0) + 4 * x + c])
                    - double(b.planeData(0)[y * b.planeStride(0) + 4 * x + c]);
                sum += d * d;
                ++count;
            }
    const double mse = sum / double(count);
    return mse <= 0 ? 99.0 : 10.0 * std::log10(255.0 * 255.0 / mse);
}

// NAL unit types of the picture units of an access unit.
std::vector<int> pictureUnitTypes(const NalBytes& unit)
{
    std::vector<int> types;
    for (const auto& nalUnit : AnnexB::nalUnits(unit)) {
        const int type = (nalUnit[0] >> 1) & 0x3f;
        if (type < 32)
            types.push_back(type);
    }
    return types;
}

} // namespace

TEST(KovraHEVCEncoderTest, EncodesWhatThePolicyAsksAndDecodesBack)
{
    struct Case {
        bool chroma444;
        bool tenBit;
        const char* chroma;
        int depth;
        const char* profileName;
    };
    const Case cases[] = {
        { false, false, "420", 8, "420/8bit" },
        { false, true, "420", 10, "420/10bit" },
        { true, false, "444", 8, "444/8bit" },
        { true, true, "444", 10, "444/10bit" },
    };
    constexpr int w = 192, h = 128, frames = 4;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.profileName);
        PolicyScope policy(c.chroma444, c.tenBit);
        LogCapture log;
        Sink sink;
        KovraHEVCEncoder encoder;
        encoder.setCallback(sink.callback());
        ASSERT_EQ(encoder.startEncode(settingsFor(w, h), 1), 0);
        EXPECT_EQ(encoder.implementationName(), std::string("KovraHEVC(") + c.profileName + ")");
        // Frames beyond those checked push the checked ones through the codec's pipeline.
        std::vector<PixelBuffer::Ptr> sources;
        for (int i = 0; i < frames + 4; ++i) {
            sources.push_back(picture(w, h, i));
            ASSERT_EQ(encoder.encode(frameOf(sources.back(), i), {}), 0);
            // One picture at a time: a busy session keeps only the newest waiting one.
            ASSERT_TRUE(sink.waitFor(size_t(i) + 1)) << sink.images.size() << "\n" << log.all();
        }
        ASSERT_TRUE(sink.waitFor(frames)) << sink.images.size() << "\n" << log.all();
        encoder.releaseEncoder();
        ASSERT_GE(sink.images.size(), size_t(frames));
        sink.images.resize(frames);
        EXPECT_EQ(sink.images[0].frameType, VideoFrameType::videoFrameKey);
        EXPECT_EQ(sink.images[1].frameType, VideoFrameType::videoFrameDelta);
        EXPECT_EQ(sink.images[0].encodedWidth, w);
        EXPECT_EQ(sink.images[2].timeStamp, KovraHEVCEncoder::rtpTimeStamp(2 * 33333333LL));
        // The keyframe opens with VPS, SPS, PPS, and its SPS certifies what was asked.
        const auto units = AnnexB::nalUnits(sink.images[0].buffer);
        ASSERT_GE(units.size(), 4u);
        EXPECT_EQ((units[0][0] >> 1) & 0x3f, 32);
        EXPECT_EQ((units[1][0] >> 1) & 0x3f, 33);
        EXPECT_EQ((units[2][0] >> 1) & 0x3f, 34);
        ASSERT_TRUE(KovraVideoPolicy::observed().has_value());
        EXPECT_EQ(*KovraVideoPolicy::observed(), (ObservedProfile { c.chroma, c.depth }));
        EXPECT_TRUE(log.has("keyframe SPS: profile_idc="));
        EXPECT_TRUE(log.has("released after 8 frames (1 key, 0 errors)"));

        KovraHEVCDecoder decoder;
        std::vector<PixelBuffer::Ptr> decoded;
        // 4:2:0 pictures come out as I420 (views take the planes); the comparison is in BGRA.
        decoder.setCallback([&](const VideoFrame& frame) {
            auto picture = frame.buffer()->pixelBuffer();
            if (picture && picture->format() != PixelFormat::Bgra)
                picture = PixelTransfer().convert(*picture, PixelFormat::Bgra);
            decoded.push_back(picture);
        });
        decoder.startDecode(1);
        for (const auto& image : sink.images)
            EXPECT_EQ(decoder.decode(image, false), 0);
        ASSERT_EQ(decoded.size(), size_t(frames));
        for (int i = 0; i < frames; ++i) {
            ASSERT_TRUE(decoded[i]);
            // 4:2:0 loses the one-pixel colour detail of the picture; 4:4:4 keeps it.
            EXPECT_GT(psnrBgra(*sources[i], *decoded[i]), c.chroma444 ? 32.0 : 25.0) << "frame " << i;
        }
    }
}

TEST(KovraHEVCEncoderTest, KeyFrameRequestsAndSizeChangesGiveIdrPictures)
{
    PolicyScope policy(true, false);
    LogCapture log;
    Sink sink;
    KovraHEVCEncoder encoder;
    encoder.setCallback(sink.callback());
    ASSERT_EQ(encoder.startEncode(settingsFor(160, 96), 1), 0);
    const std::vector<VideoFrameType> key { VideoFrameType::videoFrameKey };
    const std::vector<VideoFrameType> delta { VideoFrameType::videoFrameDelta };
    // frame: size, frame types, expected key
    struct Step {
        int w, h;
        const std::vector<VideoFrameType>* types;
        bool key;
    };
    const Step steps[] = {
        { 160, 96, &delta, true }, // first frame of a session
        { 160, 96, &delta, false },
        { 160, 96, &key, true }, // asked for
        { 160, 96, &delta, false },
        { 128, 64, &delta, true }, // new size, new session
        { 128, 64, &delta, false },
    };
    int index = 0;
    // One picture at a time: a busy session keeps only the newest waiting one.
    for (const auto& step : steps) {
        ASSERT_EQ(encoder.encode(frameOf(picture(step.w, step.h, index), index), *step.types), 0) << index;
        ++index;
        ASSERT_TRUE(sink.waitFor(size_t(index))) << log.all();
    }
    // Trailing frames push the last checked ones through the codec's pipeline.
    for (int extra = 0; extra < 4; ++extra, ++index) {
        ASSERT_EQ(encoder.encode(frameOf(picture(128, 64, index), index), delta), 0);
        ASSERT_TRUE(sink.waitFor(size_t(index) + 1)) << log.all();
    }
    ASSERT_TRUE(sink.waitFor(std::size(steps))) << log.all();
    encoder.releaseEncoder();
    ASSERT_GE(sink.images.size(), std::size(steps));
    for (size_t i = 0; i < std::size(steps); ++i) {
        SCOPED_TRACE(i);
        const auto& image = sink.images[i];
        EXPECT_EQ(image.frameType == VideoFrameType::videoFrameKey, steps[i].key);
        EXPECT_EQ(image.encodedWidth, steps[i].w);
        const auto types = pictureUnitTypes(image.buffer);
        ASSERT_FALSE(types.empty());
        const bool idr = types[0] == 19 || types[0] == 20;
        EXPECT_EQ(idr, steps[i].key);
        // Parameter sets travel only with keyframes.
        EXPECT_EQ(AnnexB::nalUnits(image.buffer).size() > types.size(), steps[i].key);
    }
    EXPECT_TRUE(log.has("session recreated at 128x64"));
    EXPECT_TRUE(log.has("input pixel format BGRA at 160x96 (session profile=444/8bit)"));
    EXPECT_GE(encoder.keyframes(), 3);
}

TEST(KovraHEVCEncoderTest, RateFollowsTheEstimate)
{
    PolicyScope policy(false, true);
    KovraHEVCEncoder encoder;
    ASSERT_EQ(encoder.startEncode(settingsFor(128, 64), 1), 0);
    auto averageBps
        = [&] { return std::get<int64_t>(*encoder.sessionProperty(CompressionProperty::averageBitRate)); };
    EXPECT_EQ(averageBps(), 6000000);
    EXPECT_EQ(encoder.setBitrate(2000, 0), 0);
    EXPECT_EQ(averageBps(), 2000000);
    const auto limits
        = std::get<std::vector<double>>(*encoder.sessionProperty(CompressionProperty::dataRateLimits));
    EXPECT_EQ(limits, (std::vector<double> { 250000.0, 1.0 }));
    EXPECT_EQ(numberOf(encoder.sessionProperty(CompressionProperty::expectedFrameRate)), 1.0);
    // A zero estimate changes nothing on the session.
    EXPECT_EQ(encoder.setBitrate(0, 30), 0);
    EXPECT_EQ(averageBps(), 2000000);
    encoder.releaseEncoder();
}

TEST(KovraHEVCEncoderTest, FourCharacterCodes)
{
    struct Case {
        uint32_t code;
        const char* text;
    };
    const Case cases[] = {
        { fourCharCode("BGRA"), "BGRA" },
        { 32, "0x00000020" },
        { fourCharCode("420v"), "420v" },
        { 0x41424320, "0x41424320" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(KovraHEVCEncoder::fourCC(c.code), c.text) << c.code;
}

TEST(KovraVideoEncoderFactoryTest, OwnEncoderOnlyForH265UnderThePolicy)
{
    struct Case {
        const char* name;
        bool chroma444;
        bool tenBit;
        bool own;
        const char* line; // expected policy line, or empty for none
    };
    const Case cases[] = {
        { "h265", true, false, true,
            "creating Kovra HEVC encoder (chroma 444, 8-bit) with the stock encoder as fallback" },
        { "H265", false, true, true,
            "creating Kovra HEVC encoder (chroma 420, 10-bit) with the stock encoder as fallback" },
        { "H265", false, false, false,
            "created the stock H265 encoder (Kovra encoder not requested by policy)" },
        { "HEVC", true, true, false, "" },
        { "H264", true, true, false, "" },
    };
    KovraVideoEncoderFactory factory;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " " + std::to_string(c.chroma444) + std::to_string(c.tenBit));
        PolicyScope policy(c.chroma444, c.tenBit);
        LogCapture log;
        auto encoder = factory.createEncoder({ c.name, {} });
        ASSERT_TRUE(encoder);
        EXPECT_EQ(dynamic_cast<KovraFallbackEncoder*>(encoder.get()) != nullptr, c.own);
        if (*c.line)
            EXPECT_TRUE(log.has(c.line));
        else
            EXPECT_TRUE(log.lines.empty());
    }
}

TEST(KovraFallbackEncoderTest, ForcedFailureStartsTheStockEncoderWithAKeyframe)
{
    PolicyScope policy(true, true);
    setenv("KOVRA_HEVC_FORCE_FAIL", "1", 1);
    LogCapture log;
    KovraVideoEncoderFactory factory;
    auto encoder = factory.createEncoder({ "H265", {} });
    auto* fallback = dynamic_cast<KovraFallbackEncoder*>(encoder.get());
    ASSERT_TRUE(fallback);
    Sink sink;
    encoder->setCallback(sink.callback());
    EXPECT_EQ(encoder->startEncode(settingsFor(128, 64), 1), 0);
    EXPECT_TRUE(fallback->usingStock());
    EXPECT_TRUE(KovraVideoPolicy::fallbackEngaged());
    EXPECT_TRUE(log.has("session create FORCED to fail (KOVRA_HEVC_FORCE_FAIL)"));
    EXPECT_TRUE(log.has("start 128x64 profile=444/10bit startBitrate=6000kbps fps=30 rc=-1"));
    EXPECT_TRUE(log.has("released after 0 frames (0 key, 0 errors)"));
    EXPECT_TRUE(log.has("FALLBACK to the stock encoder (Kovra encoder refused to start); stock start rc=0"));
    const std::string name = encoder->implementationName();
    EXPECT_EQ(
        name.substr(name.size() - std::string(" (fallback from Kovra)").size()), " (fallback from Kovra)");

    // The next start tries the own encoder again.
    unsetenv("KOVRA_HEVC_FORCE_FAIL");
    EXPECT_EQ(encoder->startEncode(settingsFor(128, 64), 1), 0);
    EXPECT_FALSE(fallback->usingStock());
    EXPECT_FALSE(KovraVideoPolicy::fallbackEngaged());
    EXPECT_EQ(encoder->implementationName(), "KovraHEVC(444/10bit)");
    encoder->releaseEncoder();
}

TEST(KovraFallbackEncoderTest, StockFramesAfterTheSwitchStartWithAKeyframe)
{
    // The wrapper does not depend on the stock codec's kind; the stock H.264 encoder stands in here.
    PolicyScope policy(false, true);
    setenv("KOVRA_HEVC_FORCE_FAIL", "1", 1);
    LogCapture log;
    kovra::webrtc::DefaultVideoEncoderFactory stockFactory;
    KovraFallbackEncoder encoder(
        std::make_shared<KovraHEVCEncoder>(), stockFactory.createEncoder({ "H264", {} }));
    Sink sink;
    encoder.setCallback(sink.callback());
    EXPECT_EQ(encoder.startEncode(settingsFor(128, 64), 1), 0);
    ASSERT_TRUE(encoder.usingStock());
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(encoder.encode(frameOf(picture(128, 64, i), i), { VideoFrameType::videoFrameDelta }), 0);
        ASSERT_TRUE(sink.waitFor(size_t(i + 1)));
    }
    encoder.releaseEncoder();
    ASSERT_GE(sink.images.size(), 3u);
    EXPECT_EQ(sink.images[0].frameType, VideoFrameType::videoFrameKey);
    EXPECT_EQ(sink.images[2].frameType, VideoFrameType::videoFrameDelta);
    // Rate changes now reach only the stock encoder.
    EXPECT_EQ(encoder.setBitrate(1000, 30), 0);
}

// Mid-stream, the switch to the stock encoder follows submissions the own encoder's session
// refuses in a row (here: its session made unusable). Seven are not enough, and an accepted one
// (the new session of a size change) starts the count again; the eighth goes to the stock
// encoder as its first keyframe, and the frame after it is asked for as a keyframe too.
TEST(KovraFallbackEncoderTest, EightRefusedSubmissionsInARowSwitchToTheStockEncoder)
{
    PolicyScope policy(true, false);
    LogCapture log;
    KovraVideoEncoderFactory factory;
    auto encoder = factory.createEncoder({ "H265", {} });
    auto* fallback = dynamic_cast<KovraFallbackEncoder*>(encoder.get());
    ASSERT_TRUE(fallback);
    Sink sink;
    encoder->setCallback(sink.callback());
    ASSERT_EQ(encoder->startEncode(settingsFor(128, 64), 1), 0);
    ASSERT_FALSE(fallback->usingStock());

    int index = 0;
    const auto submit = [&](int w, int h) {
        const int rc
            = encoder->encode(frameOf(picture(w, h, index), index), { VideoFrameType::videoFrameDelta });
        ++index;
        return rc;
    };
    const auto refuseSeven = [&](int w, int h) {
        auto session = fallback->probeSession();
        ASSERT_TRUE(session);
        session->invalidate();
        for (int i = 0; i < 7; ++i)
            EXPECT_NE(submit(w, h), 0);
        EXPECT_FALSE(fallback->usingStock());
    };
    refuseSeven(128, 64);
    // Another size makes a new session, whose first submission is accepted.
    EXPECT_EQ(submit(128, 80), 0);
    ASSERT_TRUE(sink.waitFor(1));
    refuseSeven(128, 80);
    EXPECT_FALSE(log.has("FALLBACK"));

    EXPECT_EQ(submit(128, 80), 0);
    EXPECT_TRUE(fallback->usingStock());
    EXPECT_TRUE(KovraVideoPolicy::fallbackEngaged());
    EXPECT_TRUE(log.has("FALLBACK to the stock encoder (8 refused frames in a row); stock start rc=0"));
    EXPECT_EQ(submit(128, 80), 0);
    ASSERT_TRUE(sink.waitFor(3));
    encoder->releaseEncoder();
    EXPECT_EQ(sink.images[1].frameType, VideoFrameType::videoFrameKey);
    EXPECT_EQ(sink.images[2].frameType, VideoFrameType::videoFrameKey);
}
