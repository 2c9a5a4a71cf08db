// The metrics batch of one statistics snapshot: which figures become series, their order, the string
// table and its indices, sample times and values.

#include "parlane/track/metrics/metrics_batch.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

using namespace parlane;
using kovra::webrtc::StatisticsValue;

namespace {

kovra::webrtc::Statistics entry(
    std::string id, std::string type, StatisticsValues values, double ts = 5'000'000)
{
    kovra::webrtc::Statistics s;
    s.id = std::move(id);
    s.type = std::move(type);
    s.timestamp_us = ts;
    s.values = std::move(values);
    return s;
}

StatisticsValue text(const char* t)
{
    return StatisticsValue(std::string(t));
}
StatisticsValue num(double v)
{
    return StatisticsValue(v);
}
StatisticsValue count(uint64_t v)
{
    return StatisticsValue(v);
}

std::vector<uint32_t> labels(const zadivur::MetricsBatch& batch)
{
    std::vector<uint32_t> out;
    for (const auto& s : batch.time_series())
        out.push_back(s.label());
    return out;
}

float valueOf(const zadivur::TimeSeriesMetric& series)
{
    return series.samples(0).value();
}

} // namespace

TEST(MetricsBatch, EmptyOrZeroFiguresGiveAnEmptyBatch)
{
    const TrackStatistics stats(
        {
            entry("o1", "outbound-rtp", { { "kind", text("audio") } }),
            entry("o2", "outbound-rtp", { { "kind", text("video") } }), // no limitation durations
            entry("i1", "inbound-rtp",
                { { "kind", text("video") }, { "trackIdentifier", text("TR_a") },
                    { "freezeCount", count(0) } }),
            entry("r1", "remote-inbound-rtp", { { "roundTripTime", num(0.0) } }),
        },
        nullptr);
    const auto batch = makeMetricsBatch(stats, "alice");
    EXPECT_EQ(batch.time_series_size(), 0);
    EXPECT_EQ(batch.str_data_size(), 0);
    EXPECT_EQ(batch.timestamp_ms(), 0);
    EXPECT_FALSE(batch.has_normalized_timestamp());
}

