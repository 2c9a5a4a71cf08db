// Still-frame sharpening: the still registry, its knobs, and episode scripts played through the
// own encoder on real sessions with a hand-driven clock; every output must decode.

#include "codec_test_support.h"
#include "parlane/codec/codec_switches.h"
#include "parlane/codec/kovra_hevc_decoder.h"
#include "parlane/codec/kovra_hevc_encoder.h"
#include "parlane/codec/kovra_still_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>

using namespace parlane;
using namespace parlane::test;
using kovra::platform::PixelBuffer;
using kovra::webrtc::VideoFrameType;

TEST(KovraStillSignalTest, RepeatsShareANumberAndNewStillsGetNewOnes)
{
    auto owner = std::make_shared<int>(1);
    auto other = std::make_shared<int>(2);
    const auto a = PixelBuffer::create(16, 16, kovra::platform::PixelFormat::Bgra);
    const auto b = PixelBuffer::create(16, 16, kovra::platform::PixelFormat::Bgra);
    const uint64_t first = KovraStillSignal::markRepeat(a, 5.0, owner);
    EXPECT_EQ(KovraStillSignal::markRepeat(a, 6.0, owner), first); // same still, first time kept
    EXPECT_EQ(KovraStillSignal::lookup(a.get()), std::make_pair(first, 5.0));
    EXPECT_FALSE(KovraStillSignal::lookup(b.get()));
    const uint64_t second = KovraStillSignal::markRepeat(b, 7.0, owner); // another buffer: new still
    EXPECT_GT(second, first);
    EXPECT_FALSE(KovraStillSignal::lookup(a.get()));
    const uint64_t third = KovraStillSignal::markRepeat(a, 8.0, other); // one slot per owner
    EXPECT_GT(third, second);
    KovraStillSignal::noteRealFrame(owner);
    EXPECT_FALSE(KovraStillSignal::lookup(b.get()));
    EXPECT_GT(KovraStillSignal::markRepeat(b, 9.0, owner), third); // after a real frame: new number
    other.reset(); // a gone owner's still is not found
    EXPECT_FALSE(KovraStillSignal::lookup(a.get()));
    KovraStillSignal::noteRealFrame(owner);
}

TEST(KovraStillSignalTest, WantedFromTheVariableOrTheUserDefault)
{
    struct Case {
        const char* env; // nullptr: unset
        bool defaultOn;
        bool wanted;
    };
    const Case cases[] = {
        { nullptr, false, false },
        { nullptr, true, true },
        { "1", false, true },
        { "0", true, false },
        { "yes", true, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env ? c.env : "(unset)");
        EnvScope env("KOVRA_STILL_SHARPEN", c.env);
        setDefaultsReader([&](const std::string& key) -> std::optional<bool> {
            return key == "kovraStillSharpen" ? std::optional<bool>(c.defaultOn) : std::nullopt;
        });
        EXPECT_EQ(KovraStillSignal::wanted(), c.wanted);
    }
    setDefaultsReader(nullptr);
}

TEST(SharpSettingsTest, KnobsFallBackToTheirDefaults)
{
    using Opt = std::optional<std::string>;
    struct Case {
        Opt quality, budget, hold;
        std::vector<double> ladder;
        int budgetMs;
        double holdS;
        bool rejectedLine;
    };
    const Case cases[] = {
        { {}, {}, {}, { 0.90, 0.80 }, 250, 2.0, false },
        { " 0.95, 0.85 ,0.7", "50", "0", { 0.95, 0.85, 0.7 }, 50, 0.0, false },
        { "0.95,0.85,0.75,0.65,0.55", "2001", "30001", { 0.90, 0.80 }, 250, 2.0, true },
        { "0.8,0.9", "49", "-1", { 0.90, 0.80 }, 250, 2.0, true },
        { "1.0", "2000", "30000", { 1.0 }, 2000, 30.0, false },
    };
    for (const auto& c : cases) {
        const auto s = sharpSettingsFrom(c.quality, c.budget, c.hold);
        EXPECT_EQ(s.ladder, c.ladder);
        EXPECT_EQ(s.budgetMs, c.budgetMs);
        EXPECT_DOUBLE_EQ(s.reentryHoldS, c.holdS);
        ASSERT_EQ(s.lines.size(), c.rejectedLine ? 1u : 0u);
        if (c.rejectedLine) {
            EXPECT_EQ(s.lines[0],
                "KOVRA_STILL_SHARPEN_QUALITY='" + *c.quality
                    + "' rejected (want 0.5...1.0, strictly highest first); using 0.90,0.80");
        }
    }
}

