#include "engine/streamer/latency_probe.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <limits>
#include <thread>

using namespace kovra;
using platform::PixelBuffer;
using platform::PixelFormat;

namespace {

// Paints the stamp of `time` into the bottom-left blocks of a BGRA picture.
PixelBuffer::Ptr stamped(uint32_t time, int width = 1920, int height = 1080, uint8_t one = 255)
{
    auto picture = PixelBuffer::create(width, height, PixelFormat::Bgra);
    picture->fillBlack();
    const int b = width / LatencyStamp::blocksAcross;
    const auto bits = LatencyStamp::bits(time);
    for (int i = 0; i < LatencyStamp::bitCount; ++i) {
        const int x0 = (i % LatencyStamp::cols) * b;
        const int y0 = height - 2 * b + (i / LatencyStamp::cols) * b;
        const uint8_t v = bits[size_t(i)] ? one : 0;
        for (int y = y0; y < y0 + b; ++y)
            for (int x = x0; x < x0 + b; ++x)
                std::fill_n(
                    picture->planeData(0) + size_t(y) * size_t(picture->planeStride(0)) + size_t(x) * 4, 3,
                    v);
    }
    return picture;
}

struct FakeClock {
    double now = 1000;
};

} // namespace

TEST(LatencyStamp, EncodesDecodesAndRejectsDamage)
{
    auto zero = LatencyStamp::bits(0);
    EXPECT_EQ(
        std::vector<bool>(zero.begin(), zero.begin() + 4), (std::vector<bool> { true, false, true, false }));
    EXPECT_EQ(std::count(zero.begin(), zero.end(), true), 2);
    EXPECT_EQ(LatencyStamp::decode(zero), std::optional<uint32_t>(0));
    const auto valid = LatencyStamp::bits(0xdeadbeef);
    for (int i = 0; i < LatencyStamp::bitCount; ++i) {
        auto flipped = valid;
        flipped[size_t(i)] = !flipped[size_t(i)];
        EXPECT_EQ(LatencyStamp::decode(flipped), std::nullopt) << i;
    }
    EXPECT_EQ(LatencyStamp::decode(std::vector<bool>(valid.begin(), valid.end() - 1)), std::nullopt);
    EXPECT_EQ(
        LatencyStamp::crc8({ '1', '2', '3', '4', '5', '6', '7', '8', '9' }), 0xF4); // CRC-8/SMBUS check value
    EXPECT_EQ(LatencyStamp::timeUnits(1.23456), 12346u);
    EXPECT_EQ(LatencyStamp::timeUnits(std::numeric_limits<double>::infinity()), 0u);
    EXPECT_EQ(LatencyStamp::timeUnits(1e12), 0u);
    EXPECT_DOUBLE_EQ(LatencyStamp::delta(5, uint32_t(-5)), 0.001);
    const auto c = LatencyStamp::centres(1920, 1080);
    EXPECT_EQ(c[0], (LatencyStamp::Point { 12, 1044 }));
    EXPECT_EQ(c[21], (LatencyStamp::Point { 516, 1044 }));
    EXPECT_EQ(c[22], (LatencyStamp::Point { 12, 1068 }));
    EXPECT_EQ(c[43], (LatencyStamp::Point { 516, 1068 }));
}

TEST(LatencyStamp, ReadsPicturesOnlyWhenEveryBlockIsClear)
{
    EXPECT_EQ(LatencyStamp::read(*stamped(123456)), std::optional<uint32_t>(123456));
    EXPECT_EQ(LatencyStamp::read(*stamped(123456, 1920, 1080, 120)), std::nullopt); // grey blocks
    EXPECT_EQ(LatencyStamp::read(*stamped(7, 300, 200)), std::nullopt); // too narrow to read
    auto nv12 = PixelBuffer::create(1920, 1080, PixelFormat::I420Video);
    EXPECT_EQ(LatencyStamp::read(*nv12), std::nullopt);
    EXPECT_EQ(LatencyStats::pct({ 3, 1, 2 }, 0.5), std::optional<double>(2));
    EXPECT_EQ(LatencyStats::summary({}), "none");
    EXPECT_EQ(LatencyStats::summary({ 0.010, 0.020, 0.030 }), "p50 20.0 p90 30.0 p99 30.0");
}

TEST(LatencyProbe, LeaseWindowReportAndDuplicateFrames)
{
    FakeClock clock;
    int shows = 0;
    int hides = 0;
    LatencyProbe probe(
        [&] { return clock.now; }, { [&](uint32_t) { ++shows; }, [](uint32_t) {}, [&] { ++hides; } }, false);
    std::vector<std::string> lines;
    const auto log = [&](const std::string& line) { lines.push_back(line); };
    probe.ask(
        true, [] { return 7u; }, log);
    EXPECT_TRUE(probe.isOn());
    EXPECT_EQ(lines.back(),
        "latprobe: ON — drawing the clock barcode bottom-left of display 7 (viewer asked; lease 30 s)");
    EXPECT_EQ(shows, 1);

    platform::CaptureSample sample;
    sample.imageBuffer = stamped(LatencyStamp::timeUnits(clock.now));
    probe.noteCaptured(sample, clock.now + 0.020);
    probe.noteCaptured(sample, clock.now + 0.040); // the same content again counts once
    platform::CaptureSample old;
    old.imageBuffer = stamped(LatencyStamp::timeUnits(clock.now - 6));
    probe.noteCaptured(old, clock.now); // older than 5 s: a miss
    platform::CaptureSample blank;
    blank.imageBuffer = stamped(0, 1920, 1080, 120);
    probe.noteCaptured(blank, clock.now); // unreadable: a miss

    clock.now += 10;
    probe.tick();
    EXPECT_EQ(lines.back(),
        "latprobe host: n=1 draw→composite none | composite→capture none | draw→capture p50 20.0 p90 20.0 "
        "p99 20.0 "
        "ms (no-stamp frames 2)");
    clock.now += 10;
    probe.tick();
    EXPECT_EQ(lines.back(),
        "latprobe host: NOT MEASURED — 0 stamped frames captured in 10 s (0 frames without a readable "
        "stamp)");

    probe.ask(
        true, [] { return 7u; }, log); // renewed at 1020
    clock.now += 29;
    probe.tick();
    EXPECT_TRUE(probe.isOn());
    clock.now += 1.5;
    probe.tick();
    EXPECT_FALSE(probe.isOn());
    EXPECT_EQ(lines.back(), "latprobe: OFF — no viewer has asked for 30 s");
    EXPECT_EQ(hides, 1);
    probe.ask(
        false, [] { return 7u; }, log); // already off: nothing more
    EXPECT_EQ(hides, 1);
}

TEST(LatencyProbe, ItsOwnHousekeepingEndsALapsedLease)
{
    std::atomic<double> now { 500 };
    std::atomic<int> hides { 0 };
    LatencyProbe probe([&] { return now.load(); }, { {}, {}, [&] { ++hides; } }, true);
    probe.ask(
        true, [] { return 1u; }, [](const std::string&) {});
    now = 531; // the lease has lapsed; the next housekeeping tick (within about a second) notices
    for (int i = 0; i < 50 && probe.isOn(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(probe.isOn());
    EXPECT_EQ(hides.load(), 1);
}
