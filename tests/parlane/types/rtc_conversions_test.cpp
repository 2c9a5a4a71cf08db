#include "parlane/support/parlane_error.h"
#include "parlane/types/connect_options.h"
#include "parlane/types/session_description.h"
#include "parlane/types/video_encodings.h"

#include <gtest/gtest.h>

using namespace parlane;
namespace rtc = kovra::webrtc;

TEST(SessionDescriptionConversionTest, RoundTripsKeepTypeTextAndId)
{
    const std::string sdp = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n";
    struct Row {
        rtc::SdpType type;
        const char* text;
    };
    const Row rows[] = { { rtc::SdpType::offer, "offer" }, { rtc::SdpType::prAnswer, "pranswer" },
        { rtc::SdpType::answer, "answer" } };
    for (const auto& row : rows) {
        const auto message = toPBType(rtc::SessionDescription(row.type, sdp), 7);
        EXPECT_EQ(message.type(), row.text);
        EXPECT_EQ(message.sdp(), sdp);
        EXPECT_EQ(message.id(), 7u);
        EXPECT_TRUE(message.mid_to_track_id().empty());
        const auto [description, offerId] = toRTCType(message);
        EXPECT_EQ(description.type(), row.type);
        EXPECT_EQ(description.sdp(), sdp);
        EXPECT_EQ(offerId, 7u);
    }
}

TEST(SessionDescriptionConversionTest, UnknownTypesAreRefused)
{
    EXPECT_THROW(toPBType(rtc::SessionDescription(rtc::SdpType::rollback, ""), 1), ParlaneError);
    for (const char* type : { "Answer", "rollback", "" }) {
        zadivur::SessionDescription message;
        message.set_type(type);
        try {
            toRTCType(message);
            ADD_FAILURE() << type;
        } catch (const ParlaneError& error) {
            EXPECT_EQ(error.message(), std::string("Unknown state ") + type);
        }
    }
}

TEST(IceConversionTest, CandidatesAndServers)
{
    const IceCandidate candidate { "candidate:1 1 udp 1 127.0.0.1 9 typ host", 1, std::nullopt };
    const auto rtcCandidate = candidate.toRTCType();
    EXPECT_EQ(rtcCandidate.sdpMid(), std::nullopt);
    EXPECT_EQ(toParlaneType(rtcCandidate), candidate);
    EXPECT_EQ(rtcIceCandidateFromJsonString(candidate.toJsonString()), rtcCandidate);

    zadivur::ICEServer pb;
    pb.add_urls("turn:127.0.0.1:3478");
    const auto fromServer = toRTCType(pb);
    EXPECT_EQ(fromServer.urls, std::vector<std::string> { "turn:127.0.0.1:3478" });
    EXPECT_EQ(fromServer.username, std::nullopt);
    EXPECT_EQ(fromServer.credential, std::nullopt);
    pb.set_username("u");
    pb.set_credential("c");
    EXPECT_EQ(toRTCType(pb).username, "u");
    EXPECT_EQ(toRTCType(pb).credential, "c");

    const auto own = IceServer({ "stun:127.0.0.1:3478" }, std::string(), std::nullopt).toRTCType();
    EXPECT_EQ(own.username, "");
    EXPECT_EQ(own.credential, std::nullopt);
}

TEST(IceConversionTest, ConfigurationAppendsExtraServersAndHonoursForcedRelay)
{
    google::protobuf::RepeatedPtrField<zadivur::ICEServer> serverList;
    serverList.Add()->add_urls("stun:server");
    const auto own = IceServer::make({ "stun:own" });
    const auto extraA = IceServer::make({ "turn:a" });
    const auto extraB = IceServer::make({ "turn:b" });
    auto urlsOf = [](const rtc::Configuration& c) {
        std::vector<std::string> urls;
        for (const auto& s : c.iceServers) {
            urls.push_back(s.urls.at(0));
        }
        return urls;
    };
    auto options = [&](std::vector<IceServerRef> ice, bool gatherOnce) {
        return ConnectOptions(true, 10, 0.3, 7, 10, 10, 10, std::move(ice), { extraA, extraB }, gatherOnce,
            IceTransportPolicy::all, false, false, ProtocolVersion::v16, ClientProtocol::v1);
    };

    const auto fromServer = rtcConfiguration(options({}, false), serverList, false);
    EXPECT_EQ(urlsOf(fromServer), (std::vector<std::string> { "stun:server", "turn:a", "turn:b" }));
    EXPECT_EQ(fromServer.iceTransportPolicy, rtc::IceTransportPolicy::all);
    EXPECT_EQ(fromServer.continualGatheringPolicy, rtc::ContinualGatheringPolicy::gatherContinually);

    const auto replaced = rtcConfiguration(options({ own }, true), serverList, true);
    EXPECT_EQ(urlsOf(replaced), (std::vector<std::string> { "stun:own", "turn:a", "turn:b" }));
    EXPECT_EQ(replaced.iceTransportPolicy, rtc::IceTransportPolicy::relay);
    EXPECT_EQ(replaced.continualGatheringPolicy, rtc::ContinualGatheringPolicy::gatherOnce);
}

