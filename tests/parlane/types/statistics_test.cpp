#include "parlane/types/track_statistics.h"

#include <gtest/gtest.h>

using namespace parlane;
using kovra::webrtc::StatisticsValue;

namespace {

kovra::webrtc::Statistics entry(
    std::string id, std::string type, StatisticsValues values = {}, double ts = 1000)
{
    kovra::webrtc::Statistics s;
    s.id = std::move(id);
    s.type = std::move(type);
    s.timestamp_us = ts;
    s.values = std::move(values);
    return s;
}

template <typename Record> std::shared_ptr<const Record> as(const std::shared_ptr<const Statistics>& s)
{
    return std::dynamic_pointer_cast<const Record>(s);
}

} // namespace

TEST(StatisticsReaderTest, NumbersMustConvertExactly)
{
    const StatisticsValues values {
        { "neg", StatisticsValue(std::int64_t(-3)) },
        { "frac", StatisticsValue(12.5) },
        { "whole", StatisticsValue(12.0) },
        { "big", StatisticsValue(std::uint64_t(70000)) },
        { "huge", StatisticsValue(std::numeric_limits<std::uint64_t>::max()) },
        { "text", StatisticsValue(std::string("12")) },
        { "one", StatisticsValue(std::int64_t(1)) },
        { "two", StatisticsValue(std::int64_t(2)) },
        { "flag", StatisticsValue(true) },
        { "nan", StatisticsValue(std::nan("")) },
        { "oddBig", StatisticsValue(std::int64_t((1LL << 53) + 1)) },
    };
    EXPECT_EQ(readOptional<std::int64_t>(values, "neg"), -3);
    EXPECT_EQ(readOptional<std::uint64_t>(values, "neg"), std::nullopt);
    EXPECT_EQ(readOptional<std::uint64_t>(values, "frac"), std::nullopt);
    EXPECT_EQ(readOptional<std::uint64_t>(values, "whole"), 12u);
    EXPECT_EQ(readOptional<double>(values, "frac"), 12.5);
    EXPECT_EQ(readOptional<std::uint16_t>(values, "big"), std::nullopt);
    EXPECT_EQ(readOptional<std::uint64_t>(values, "big"), 70000u);
    EXPECT_EQ(readOptional<std::int64_t>(values, "huge"), std::nullopt);
    EXPECT_EQ(readOptional<std::uint64_t>(values, "text"), std::nullopt);
    EXPECT_EQ(readOptional<std::string>(values, "text"), "12");
    EXPECT_EQ(readOptional<std::string>(values, "one"), std::nullopt);
    EXPECT_EQ(readOptional<bool>(values, "one"), true);
    EXPECT_EQ(readOptional<bool>(values, "two"), std::nullopt);
    EXPECT_EQ(readOptional<bool>(values, "flag"), true);
    EXPECT_EQ(readOptional<std::uint64_t>(values, "nan"), std::nullopt);
    EXPECT_EQ(readOptional<double>(values, "oddBig"), std::nullopt);
    EXPECT_EQ(readOptional<double>(values, "missing"), std::nullopt);
    EXPECT_EQ(readNonOptionalText(values, "neg"), "");
    EXPECT_TRUE(readNonOptionalDictionary(values, "text").empty());
}

TEST(StatisticsRecordTest, EmptyMembersStillGiveTheRecord)
{
    const auto record = as<OutboundRtpStreamStatistics>(toParlaneType(entry("o1", "outbound-rtp"), nullptr));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->id(), "o1");
    EXPECT_EQ(record->type(), StatisticsType::outboundRtp);
    EXPECT_EQ(record->timestamp(), 1000);
    EXPECT_FALSE(record->bytesSent);
    EXPECT_FALSE(record->qualityLimitationReason); // missing is absent, not `none`
    EXPECT_FALSE(record->qualityLimitationDurations);
    EXPECT_FALSE(record->previous());
}