namespace {

constexpr int kSharpenW = 2560, kSharpenH = 1440; // 3,686,400 pixels: large enough to be sharpened

// Text-like grey picture, shifted by `shift` columns.
PixelBuffer::Ptr textPicture(int shift)
{
    auto buffer = PixelBuffer::create(kSharpenW, kSharpenH, kovra::platform::PixelFormat::Bgra);
    for (int y = 0; y < kSharpenH; ++y) {
        uint8_t* row = buffer->planeData(0) + size_t(y) * size_t(buffer->planeStride(0));
        for (int x = 0; x < kSharpenW; ++x) {
            const int u = x + 4 * shift;
            const bool ink = (y % 22) < 12 && (u % 9) < 6 && ((u * 7 + y * 13) % 5) < 2;
            const uint8_t g = ink ? uint8_t((u * 31 + y * 17) % 60) : 255;
            row[4 * x] = row[4 * x + 1] = row[4 * x + 2] = g;
            row[4 * x + 3] = 255;
        }
    }
    return buffer;
}

PixelBuffer::Ptr noisePicture(unsigned seed)
{
    std::mt19937 random(seed);
    auto buffer = PixelBuffer::create(kSharpenW, kSharpenH, kovra::platform::PixelFormat::Bgra);
    for (int y = 0; y < kSharpenH; ++y) {
        auto* row
            = reinterpret_cast<uint32_t*>(buffer->planeData(0) + size_t(y) * size_t(buffer->planeStride(0)));
        for (int x = 0; x < kSharpenW; ++x)
            row[x] = random() | 0xff000000u;
    }
    return buffer;
}

struct ManualClock {
    std::atomic<double> now { 100.0 };
    KovraHEVCEncoder::Clock clock()
    {
        return [this] { return now.load(); };
    }
};

KovraHEVCEncoder::Options sharpOptions(ManualClock& clock)
{
    KovraHEVCEncoder::Options options;
    options.clock = clock.clock();
    options.pacing = PacingSettings {};
    options.sharp = sharpSettingsFrom(std::nullopt, std::nullopt, std::nullopt);
    return options;
}

// Decodes every image in order; the number that gave a picture.
int decodeAll(const std::vector<kovra::webrtc::EncodedImage>& images)
{
    KovraHEVCDecoder decoder;
    int pictures = 0;
    decoder.setCallback([&](const kovra::webrtc::VideoFrame&) { ++pictures; });
    decoder.startDecode(1);
    for (const auto& image : images)
        EXPECT_EQ(decoder.decode(image, false), 0);
    decoder.releaseDecoder();
    return pictures;
}

} // namespace

