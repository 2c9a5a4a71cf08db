// The built-in encoder and decoder self-tests, called as their callers would, and the pictures
// and measures they rest on.

#include "codec_test_support.h"
#include "parlane/codec/kovra_decoder_selftest.h"
#include "parlane/codec/kovra_hevc_self_test.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace parlane;
using namespace parlane::test;
using kovra::platform::PixelBuffer;
using kovra::platform::PixelFormat;
namespace st = parlane::KovraHEVCSelfTest;

TEST(HevcSelfTest, RunReadsWhatWasAskedBackFromTheSps)
{
    struct Case {
        bool chroma444, tenBit, bgra;
        const char* sps;
        const char* impl;
    };
    const Case cases[] = {
        { false, false, false, "420/8bit", "KovraHEVC(420/8bit)" },
        { false, true, true, "420/10bit", "KovraHEVC(420/10bit)" },
        { true, false, false, "444/8bit", "KovraHEVC(444/8bit)" },
        { true, true, true, "444/10bit", "KovraHEVC(444/10bit)" },
    };
    EnvScope chroma("KOVRA_CHROMA", nullptr);
    EnvScope depth("KOVRA_DEPTH", nullptr);
    LogCapture log; // keeps the encoder's lines off the console
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sps);
        const auto report = st::run(c.chroma444, c.tenBit, 320, 180, 5, c.bgra);
        EXPECT_TRUE(report.started);
        EXPECT_EQ(report.framesIn, 5);
        EXPECT_EQ(report.framesOut, 5);
        EXPECT_GE(report.keyframes, 1);
        EXPECT_GT(report.bytesOut, 0);
        // An Annex B start code, then the VPS NAL unit header.
        EXPECT_EQ(report.firstBytes, (NalBytes { 0, 0, 0, 1, 0x40, 0x01, 0x0c, 0x01 }));
        const std::string text = report.description();
        EXPECT_NE(text.find(std::string(" head=00 00 00 01 40 01 0c 01 sps=") + c.sps + " impl=" + c.impl),
            std::string::npos)
            << text;
        EXPECT_FALSE(KovraVideoPolicy::chroma444()); // the switches end off
    }
    const auto none = st::run(true, true, 320, 180, 0, true);
    EXPECT_EQ(none.framesIn, 0);
    EXPECT_EQ(none.framesOut, 0);
    EXPECT_EQ(st::Report {}.description(), "started=false in=0 out=0 key=0 bytes=0 head= sps=-/0bit impl=");
}

TEST(HevcSelfTest, FallbackRunShowsWhichEncoderEncoded)
{
    LogCapture log;
    const auto forced = st::runFallback(true, 320, 180, 4);
    EXPECT_EQ(forced.description().substr(0, 33), "started=true out=4 fallback=true ");
    EXPECT_NE(forced.implementation.find(" (fallback from Kovra)"), std::string::npos);
    EXPECT_EQ(std::getenv("KOVRA_HEVC_FORCE_FAIL"), nullptr);
    const auto own = st::runFallback(false, 320, 180, 4);
    EXPECT_EQ(own.description(),
        "started=true out=4 fallback=false impl=KovraHEVC(444/8bit) chroma=444");
}

TEST(HevcSelfTest, StillSharpenRunSendsASharpStillAndDecodesEverything)
{
    EnvScope sharpen("KOVRA_STILL_SHARPEN", nullptr);
    LogCapture log;
    const auto report = st::runStillSharpen(true, 2560, 1440, 80000, false, true);
    SCOPED_TRACE(report.description());
    EXPECT_TRUE(report.started);
    EXPECT_EQ(report.framesIn, 18);
    EXPECT_GE(report.enters, 1);
    EXPECT_GE(report.sharpFrames, 1);
    EXPECT_EQ(report.outOfOrder, 0);
    EXPECT_EQ(report.decodeErrors, 0);
    // Every normal frame comes out (sharp outputs still inside a slow session when the run ends
    // are not waited for); each output is decoded, or skipped while waiting for the keyframe after
    // the dropped one.
    EXPECT_GE(report.framesOut, 10);
    EXPECT_GE(report.decoded + report.skippedWaitingForKey, report.framesOut - 1);
    EXPECT_GT(report.afterPSNR, 20.0);
    EXPECT_LT(report.afterVsStillPSNR, report.afterPSNR);
    if (report.lastKeyKB > 0) {
        // A sharp keyframe was sent: the still it shows is close to the source.
        EXPECT_GT(report.stillPSNR, 35.0);
    }
    EXPECT_EQ(std::getenv("KOVRA_STILL_SHARPEN"), nullptr); // restored
    if (HasFailure())
        ADD_FAILURE() << log.all();

    const auto off = st::StillReport {};
    EXPECT_EQ(off.description().substr(0, 56), "stepDowns=0 lastKey=0KB@Q0.00 sharp=0 enters=0 exits=0 r");
}