TEST(StatisticsRecordTest, EnumerationsMatchTextsExactly)
{
    struct Row {
        const char* text;
        std::optional<IceCandidatePairState> state;
    };
    const Row rows[] = { { "in-progress", IceCandidatePairState::inProgress }, { "inprogress", std::nullopt },
        { "In-Progress", std::nullopt }, { "succeeded", IceCandidatePairState::succeeded },
        { "", std::nullopt } };
    for (const auto& row : rows) {
        const auto pair = as<IceCandidatePairStatistics>(toParlaneType(
            entry("p", "candidate-pair", { { "state", StatisticsValue(std::string(row.text)) } }), nullptr));
        ASSERT_TRUE(pair);
        EXPECT_EQ(pair->state, row.state) << row.text;
    }
    const auto transport = as<TransportStatistics>(
        toParlaneType(entry("t", "transport",
                          { { "iceRole", StatisticsValue(std::string("controlled")) },
                              { "dtlsRole", StatisticsValue(std::string("server")) },
                              { "dtlsState", StatisticsValue(std::string("new")) },
                              { "iceState", StatisticsValue(std::int64_t(1)) } }),
            nullptr));
    ASSERT_TRUE(transport);
    EXPECT_EQ(transport->iceRole, IceRole::controlled);
    EXPECT_EQ(transport->dtlsRole, DtlsRole::server);
    EXPECT_EQ(transport->dtlsState, DtlsTransportState::newState);
    EXPECT_EQ(transport->iceState, std::nullopt);
}

TEST(StatisticsRecordTest, QualityLimitationDurations)
{
    using Dict = std::map<std::string, double>;
    auto durations = [](StatisticsValues values) {
        return as<OutboundRtpStreamStatistics>(
            toParlaneType(entry("o", "outbound-rtp", std::move(values)), nullptr))
            ->qualityLimitationDurations;
    };
    const auto cpuOnly
        = durations({ { "qualityLimitationDurations", StatisticsValue(Dict { { "cpu", 1.5 } }) } });
    ASSERT_TRUE(cpuOnly);
    EXPECT_EQ(cpuOnly->cpu, 1.5);
    EXPECT_FALSE(cpuOnly->none);
    EXPECT_FALSE(cpuOnly->bandwidth);
    EXPECT_FALSE(cpuOnly->other);
    EXPECT_FALSE(durations({ { "qualityLimitationDurations", StatisticsValue(Dict {}) } }));
    EXPECT_FALSE(durations({ { "qualityLimitationDurations", StatisticsValue(std::string("cpu")) } }));
    EXPECT_FALSE(durations({ { "qualityLimitationDurations", StatisticsValue(Dict { { "gpu", 1.0 } }) } }));
}

TEST(StatisticsRecordTest, MediaSourcesAndCandidates)
{
    const auto audio = toParlaneType(
        entry("a", "media-source", { { "kind", StatisticsValue(std::string("audio")) } }), nullptr);
    EXPECT_TRUE(as<AudioSourceStatistics>(audio));
    const auto video = toParlaneType(entry("v", "media-source",
                                         { { "kind", StatisticsValue(std::string("video")) },
                                             { "width", StatisticsValue(std::uint64_t(1280)) } }),
        nullptr);
    ASSERT_TRUE(as<VideoSourceStatistics>(video));
    EXPECT_EQ(as<VideoSourceStatistics>(video)->width, 1280u);
    EXPECT_EQ(video->type(), StatisticsType::mediaSource);
    EXPECT_FALSE(toParlaneType(
        entry("x", "media-source", { { "kind", StatisticsValue(std::string("data")) } }), nullptr));
    EXPECT_FALSE(toParlaneType(entry("x", "media-source"), nullptr));
    EXPECT_FALSE(toParlaneType(entry("x", "track"), nullptr));
    EXPECT_FALSE(toParlaneType(entry("x", "Codec"), nullptr));

    const StatisticsValues members { { "address", StatisticsValue(std::string("127.0.0.1")) },
        { "port", StatisticsValue(std::int64_t(5000)) },
        { "candidateType", StatisticsValue(std::string("host")) } };
    const auto local
        = as<LocalIceCandidateStatistics>(toParlaneType(entry("c", "local-candidate", members), nullptr));
    const auto remote
        = as<RemoteIceCandidateStatistics>(toParlaneType(entry("c", "remote-candidate", members), nullptr));
    ASSERT_TRUE(local && remote);
    EXPECT_EQ(local->type(), StatisticsType::localCandidate);
    EXPECT_EQ(remote->type(), StatisticsType::remoteCandidate);
    EXPECT_EQ(local->address, remote->address);
    EXPECT_EQ(local->port, 5000);
    EXPECT_EQ(remote->candidateType, IceCandidateType::host);
}

