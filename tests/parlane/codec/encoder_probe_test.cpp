// The encoder latency probe: switches, capture marks, percentiles, session descriptions, the
// measuring wrapper (over a recording fake and over real encoders) and the shadow session.

#include "codec_test_support.h"
#include "parlane/codec/kovra_encoder_probe.h"
#include "parlane/codec/kovra_hevc_encoder.h"
#include "parlane/codec/kovra_probe_encoder.h"
#include "parlane/codec/kovra_video_encoder_factory.h"

#include <gtest/gtest.h>

#include <atomic>
#include <iostream>
#include <sstream>

using namespace parlane;
using namespace parlane::test;
using kovra::platform::PixelBuffer;
using kovra::webrtc::EncodedImage;
using kovra::webrtc::VideoFrame;

namespace {

// Collects probe lines.
struct ProbeLines {
    std::mutex mutex;
    std::vector<std::string> lines;
    ProbeLines()
    {
        KovraEncoderProbe::setSink([this](const std::string& line) {
            std::lock_guard guard(mutex);
            lines.push_back(line);
        });
    }
    ~ProbeLines() { KovraEncoderProbe::setSink(nullptr); }
    int count(const std::string& part)
    {
        std::lock_guard guard(mutex);
        int n = 0;
        for (const auto& line : lines)
            n += line.find(part) != std::string::npos;
        return n;
    }
    std::string find(const std::string& part)
    {
        std::lock_guard guard(mutex);
        for (const auto& line : lines)
            if (line.find(part) != std::string::npos)
                return line;
        return {};
    }
    std::string all()
    {
        std::lock_guard guard(mutex);
        std::string text;
        for (const auto& line : lines)
            text += line + "\n";
        return text;
    }
};

// A recording fake encoder: keeps its callback so the test fires encoded images by hand.
struct FakeVideoEncoder : kovra::webrtc::VideoEncoder {
    EncodedImageCallback callback;
    std::vector<int64_t> encoded; // frame timestamps
    int result = 0;
    void setCallback(EncodedImageCallback c) override { callback = std::move(c); }
    int startEncode(const kovra::webrtc::VideoEncoderSettings&, int) override { return 0; }
    int releaseEncoder() override { return 0; }
    int encode(const VideoFrame& frame, const std::vector<kovra::webrtc::VideoFrameType>&) override
    {
        encoded.push_back(frame.timeStampNs());
        return result;
    }
    int setBitrate(uint32_t, uint32_t) override { return 0; }
    std::string implementationName() const override { return "fake"; }
    void deliver(int64_t captureTimeMs)
    {
        EncodedImage image;
        image.captureTimeMs = captureTimeMs;
        callback(image);
    }
};

const ProbeSwitches kOn { true, false, false };

} // namespace