TEST(StillSharpenTest, EpisodesEnterServeKeyRequestsAndLeaveWithKeyframes)
{
    PolicyScope policy(false, false);
    EnvScope sharpen("KOVRA_STILL_SHARPEN", "1");
    LogCapture log;
    ManualClock clock;
    Sink sink;
    auto owner = std::make_shared<int>(0);
    KovraHEVCEncoder encoder(sharpOptions(clock));
    encoder.setCallback(sink.callback());
    ASSERT_EQ(encoder.startEncode(settingsFor(kSharpenW, kSharpenH, 100000), 1), 0);
    ASSERT_TRUE(encoder.stillSharpenOn());
    EXPECT_TRUE(
        log.has("still sharpen ON (kovraStillSharpen): streams of 3.6 M+ pixels get a sharp keyframe "
                "(Quality ladder 0.90,0.80) once still 0.5 s; budget 250 ms of the target, re-entry hold "
                "2.0 s"));

    const auto a = textPicture(0), b = textPicture(1), c = textPicture(2);
    enum Kind { motion, still };
    struct Step {
        Kind kind;
        PixelBuffer::Ptr picture;
        double since; // still since (for still steps)
        double now;
        bool keyRequest;
        bool key; // the output is a keyframe
        KovraHEVCEncoder::SharpMode mode; // after the output
    };
    using M = KovraHEVCEncoder::SharpMode;
    const Step steps[] = {
        { motion, a, 0, 100.0, true, true, M::normal },
        { still, a, 100.0, 100.25, false, false, M::normal }, // still for 0.25 s: too early
        { still, a, 100.0, 100.5, false, true, M::live }, // enters: sharp keyframe within budget
        { still, a, 100.0, 100.75, false, false, M::live }, // sharp delta
        { still, a, 100.0, 101.0, true, true, M::live }, // first key request: served by the sharp session
        { still, a, 100.0, 101.25, true, true, M::normal }, // second: leaves with a normal keyframe
        { still, a, 100.0, 101.5, false, false, M::normal }, // this still may not enter again
        { motion, b, 0, 101.75, false, false, M::normal },
        { still, b, 101.75, 103.25, false, false, M::normal }, // the short episode doubled the hold to 4 s
        { still, b, 101.75, 105.25, false, true, M::live }, // 4 s after the exit: enters
        { motion, c, 0, 105.5, false, true, M::normal }, // screen changed: normal keyframe
    };
    int index = 0;
    for (const auto& step : steps) {
        SCOPED_TRACE(index);
        clock.now = step.now;
        if (step.kind == motion)
            KovraStillSignal::noteRealFrame(owner);
        else
            KovraStillSignal::markRepeat(step.picture, step.since, owner);
        std::vector<VideoFrameType> types;
        if (step.keyRequest)
            types.push_back(VideoFrameType::videoFrameKey);
        ASSERT_EQ(encoder.encode(frameOf(step.picture, index), types), 0);
        ASSERT_TRUE(sink.waitFor(size_t(index + 1))) << log.all();
        {
            std::lock_guard guard(sink.mutex);
            EXPECT_EQ(sink.images[size_t(index)].frameType == VideoFrameType::videoFrameKey, step.key);
            EXPECT_EQ(
                sink.images[size_t(index)].timeStamp, KovraHEVCEncoder::rtpTimeStamp(index * 16666667LL));
        }
        EXPECT_EQ(encoder.sharpCounters().mode, step.mode);
        ++index;
    }
    KovraStillSignal::noteRealFrame(owner);
    const auto counters = encoder.sharpCounters();
    EXPECT_EQ(counters.enters, 2);
    EXPECT_EQ(counters.exits, 2);
    EXPECT_EQ(counters.rejects, 0);
    EXPECT_EQ(counters.frames, 4);
    EXPECT_EQ(counters.late, 0);
    EXPECT_EQ(counters.deliveredBackward, 0);
    EXPECT_DOUBLE_EQ(counters.hold, 8.0);
    EXPECT_DOUBLE_EQ(counters.lastKeyQ, 0.90);
    EXPECT_GT(counters.lastKeyBytes, 0);
    EXPECT_TRUE(
        log.has("still sharpen: ENTER #1, SHARP keyframe at 2560x1440, Quality 0.90, after 0.50 s still "
                "(target 100000 kbps, budget 3051 KB)"));
    EXPECT_TRUE(log.has("still sharpen: SHARP keyframe sent, "));
    EXPECT_TRUE(
        log.has("still sharpen: EXIT #1 to NORMAL with a keyframe (keyframe request inside the hold; sharp "
                "was live for 0.8 s; next entry hold 4 s)"));
    EXPECT_TRUE(
        log.has("still sharpen: EXIT #2 to NORMAL with a keyframe (screen changed; sharp was live for"));
    EXPECT_TRUE(log.has("next entry hold 8 s)"));
    encoder.releaseEncoder();
    std::lock_guard guard(sink.mutex);
    EXPECT_EQ(decodeAll(sink.images), int(std::size(steps)));
}

