#include "webrtc/bandwidth_estimator.h"
#include "webrtc/rtp_parameters.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(e.update({ 0.0, 0.02 }, std::chrono::steady_clock::time_point {} + 5s), 325'000);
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
