#include "webrtc/bandwidth_estimator.h"
#include "webrtc/rtp_parameters.h"

#include <gtest/gtest.h>

#include <vector>

namespace kovra::webrtc {
namespace {

using namespace std::chrono_literals;

TEST(BandwidthEstimator, ReactsToLossAndDelayWithinBounds)
{
    const auto t0 = std::chrono::steady_clock::time_point {} + 100s;
    struct Step {
        double loss;
        std::optional<double> rtt;
        std::chrono::milliseconds at;
        int64_t expected;
    };
    // Start 1 Mbit/s, bounds [300 kbit/s, 1.2 Mbit/s].
    const Step steps[] = {
        { 0.05, 0.020, -1000ms, 1'000'000 }, // moderate loss ends the start-up probing and holds
        { 0.00, 0.020, 0ms, 1'081'000 }, // low loss: +8 % + 1 kbit/s
        { 0.00, 0.020, 500ms, 1'081'000 }, // at most one increase per second
        { 0.00, 0.020, 1000ms, 1'168'480 }, // exactly one second later
        { 0.00, 0.020, 2000ms, 1'200'000 }, // capped at the maximum
        { 0.05, 0.020, 3000ms, 1'200'000 }, // moderate loss holds
        { 0.00, 0.300, 4000ms, 1'200'000 }, // queueing delay (rtt > 2 x min) holds
        { 0.40, 0.020, 5000ms, 960'000 }, // heavy loss: x (1 - 0.2)
        { 1.00, 0.020, 6000ms, 480'000 }, { 1.00, 0.020, 7000ms, 300'000 }, // floored at the minimum
    };
    BandwidthEstimator e(1'000'000, 300'000, 1'200'000);
    for (const auto& s : steps)
        EXPECT_EQ(e.update({ s.loss, s.rtt }, t0 + s.at), s.expected) << "at " << s.at.count() << " ms";
    e.setBounds(100'000, 200'000);
    EXPECT_EQ(e.estimateBps(), 200'000);
}

TEST(BandwidthSettings, ValidityAndPerSenderBounds)
{
    using S = BandwidthSettings;
    const std::optional<int64_t> none;
    struct Validity {
        S settings;
        bool valid;
    };
    const Validity validity[] = {
        { S { none, none, none }, true },
        { S { 100, 200, 300 }, true },
        { S { 200, 200, 200 }, true },
        { S { none, 5'000'000, none }, true },
        { S { -1, none, none }, false },
        { S { none, -5, none }, false },
        { S { none, none, 0 }, false },
        { S { 300, 200, none }, false }, // floor above the current value
        { S { none, 400, 300 }, false }, // current value above the ceiling
        { S { 500, none, 400 }, false },
    };
    for (const auto& v : validity)
        EXPECT_EQ(isValid(v.settings), v.valid)
            << v.settings.minBps.value_or(-9) << " " << v.settings.currentBps.value_or(-9) << " "
            << v.settings.maxBps.value_or(-9);

    struct Bounds {
        S settings;
        std::optional<int64_t> encodingMax;
        int senders;
        RateBounds expected;
    };
    const Bounds bounds[] = {
        { S {}, none, 1, { kDefaultMinBitrateBps, kDefaultMaxBitrateBps } },
        { S { 200'000, none, 400'000 }, none, 1, { 200'000, 400'000 } },
        { S { 200'000, none, 400'000 }, 300'000, 1, { 200'000, 300'000 } }, // the encoding caps more
        { S { 200'000, none, 400'000 }, 100'000, 1, { 100'000, 100'000 } }, // floor never above ceiling
        { S { 200'000, none, 400'000 }, none, 2, { 100'000, 200'000 } }, // two senders share
        { S { none, none, 1'000'000 }, none, 0, { kDefaultMinBitrateBps, 1'000'000 } },
    };
    for (const auto& b : bounds)
        EXPECT_EQ(senderRateBounds(b.settings, b.encodingMax, b.senders), b.expected)
            << b.expected.minBps << ".." << b.expected.maxBps;

    // An outside value restarts the estimate inside the bounds; feedback then moves it again.
    BandwidthEstimator e(1'000'000, 100'000, 2'000'000);
    e.reset(3'000'000);
    EXPECT_EQ(e.estimateBps(), 2'000'000);
    e.reset(300'000);
    EXPECT_TRUE(e.probing());
    EXPECT_EQ(e.update({ 0.0, 0.02 }, std::chrono::steady_clock::time_point {} + 5s), 900'000);
}

TEST(BandwidthEstimator, StartUpProbesToTheCeilingAndBacksOffOnCongestion)
{
    const auto t0 = std::chrono::steady_clock::time_point {} + 100s;
    struct Step {
        double loss;
        std::optional<double> rtt;
        std::chrono::milliseconds at;
        int64_t expected;
        bool probing;
    };
    struct Case {
        const char* name;
        int64_t start, min, max;
        std::vector<Step> steps;
    };
    const Case cases[] = {
        { "clean link reaches its ceiling in two reports", 2'500'000, 150'000, 8'000'000,
            {
                { 0.00, 0.001, 1000ms, 7'500'000, true }, // x3
                { 0.00, 0.001, 1200ms, 7'500'000, true }, // at most one step per half second
                { 0.00, 0.001, 2000ms, 8'000'000, true }, // capped
                { 0.05, 0.001, 3000ms, 7'500'000, false }, // loss: back to the last clean rate
                { 0.00, 0.001, 4000ms, 8'000'000, false }, // then +8 %, capped
            } },
        { "delay growth ends probing", 1'000'000, 100'000, 20'000'000,
            {
                { 0.00, 0.020, 1000ms, 3'000'000, true },
                { 0.00, 0.300, 2000ms, 1'000'000, false }, // rtt > 2 x min and > 100 ms
                { 0.00, 0.020, 3000ms, 1'081'000, false },
            } },
        { "heavy loss while probing cuts below the last clean rate", 1'000'000, 100'000, 20'000'000,
            {
                { 0.00, 0.020, 1000ms, 3'000'000, true },
                { 0.40, 0.020, 2000ms, 800'000, false }, // back to 1 Mbit/s, then x (1 - 0.2)
            } },
        { "a report without a round-trip time still probes", 500'000, 100'000, 1'000'000,
            {
                { 0.00, std::nullopt, 1000ms, 1'000'000, true },
            } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        BandwidthEstimator e(c.start, c.min, c.max);
        EXPECT_TRUE(e.probing());
        for (const auto& s : c.steps) {
            EXPECT_EQ(e.update({ s.loss, s.rtt }, t0 + s.at), s.expected) << "at " << s.at.count() << " ms";
            EXPECT_EQ(e.probing(), s.probing) << "at " << s.at.count() << " ms";
        }
    }
}

TEST(RtpEncodings, EffectiveEncodingIsTheLargestActiveLayer)
{
    auto layer = [](const char* rid, bool active, double scale) {
        RtpEncodingParameters e;
        e.rid = rid;
        e.isActive = active;
        e.scaleResolutionDownBy = scale;
        return e;
    };
    EXPECT_FALSE(effectiveEncoding({}));
    EXPECT_FALSE(effectiveEncoding({ layer("q", false, 4) }));
    EXPECT_EQ(
        effectiveEncoding({ layer("q", true, 4), layer("h", true, 2), layer("f", false, 1) })->rid, "h");
    EXPECT_EQ(effectiveEncoding({ layer("q", true, 4), layer("h", true, 2), layer("f", true, 1) })->rid, "f");
}

} // namespace
} // namespace kovra::webrtc