TEST(StillSharpenTest, OverBudgetKeyframesStepDownThenGiveUp)
{
    PolicyScope policy(false, false);
    EnvScope sharpen("KOVRA_STILL_SHARPEN", "1");
    LogCapture log;
    ManualClock clock;
    Sink sink;
    auto owner = std::make_shared<int>(0);
    KovraHEVCEncoder encoder(sharpOptions(clock));
    encoder.setCallback(sink.callback());
    // 22,400 kbps: the least rate whose 250 ms budget (700,000 bytes) allows an entry. A noise
    // picture's sharp keyframe is far larger.
    ASSERT_EQ(encoder.startEncode(settingsFor(kSharpenW, kSharpenH, 22400), 1), 0);
    const auto noise = noisePicture(7);
    KovraStillSignal::noteRealFrame(owner);
    clock.now = 200.0;
    ASSERT_EQ(encoder.encode(frameOf(noise, 0), {}), 0);
    ASSERT_TRUE(sink.waitFor(1));

    KovraStillSignal::markRepeat(noise, 200.0, owner);
    clock.now = 200.5;
    ASSERT_EQ(encoder.encode(frameOf(noise, 1), {}), 0);
    ASSERT_TRUE(log.waitFor("discarded, stepping down to Quality 0.80 and this still may retry"))
        << log.all();
    EXPECT_TRUE(log.has("still sharpen: SHARP keyframe "));
    EXPECT_TRUE(log.has("is over the budget 683 KB (250 ms at 22400 kbps)"));
    auto counters = encoder.sharpCounters();
    EXPECT_EQ(counters.mode, KovraHEVCEncoder::SharpMode::normal);
    EXPECT_EQ(counters.stepDowns, 1);
    EXPECT_EQ(counters.rejects, 1);
    EXPECT_EQ(counters.rung, 1);

    // After the doubled hold, the stale 0.90 session is retired first, then a 0.80 one is made.
    clock.now = 204.5;
    ASSERT_EQ(encoder.encode(frameOf(noise, 2), {}), 0);
    ASSERT_TRUE(sink.waitFor(2));
    EXPECT_EQ(encoder.sharpCounters().enters, 1);
    clock.now = 204.75;
    ASSERT_EQ(encoder.encode(frameOf(noise, 3), {}), 0);
    ASSERT_TRUE(log.waitFor("discarded, this still stays NORMAL")) << log.all();
    counters = encoder.sharpCounters();
    EXPECT_EQ(counters.enters, 2);
    EXPECT_EQ(counters.rejects, 2);
    EXPECT_EQ(counters.stepDowns, 1);
    EXPECT_EQ(counters.lastKeyBytes, 0); // nothing sharp was ever sent

    // The still is given up: later repeats stay on the normal session.
    clock.now = 240.0;
    ASSERT_EQ(encoder.encode(frameOf(noise, 4), {}), 0);
    ASSERT_TRUE(sink.waitFor(3));
    EXPECT_EQ(encoder.sharpCounters().enters, 2);
    KovraStillSignal::noteRealFrame(owner);
    encoder.releaseEncoder();
    std::lock_guard guard(sink.mutex);
    ASSERT_EQ(sink.images.size(), 3u);
    EXPECT_EQ(decodeAll(sink.images), 3);
}