TEST(EncoderProbeTest, SwitchesAreExact)
{
    using Opt = std::optional<std::string>;
    struct Case {
        Opt mode, shadow;
        ProbeSwitches want;
    };
    const Case cases[] = {
        { {}, "1", { false, false, false } },
        { "", "1", { false, false, false } },
        { "0", "1", { false, false, false } },
        { "true", "1", { false, false, false } },
        { "VERBOSE", "1", { false, false, false } },
        { "1", {}, { true, false, false } },
        { "1", "yes", { true, false, false } },
        { "1", "1", { true, false, true } },
        { "verbose", "1", { true, true, true } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(probeSwitchesFrom(c.mode, c.shadow), c.want) << c.mode.value_or("(unset)");
}

TEST(EncoderProbeTest, MarksAreKeyedByBufferTakenOnceAndPrunedPastThreeHundred)
{
    std::vector<PixelBuffer::Ptr> buffers;
    for (int i = 0; i < 302; ++i)
        buffers.push_back(PixelBuffer::create(2, 2, kovra::platform::PixelFormat::Bgra));
    // The newest note of a buffer wins; a take removes it.
    KovraEncoderProbe::noteCaptureEntryAt(buffers[0].get(), 111, 10.0);
    KovraEncoderProbe::noteCaptureEntryAt(buffers[0].get(), 222, 10.5);
    auto mark = KovraEncoderProbe::takeMark(buffers[0].get());
    ASSERT_TRUE(mark);
    EXPECT_EQ(mark->captureStampNs, 222);
    EXPECT_DOUBLE_EQ(mark->enteredAt, 10.5);
    EXPECT_FALSE(KovraEncoderProbe::takeMark(buffers[0].get()));

    // 300 old marks stay; the 301st note drops those 2 s old or older, keeping younger ones.
    const size_t before = KovraEncoderProbe::markCount();
    for (int i = 0; i < 300; ++i)
        KovraEncoderProbe::noteCaptureEntryAt(buffers[size_t(i)].get(), i, i < 150 ? 98.0 : 98.5);
    EXPECT_EQ(KovraEncoderProbe::markCount(), before + 300);
    KovraEncoderProbe::noteCaptureEntryAt(buffers[300].get(), 300, 100.0); // 98.0 is exactly 2 s old
    EXPECT_FALSE(KovraEncoderProbe::takeMark(buffers[0].get()));
    EXPECT_TRUE(KovraEncoderProbe::takeMark(buffers[150].get()));
    EXPECT_TRUE(KovraEncoderProbe::takeMark(buffers[300].get()));
    for (auto& buffer : buffers)
        KovraEncoderProbe::takeMark(buffer.get());
}

TEST(EncoderProbeTest, PercentilesRoundHalvesUp)
{
    struct Case {
        std::vector<double> values;
        double p;
        std::optional<double> want;
    };
    const Case cases[] = {
        { {}, 0.5, std::nullopt },
        { { 5 }, 0.9, 5.0 },
        { { 2, 1 }, 0.5, 2.0 },
        { { 3, 1, 2 }, 0.9, 3.0 },
        { { 40, 10, 30, 20 }, 0.5, 30.0 },
        { { 40, 10, 30, 20 }, 0.9, 40.0 },
    };
    for (const auto& c : cases)
        EXPECT_EQ(KovraSpanStat { c.values }.pct(c.p), c.want);
    EXPECT_EQ(probeFigure(std::nullopt), "-");
    EXPECT_EQ(probeFigure(2.25), "2.2");
}

TEST(EncoderProbeTest, SelfTestAndLinesWithoutASink)
{
    std::ostringstream captured;
    auto* old = std::cout.rdbuf(captured.rdbuf());
    const bool off = KovraEncoderProbe::selfTest(false);
    const bool on = KovraEncoderProbe::selfTest(true);
    KovraEncoderProbe::emitLine("hello");
    std::cout.rdbuf(old);
    EXPECT_FALSE(off);
    EXPECT_TRUE(on);
    const std::string text = captured.str();
    EXPECT_NE(text.find("encprobe selftest NOT MEASURED: run with KOVRA_ENC_PROBE=1"), std::string::npos);
    EXPECT_NE(
        text.find("encprobe selftest PASS: control: the marked buffer returns its ORIGINAL capture stamp"),
        std::string::npos);
    EXPECT_EQ(text.find("FAIL"), std::string::npos);
    EXPECT_NE(text.find("encprobe: hello\n"), std::string::npos);
}

TEST(EncoderProbeTest, SessionDescriptions)
{
    kovra::webrtc::DefaultVideoEncoderFactory stock;
    auto h264 = stock.createEncoder({ "H264", {} });
    const std::string miss = KovraSessionPeek::describe(*h264);
    EXPECT_EQ(miss.rfind("sessionProps: NOT READ (no known compression-session ivar on ", 0), 0u) << miss;
    EXPECT_NE(miss.find("; this is a miss, NOT a statement that the session is fine)"), std::string::npos);

    PolicyScope policy(false, false);
    KovraHEVCEncoder own;
    ASSERT_EQ(own.startEncode(settingsFor(128, 64), 1), 0);
    const std::string text = KovraSessionPeek::describe(own);
    EXPECT_EQ(text.rfind("sessionProps: readable=", 0), 0u) << text;
    EXPECT_NE(text.find(" | AverageBitRate=6000000 | "), std::string::npos) << text;
    EXPECT_NE(text.find("ProfileLevel=HEVC_Main_AutoLevel"), std::string::npos) << text;
    own.releaseEncoder();
}

TEST(ProbeEncoderTest, MatchesCallbacksToFramesAndWritesOneLinePerSecond)
{
    ProbeLines lines;
    std::atomic<double> now { 50.0 };
    auto fake = std::make_unique<FakeVideoEncoder>();
    auto* inner = fake.get();
    KovraProbeEncoder probe(std::move(fake), "H264", kOn, [&] { return now.load(); });
    int delivered = 0;
    probe.setCallback([&](const EncodedImage&) { ++delivered; });
    ASSERT_EQ(probe.startEncode(settingsFor(64, 32), 4), 0);
    EXPECT_EQ(lines.count("encprobe: startEncode codec=H264 impl=fake session=64x32 startBitrate=6000kbps "
                          "maxFramerate=60 qpMax=51 mode=1 cores=4 alignment=2 nativeHandle=true rc=0"),
        1);
    const auto pixels = PixelBuffer::create(64, 32, kovra::platform::PixelFormat::Bgra);
    auto frameAt = [&](int64_t ns) {
        return VideoFrame(
            kovra::webrtc::PlanarBuffer::wrap(pixels), kovra::webrtc::VideoRotation::rotation0, ns);
    };
    // A marked frame: the capture stamp differs from the frame's own timestamp.
    KovraEncoderProbe::noteCaptureEntryAt(pixels.get(), 4000000, 49.99);
    ASSERT_EQ(probe.encode(frameAt(5999999), {}), 0); // pending under 5 ms
    EXPECT_EQ(lines.count("encprobe: H264 sessionProps: NOT READ (no known compression-session ivar on "), 1);
    EXPECT_EQ(lines.count("encprobe: shape H264 64x32 buf=cvpixel fmt=BGRA plane=64x32 crop=64x32@0,0 "
                          "needsCrop=no iosurface=NO"),
        1);
    ASSERT_EQ(probe.encode(frameAt(7000000), {}), 0); // 7 ms; same shape: no second line
    ASSERT_EQ(probe.encode(frameAt(9000000), {}), 0); // 9 ms
    EXPECT_EQ(lines.count("encprobe: shape "), 1);
    EXPECT_EQ(inner->encoded, (std::vector<int64_t> { 5999999, 7000000, 9000000 }));

    now = 50.01;
    inner->deliver(5); // matches
    inner->deliver(6); // not pending: the oldest (7) is taken, a key miss
    inner->deliver(6); // 9 is left: another miss
    inner->deliver(4); // nothing pending: unmatched, and out of order (4 < 6)
    EXPECT_EQ(delivered, 4); // every image still reaches the layer

    // A frame pending for more than a second is aged out at the next encode.
    ASSERT_EQ(probe.encode(frameAt(20000000), {}), 0);
    now = 51.5;
    ASSERT_EQ(probe.encode(frameAt(21000000), {}), 0); // ages out 20 ms, and the window ends
    const std::string line = lines.find("encprobe: H264 n=");
    ASSERT_FALSE(line.empty()) << lines.all();
    for (const char* part :
        { "n=5 cb=3 in 1.5s", "| outOfOrder=1 |", "| keymiss=2 unmatched=1 nomark=4 aged=1 encErr=0 |",
            "| tsShift p50=2.0 |", "| cap>enc p50=10.0 p90=10.0 |" })
        EXPECT_NE(line.find(part), std::string::npos) << part << "\n" << line;
    EXPECT_EQ(probe.releaseEncoder(), 0);
    EXPECT_EQ(lines.count("encprobe: releaseEncoder H264"), 1);
}

TEST(ProbeEncoderTest, OffForwardsUntouchedAndTheFactoryWrapsOnlyWhenOn)
{
    ProbeLines lines;
    auto fake = std::make_unique<FakeVideoEncoder>();
    auto* inner = fake.get();
    KovraProbeEncoder probe(std::move(fake), "VP8", ProbeSwitches {});
    int delivered = 0;
    probe.setCallback([&](const EncodedImage&) { ++delivered; });
    ASSERT_EQ(probe.startEncode(settingsFor(64, 32), 1), 0);
    inner->result = -1;
    EXPECT_EQ(probe.encode(frameOf(picture(64, 32, 0), 0), {}), -1); // the inner result, unchanged
    inner->deliver(0);
    EXPECT_EQ(delivered, 1);
    probe.releaseEncoder();
    EXPECT_TRUE(lines.all().empty());

    PolicyScope policy(false, false);
    KovraVideoEncoderFactory off(ProbeSwitches {});
    EXPECT_FALSE(dynamic_cast<KovraProbeEncoder*>(off.createEncoder({ "H264", {} }).get()));
    KovraVideoEncoderFactory on(kOn);
    auto wrapped = on.createEncoder({ "h264", {} });
    EXPECT_TRUE(dynamic_cast<KovraProbeEncoder*>(wrapped.get()));
    EXPECT_EQ(lines.count("encprobe: wrapping encoder for h264"), 1);
    EXPECT_FALSE(on.createEncoder({ "AV2", {} })); // nothing to wrap: no line
    EXPECT_EQ(lines.count("wrapping encoder for"), 1);
}

TEST(ProbeEncoderTest, ShadowSessionEncodesEveryFourthFrame)
{
    EnvScope stride("KOVRA_ENC_SHADOW_STRIDE", nullptr);
    ProbeLines lines;
    kovra::webrtc::DefaultVideoEncoderFactory stock;
    std::atomic<double> now { 10.0 };
    KovraProbeEncoder probe(
        stock.createEncoder({ "H264", {} }), "h264", { true, false, true }, [&] { return now.load(); });
    Sink sink;
    probe.setCallback(sink.callback());
    ASSERT_EQ(probe.startEncode(settingsFor(160, 96, 800), 1), 0);
    ASSERT_TRUE(probe.hasShadow());
    EXPECT_EQ(lines.count("encprobe: shadow tee ARMED for h264 (session created at first frame's dims)"), 1);
    for (int i = 0; i < 9; ++i) {
        ASSERT_EQ(probe.encode(frameOf(picture(160, 96, i), i), {}), 0);
        ASSERT_TRUE(sink.waitFor(size_t(i + 1)));
    }
    EXPECT_EQ(
        lines.count("encprobe: shadow session 160x96 fps=60.0 br=800000 stride=4 props: ExpectedFrameRate=0 "
                    "AverageBitRate=0 RealTime=0 AllowFrameReordering=0 MaxAllowedFrameQP=-12900 "
                    "MaxKeyFrameInterval=0 MaxKeyFrameIntervalDuration=0 ProfileLevel=0"),
        1)
        << lines.all();
    EXPECT_EQ(lines.count("encprobe: shadow at-create sessionProps: readable="), 1);
    now = 11.5;
    ASSERT_EQ(probe.encode(frameOf(picture(160, 96, 9), 9), {}), 0); // frame 10 ends the window
    const std::string shadowLine = lines.find("encprobe: shadow arr=");
    ASSERT_FALSE(shadowLine.empty()) << lines.all();
    // Offered frames 1, 5 and 9 were submitted (10 offered).
    EXPECT_NE(shadowLine.find("shadow arr=10 stride=4 sub=3 "), std::string::npos) << shadowLine;
    EXPECT_NE(shadowLine.find("| dims=160x96"), std::string::npos) << shadowLine;
    probe.releaseEncoder();
    EXPECT_FALSE(probe.hasShadow());

    struct StrideCase {
        std::optional<std::string> text;
        int stride;
    };
    const StrideCase strides[] = { { {}, 4 }, { "x", 4 }, { "1", 1 }, { "0", 1 }, { "-2", 1 }, { "3", 3 } };
    for (const auto& c : strides)
        EXPECT_EQ(KovraShadowTee::strideFrom(c.text), c.stride) << c.text.value_or("(unset)");
}