TEST(MetricsBatch, InboundVideoGivesOnlyNonZeroSeriesInTableOrder)
{
    const TrackStatistics stats(
        { entry("i1", "inbound-rtp",
            { { "kind", text("video") }, { "trackIdentifier", text("TR_v") }, { "freezeCount", count(2) },
                { "pauseCount", count(0) }, { "jitterBufferDelay", num(0.5) } },
            1'700'000'000'123'999.0) },
        nullptr);
    const auto batch = makeMetricsBatch(stats, "alice");
    EXPECT_EQ(labels(batch),
        (std::vector<uint32_t> {
            zadivur::CLIENT_VIDEO_SUBSCRIBER_FREEZE_COUNT, zadivur::CLIENT_SUBSCRIBER_JITTER_BUFFER_DELAY }));
    ASSERT_EQ(batch.str_data_size(), 2);
    EXPECT_EQ(batch.str_data(0), "alice");
    EXPECT_EQ(batch.str_data(1), "TR_v");
    for (const auto& s : batch.time_series()) {
        EXPECT_EQ(s.participant_identity(), 4096u);
        EXPECT_EQ(s.track_sid(), 4097u);
        EXPECT_EQ(s.rid(), 0u);
        ASSERT_EQ(s.samples_size(), 1);
        EXPECT_EQ(s.samples(0).timestamp_ms(), 1'700'000'000'123);
    }
    EXPECT_FLOAT_EQ(valueOf(batch.time_series(0)), 2.0f);
    EXPECT_FLOAT_EQ(valueOf(batch.time_series(1)), 0.5f);
}

TEST(MetricsBatch, AllRowsInOrderWithSharedStringTable)
{
    const StatisticsValues limits { { "kind", text("video") }, { "rid", text("f") },
        { "qualityLimitationDurations",
            StatisticsValue(std::map<std::string, double> {
                { "cpu", 1.5 }, { "bandwidth", 2.5 }, { "other", 0.25 } }) } };
    const TrackStatistics stats(
        {
            entry("o1", "outbound-rtp", limits),
            entry("i1", "inbound-rtp",
                { { "kind", text("audio") }, { "trackIdentifier", text("TR_a") },
                    { "concealedSamples", count(10) }, { "concealmentEvents", count(3) },
                    { "silentConcealedSamples", count(4) }, { "jitterBufferDelay", num(0.1) },
                    { "jitterBufferEmittedCount", count(100) } }),
            entry("i2", "inbound-rtp",
                { { "kind", text("video") }, { "trackIdentifier", text("TR_b") }, { "freezeCount", count(1) },
                    { "totalFreezesDuration", num(0.3) }, { "pauseCount", count(2) },
                    { "totalPausesDuration", num(4.0) } }),
            entry("i3", "inbound-rtp",
                { { "trackIdentifier", text("TR_a") }, { "jitterBufferEmittedCount", count(7) },
                    { "freezeCount", count(9) } }),
            entry("ro", "remote-outbound-rtp", { { "roundTripTime", num(0.02) } }),
            entry("ri", "remote-inbound-rtp", { { "roundTripTime", num(std::nan("")) } }),
        },
        nullptr);
    const auto batch = makeMetricsBatch(stats, "alice");
    EXPECT_EQ(labels(batch),
        (std::vector<uint32_t> {
            zadivur::CLIENT_VIDEO_PUBLISHER_QUALITY_LIMITATION_DURATION_CPU,
            zadivur::CLIENT_VIDEO_PUBLISHER_QUALITY_LIMITATION_DURATION_BANDWIDTH,
            zadivur::CLIENT_VIDEO_PUBLISHER_QUALITY_LIMITATION_DURATION_OTHER,
            zadivur::CLIENT_AUDIO_SUBSCRIBER_CONCEALED_SAMPLES,
            zadivur::CLIENT_AUDIO_SUBSCRIBER_CONCEALMENT_EVENTS,
            zadivur::CLIENT_AUDIO_SUBSCRIBER_SILENT_CONCEALED_SAMPLES,
            zadivur::CLIENT_SUBSCRIBER_JITTER_BUFFER_DELAY,
            zadivur::CLIENT_SUBSCRIBER_JITTER_BUFFER_EMITTED_COUNT,
            zadivur::CLIENT_VIDEO_SUBSCRIBER_FREEZE_COUNT,
            zadivur::CLIENT_VIDEO_SUBSCRIBER_TOTAL_FREEZE_DURATION,
            zadivur::CLIENT_VIDEO_SUBSCRIBER_PAUSE_COUNT,
            zadivur::CLIENT_VIDEO_SUBSCRIBER_TOTAL_PAUSES_DURATION,
            zadivur::CLIENT_SUBSCRIBER_JITTER_BUFFER_EMITTED_COUNT, // kindless stream: jitter figures only
            zadivur::PUBLISHER_RTT,
            zadivur::SUBSCRIBER_RTT, // not a number counts as non-zero
        }));
    EXPECT_EQ(std::vector<std::string>(batch.str_data().begin(), batch.str_data().end()),
        (std::vector<std::string> { "alice", "f", "TR_a", "TR_b" }));
    const auto& cpu = batch.time_series(0);
    EXPECT_EQ(cpu.participant_identity(), 4096u);
    EXPECT_EQ(cpu.track_sid(), 0u);
    EXPECT_EQ(cpu.rid(), 4097u);
    EXPECT_FLOAT_EQ(valueOf(cpu), 1.5f);
    EXPECT_EQ(batch.time_series(3).track_sid(), 4098u);
    EXPECT_EQ(batch.time_series(8).track_sid(), 4099u);
    EXPECT_EQ(batch.time_series(12).track_sid(), 4098u); // TR_a again: same index
    const auto& rtt = batch.time_series(13);
    EXPECT_EQ(rtt.track_sid(), 0u);
    EXPECT_EQ(rtt.rid(), 0u);
    EXPECT_FLOAT_EQ(valueOf(rtt), 0.02f);
}

TEST(MetricsBatch, WithoutIdentityOnlyTrackStringsAreListed)
{
    const TrackStatistics stats(
        { entry("i1", "inbound-rtp",
              { { "trackIdentifier", text("TR_1") }, { "jitterBufferDelay", num(1.0) } }),
            entry("i2", "inbound-rtp",
                { { "trackIdentifier", text("TR_2") }, { "jitterBufferDelay", num(2.0) } }) },
        nullptr);
    const auto batch = makeMetricsBatch(stats, std::nullopt);
    ASSERT_EQ(batch.time_series_size(), 2);
    EXPECT_EQ(batch.time_series(0).participant_identity(), 0u);
    EXPECT_EQ(batch.time_series(0).track_sid(), 4096u);
    EXPECT_EQ(batch.time_series(1).track_sid(), 4097u);

    const auto withIdentity = makeMetricsBatch(stats, "me");
    EXPECT_EQ(std::vector<std::string>(withIdentity.str_data().begin(), withIdentity.str_data().end()),
        (std::vector<std::string> { "me", "TR_1", "TR_2" }));
}

TEST(MetricsBatch, SampleValueTravelsAsFloatFieldThree)
{
    zadivur::MetricSample sample;
    sample.set_timestamp_ms(12);
    sample.set_value(0.75f);
    sample.set_value(1.25f); // replaces
    const std::string wire = sample.SerializeAsString();
    // Field 3, wire type 5 (32-bit): tag byte 0x1d followed by the little-endian float.
    const auto at = wire.find('\x1d');
    ASSERT_NE(at, std::string::npos);
    ASSERT_EQ(wire.size(), at + 5);
    float decoded = 0;
    std::memcpy(&decoded, wire.data() + at + 1, 4);
    EXPECT_FLOAT_EQ(decoded, 1.25f);

    zadivur::MetricSample parsed;
    ASSERT_TRUE(parsed.ParseFromString(wire));
    EXPECT_FLOAT_EQ(parsed.value(), 1.25f);
}