TEST(VideoEncodingsTest, SimulcastEncodingsFromPresets)
{
    const Dimensions size(1920, 1080);
    const auto two
        = encodings(size, { VideoParameters::presetH360_169(), VideoParameters::presetH720_169() });
    ASSERT_EQ(two.size(), 2u);
    EXPECT_EQ(two[0].rid, "q");
    EXPECT_EQ(two[0].scaleResolutionDownBy, 3.0);
    EXPECT_EQ(two[0].maxBitrateBps, 450'000);
    EXPECT_EQ(two[0].maxFramerate, 20.0);
    EXPECT_EQ(two[1].rid, "h");
    EXPECT_EQ(two[1].scaleResolutionDownBy, 1.5);
    EXPECT_TRUE(two[1].isActive);
    EXPECT_EQ(two[1].scalabilityMode, std::nullopt);
    EXPECT_EQ(two[1].bitratePriority, rtc::RtpEncodingParameters().bitratePriority);

    const auto four = encodings(size,
        { VideoParameters::presetH180_169(), VideoParameters::presetH360_169(),
            VideoParameters::presetH720_169(), VideoParameters::presetH1080_169() });
    ASSERT_EQ(four.size(), 3u);
    EXPECT_EQ(four[2].rid, "f");
    EXPECT_EQ(four[2].maxBitrateBps, 1'700'000);

    const auto gap = encodings(
        size, { VideoParameters::presetH180_169(), std::nullopt, VideoParameters::presetH720_169() });
    ASSERT_EQ(gap.size(), 2u);
    EXPECT_EQ(gap[1].rid, "h");
    EXPECT_EQ(gap[1].maxBitrateBps, 1'700'000);

    // A layer larger than the capture sends the capture's own size: WebRTC refuses factors below 1.
    const auto larger = encodings(
        Dimensions(640, 360), { VideoParameters::presetH360_169(), VideoParameters::presetH720_169() });
    ASSERT_EQ(larger.size(), 2u);
    EXPECT_EQ(larger[0].scaleResolutionDownBy, 1.0);
    EXPECT_EQ(larger[1].scaleResolutionDownBy, 1.0);
}

TEST(VideoEncodingsTest, PrioritiesReachTheEncoding)
{
    const VideoParameters prioritised({ 640, 360 }, VideoEncoding(1, 1, Priority::high, Priority::high));
    const auto result = encodings({ 640, 360 }, { prioritised });
    ASSERT_EQ(result.size(), 1u);
    EXPECT_EQ(result[0].bitratePriority, 4.0);
    EXPECT_EQ(result[0].networkPriority, rtc::Priority::high);
    EXPECT_EQ(toRTCDegradationPreference(DegradationPreference::automatic), std::nullopt);
    EXPECT_EQ(toRTCDegradationPreference(DegradationPreference::maintainFramerateAndResolution),
        rtc::DegradationPreference::disabled);
    EXPECT_EQ(
        toRTCDegradationPreference(DegradationPreference::balanced), rtc::DegradationPreference::balanced);
}

TEST(VideoEncodingsTest, LayersOfScalableAndSimulcastEncodings)
{
    struct Layer {
        zadivur::VideoQuality quality;
        std::uint32_t width, height, bitrate;
    };
    auto check = [](const std::vector<zadivur::VideoLayer>& actual, const std::vector<Layer>& expected) {
        ASSERT_EQ(actual.size(), expected.size());
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_EQ(actual[i].quality(), expected[i].quality) << i;
            EXPECT_EQ(actual[i].width(), expected[i].width) << i;
            EXPECT_EQ(actual[i].height(), expected[i].height) << i;
            EXPECT_EQ(actual[i].bitrate(), expected[i].bitrate) << i;
            EXPECT_TRUE(actual[i].rid().empty());
            EXPECT_EQ(actual[i].ssrc(), 0u);
        }
    };

    rtc::RtpEncodingParameters svc;
    svc.scalabilityMode = "L3T3_KEY";
    svc.maxBitrateBps = 3'000'000;
    check(videoLayers({ 1280, 720 }, { svc }),
        { { zadivur::HIGH, 1280, 720, 3'000'000 }, { zadivur::MEDIUM, 640, 360, 1'000'000 },
            { zadivur::LOW, 320, 180, 333'334 } });
    svc.scalabilityMode = "L1T3";
    svc.maxBitrateBps.reset();
    check(videoLayers({ 1281, 721 }, { svc }), { { zadivur::LOW, 1281, 721, 0 } });

    rtc::RtpEncodingParameters q, h, f, unknown;
    q.rid = "q";
    q.scaleResolutionDownBy = 4;
    q.isActive = false;
    h.rid = "h";
    h.scaleResolutionDownBy = 2;
    h.maxBitrateBps = 500'000;
    f.rid = "f";
    check(videoLayers({ 1280, 720 }, { q, h, f }),
        { { zadivur::MEDIUM, 640, 360, 500'000 }, { zadivur::HIGH, 1280, 720, 0 } });
    unknown.scalabilityMode = "L2T2"; // not a mode we know: treated as simulcast, no rid gives HIGH
    unknown.scaleResolutionDownBy = 3;
    check(videoLayers({ 1280, 721 }, { unknown }), { { zadivur::HIGH, 426, 240, 0 } });
    EXPECT_TRUE(videoLayers({ 1280, 720 }, {}).empty());
}