TEST(HevcSelfTest, PicturesTimelineAndMeasures)
{
    const auto row = st::textPattern(18, 1);
    EXPECT_EQ(row,
        (std::vector<uint8_t> {
            55, 46, 20, 255, 255, 255, 255, 255, 255, 255, 41, 255, 46, 0, 46, 255, 255, 255 }));
    EXPECT_EQ(st::textPattern(9, 2), row);
    const auto tall = st::textPattern(30, 13);
    for (int x = 0; x < 30; ++x)
        EXPECT_EQ(tall[size_t(12 * 30 + x)], 255);

    EXPECT_EQ(st::rtpOfFrame(1), 1499u);
    EXPECT_EQ(st::rtpOfFrame(6), 9000u);
    EXPECT_EQ(st::rtpOfFrame(17), 25499u);

    auto pixel = [](const PixelBuffer& b, int x, int y) {
        const uint8_t* p = b.planeData(0) + y * b.planeStride(0) + 4 * x;
        return std::vector<int> { p[0], p[1], p[2], p[3] };
    };
    const auto grid = st::makeFrame(16, 16, true, 0);
    EXPECT_EQ(pixel(*grid, 0, 5), (std::vector<int> { 0, 0, 255, 255 })); // red column 0
    EXPECT_EQ(pixel(*grid, 5, 0), (std::vector<int> { 0, 0, 255, 255 })); // red row 0
    EXPECT_EQ(pixel(*grid, 1, 1), (std::vector<int> { 255, 255, 255, 255 }));
    EXPECT_EQ(pixel(*st::makeFrame(16, 16, true, 1), 6, 1), (std::vector<int> { 0, 0, 255, 255 }));
    const auto nv12 = st::makeFrame(16, 16, false, 0);
    EXPECT_EQ(nv12->format(), PixelFormat::Nv12Video);
    EXPECT_EQ(nv12->planeData(0)[0], 16);
    EXPECT_EQ(nv12->planeData(0)[1], 235);

    const auto a = st::makeFrame(64, 32, true, 0);
    const auto copy = st::copyBuffer(*a);
    EXPECT_NE(copy.get(), a.get());
    EXPECT_DOUBLE_EQ(st::centerLumaPSNR(*a, *copy), 99.0);
    // Luma off by exactly 1 everywhere: 10·log10(65025) = 48.13 dB.
    auto grey = PixelBuffer::create(64, 32, PixelFormat::Bgra);
    auto lighter = PixelBuffer::create(64, 32, PixelFormat::Bgra);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x)
            for (int c = 0; c < 4; ++c) {
                grey->planeData(0)[y * grey->planeStride(0) + 4 * x + c] = 100;
                lighter->planeData(0)[y * lighter->planeStride(0) + 4 * x + c] = 101;
            }
    EXPECT_NEAR(st::centerLumaPSNR(*grey, *lighter), 48.13, 0.005);

    struct AnnexCase {
        NalBytes prefixed;
        int prefix;
        bool ok;
        size_t units;
    };
    const NalBytes two { 0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 3, 6, 7, 8 };
    NalBytes trailing = two;
    trailing.push_back(9);
    const AnnexCase cases[] = {
        { two, 4, true, 2 },
        { trailing, 4, false, 2 },
        { { 0, 0, 0, 0, 1 }, 4, false, 0 },
        { { 0, 2, 1, 2 }, 2, true, 1 },
        { {}, 4, false, 0 },
    };
    for (const auto& c : cases) {
        const auto [ok, bytes] = st::annexB(c.prefixed, c.prefix);
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(AnnexB::nalUnits(bytes).size(), c.units);
    }
}

TEST(DecoderSelfTest, OwnDecoderKeepsTheChromaThe420PathLoses)
{
    LogCapture log;
    const auto [code, report] = KovraDecoderSelftest::run();
    EXPECT_EQ(code, 0) << report;
    EXPECT_EQ(report.rfind("encoded ", 0), 0u) << report;
    EXPECT_NE(report.find(" bytes of HEVC 4:4:4 (Annex B)\nKovra decoder: BGRA out, luma PSNR "),
        std::string::npos);
    EXPECT_NE(report.find("\nflat ground (source 244,244,245): Kovra "), std::string::npos);
    EXPECT_NE(report.find("\nPASS: the Kovra decoder keeps chroma the 4:2:0 path loses"), std::string::npos);
    EXPECT_EQ(report.back(), 's');
}

TEST(DecoderSelfTest, MeasuresAndVerdict)
{
    const auto picture = KovraDecoderSelftest::testPicture();
    const auto same = KovraDecoderSelftest::measure(*picture, *picture);
    ASSERT_TRUE(same);
    EXPECT_DOUBLE_EQ(same->chromaError, 0.0);
    EXPECT_DOUBLE_EQ(same->lumaPSNR, 99.0);
    EXPECT_FALSE(KovraDecoderSelftest::measure(*picture, *PixelBuffer::create(320, 180, PixelFormat::Bgra)));

    using M = KovraDecoderSelftest::Measures;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        M own, control;
        int code;
        const char* line;
    };
    const Case cases[] = {
        { { 1.0, 40.0 }, { 1.6, 40.5 }, 0, "PASS: the Kovra decoder keeps chroma the 4:2:0 path loses" },
        { { 1.0, 40.0 }, { 1.6, 40.6 }, 1, "FAIL: Kovra luma 40.0 dB is under the 4:2:0 path's 40.6 dB" },
        { { 1.0, 40.0 }, { 1.5, 30.0 }, 1,
            "FAIL: the 4:2:0 control is not clearly worse; the test cannot see chroma loss" },
        { { nan, 40.0 }, { 9.0, 30.0 }, 1,
            "FAIL: the 4:2:0 control is not clearly worse; the test cannot see chroma loss" },
    };
    for (const auto& c : cases) {
        const auto [code, line] = KovraDecoderSelftest::verdict(c.own, c.control);
        EXPECT_EQ(code, c.code);
        EXPECT_EQ(line, c.line);
    }
}