TEST(TrackStatisticsTest, GroupsRecordsAndKeepsTheFirstSingleRecord)
{
    const TrackStatistics empty({}, nullptr);
    EXPECT_TRUE(empty.codec.empty());
    EXPECT_FALSE(empty.transportStats);
    EXPECT_FALSE(empty.localIceCandidate);
    EXPECT_EQ(empty.description(), "TrackStatistics(inboundRtpStream: [])");

    const TrackStatistics snapshot(
        {
            entry("T2", "transport"),
            entry("T1", "transport"),
            entry("T3", "transport"),
            entry("C1", "codec"),
            entry("L1", "local-candidate"),
            entry("L2", "local-candidate"),
            entry("D1", "data-channel"),
            entry("P1", "peer-connection"),
            entry("M1", "media-playout"),
            entry("A1", "media-source", { { "kind", StatisticsValue(std::string("audio")) } }),
            entry("V1", "media-source", { { "kind", StatisticsValue(std::string("video")) } }),
            entry("I1", "inbound-rtp"),
            entry("R1", "remote-inbound-rtp"),
            entry("X1", "stream"),
        },
        nullptr);
    ASSERT_TRUE(snapshot.transportStats);
    EXPECT_EQ(snapshot.transportStats->id(), "T2");
    EXPECT_EQ(snapshot.localIceCandidate->id(), "L1");
    EXPECT_FALSE(snapshot.remoteIceCandidate);
    EXPECT_EQ(snapshot.codec.size(), 1u);
    EXPECT_EQ(snapshot.videoSource.size(), 1u);
    EXPECT_EQ(snapshot.inboundRtpStream.size(), 1u);
    EXPECT_EQ(snapshot.remoteInboundRtpStream.size(), 1u);
    EXPECT_TRUE(snapshot.outboundRtpStream.empty());
    EXPECT_EQ(
        snapshot.description(), "TrackStatistics(inboundRtpStream: [InboundRtpStreamStatistics(id: I1)])");
}

TEST(TrackStatisticsTest, StreamsLinkToThePreviousSnapshotWithoutOwningIt)
{
    auto first = std::make_shared<const TrackStatistics>(
        std::vector { entry("in", "inbound-rtp"), entry("out", "outbound-rtp") }, nullptr);
    const TrackStatistics second({ entry("in", "inbound-rtp", {}, 2000),
                                     entry("out", "outbound-rtp", {}, 2000), entry("new", "inbound-rtp") },
        first);
    ASSERT_EQ(second.inboundRtpStream.size(), 2u);
    EXPECT_EQ(second.inboundRtpStream[0]->previous(), first->inboundRtpStream[0]);
    EXPECT_FALSE(second.inboundRtpStream[1]->previous());
    EXPECT_EQ(second.outboundRtpStream[0]->previous(), first->outboundRtpStream[0]);

    // An outbound entry never links to an inbound record with the same id.
    const TrackStatistics crossed({ entry("in", "outbound-rtp") }, first);
    EXPECT_FALSE(crossed.outboundRtpStream[0]->previous());

    first.reset();
    EXPECT_FALSE(second.inboundRtpStream[0]->previous());
    EXPECT_FALSE(second.outboundRtpStream[0]->previous());
}

TEST(TrackStatisticsTest, SimulcastLayersSortHighestFirst)
{
    auto outbound = [](const char* id, std::optional<std::string> rid) {
        StatisticsValues values;
        if (rid) {
            values["rid"] = StatisticsValue(*rid);
        }
        return std::make_shared<const OutboundRtpStreamStatistics>(id, 0, values);
    };
    const auto q = outbound("q", "q");
    const auto f = outbound("f", "f");
    const auto h = outbound("h", "h");
    const auto none = outbound("none", std::nullopt);
    const auto upper = outbound("F", "F");
    EXPECT_EQ(upper->ridIndex(), -1);
    EXPECT_EQ(none->ridIndex(), -1);
    EXPECT_EQ(h->ridIndex(), 1);
    const auto sorted = sortedByRidIndex({ q, none, f, h });
    EXPECT_EQ(sorted, (std::vector { f, h, q, none }));
}
