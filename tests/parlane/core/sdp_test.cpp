#include "parlane/core/sdp.h"
#include "parlane/core/sdp_munging.h"

#include <gtest/gtest.h>

using namespace parlane;

namespace {

const char* kOffer = "v=0\r\n"
                     "o=- 1 2 IN IP4 127.0.0.1\r\n"
                     "s=-\r\n"
                     "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
                     "a=mid:0\r\n"
                     "a=inactive\r\n"
                     "a=fmtp:111 minptime=10;useinbandfec=1\r\n"
                     "m=video 9 UDP/TLS/RTP/SAVPF 96 97 98\r\n"
                     "a=mid:1\r\n"
                     "a=sendonly\r\n"
                     "a=fmtp:96 profile-level-id=42e01f\r\n"
                     "a=fmtp:97 apt=96\r\n"
                     "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n"
                     "a=inactive\r\n"
                     "a=max-message-size:262144\r\n";

TEST(SdpTest, RoundTripsTextUnchanged)
{
    const std::vector<std::string> texts = {
        kOffer,
        "v=0\nm=video 9 RTP/AVP 96\na=recvonly", // LF, no final separator
        "v=0\rs=-\r", // bare CR
        "v=0 no sections at all", "",
        "v=0\r\n\r\nm=audio 9 RTP/AVP 0\r\n\r\n", // empty lines survive
    };
    for (const auto& text : texts) {
        const SDP sdp = SDP::parse(text);
        EXPECT_EQ(sdp.write(), text) << text;
    }
    const SDP noSections = SDP::parse("v=0\r\ns=-\r\n");
    EXPECT_TRUE(noSections.mediaSections.empty());
    EXPECT_EQ(noSections.sessionLines.size(), 2u);
    EXPECT_TRUE(noSections.endsWithSeparator);
    EXPECT_EQ(SDP::parse(kOffer).mediaSections.size(), 3u);
}

TEST(SdpTest, DirectionLines)
{
    struct Case {
        const char* line;
        std::optional<SDPDirection> expected;
    };
    const Case cases[] = {
        { "a=inactive", SDPDirection::inactive },
        { "a=recvonly  \t", SDPDirection::recvonly },
        { "  a=sendrecv", SDPDirection::sendrecv },
        { "a=sendonlyx", std::nullopt },
        { "a=sendonly extra", std::nullopt },
        { "sendonly", std::nullopt },
        { "a=mid:0", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(sdpDirectionFromLine(c.line), c.expected) << c.line;

    SDPMediaSection withLine { { "m=audio 9 RTP/AVP 0", "a=mid:0", "a=inactive ", "a=rtcp-mux" } };
    EXPECT_EQ(withLine.direction(), SDPDirection::inactive);
    withLine.setDirection(SDPDirection::recvonly);
    EXPECT_EQ(withLine.lines,
        (std::vector<std::string> { "m=audio 9 RTP/AVP 0", "a=mid:0", "a=recvonly", "a=rtcp-mux" }));

    SDPMediaSection without { { "m=audio 9 RTP/AVP 0", "a=mid:0" } };
    EXPECT_EQ(without.direction(), std::nullopt);
    without.setDirection(SDPDirection::recvonly);
    EXPECT_EQ(without.lines.back(), "a=recvonly");
    EXPECT_EQ(without.direction(), SDPDirection::recvonly);
}

TEST(SdpTest, FmtpListingAndAppending)
{
    SDPMediaSection section { { "m=video 9 RTP/AVP 96 97 98", " a=fmtp:96 profile-level-id=42e01f ",
        "a=fmtp:97", "a=fmtp:98 ", "a=fmtp:99 a=1; ;b=2 " } };
    const auto fmtps = section.fmtps();
    ASSERT_EQ(fmtps.size(), 2u); // 97 and 98 have nothing after the payload
    EXPECT_EQ(fmtps[0], (SDPFmtp { "96", "profile-level-id=42e01f" }));
    EXPECT_EQ(fmtps[1].parameters(), (std::vector<std::string> { "a=1", "b=2" }));

    EXPECT_TRUE(section.appendFmtpParameter("x-google-min-bitrate=300", "96"));
    EXPECT_EQ(section.lines[1], "a=fmtp:96 profile-level-id=42e01f;x-google-min-bitrate=300");
    EXPECT_FALSE(section.appendFmtpParameter("x-google-min-bitrate=300", "96"));
    EXPECT_TRUE(section.appendFmtpParameter("x-google-min-bitrate=400", "96"));
    EXPECT_EQ(section.lines[1],
        "a=fmtp:96 profile-level-id=42e01f;x-google-min-bitrate=300;x-google-min-bitrate=400");
    EXPECT_FALSE(section.appendFmtpParameter("x=1", "97"));
    EXPECT_EQ(section.lines[2], "a=fmtp:97");
    EXPECT_FALSE(section.appendFmtpParameter("x=1", "9"));
}

TEST(SdpMungingTest, StartBitrateEnvironmentValues)
{
    struct Case {
        std::optional<std::string> value;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        { std::nullopt, std::nullopt },
        { "", std::nullopt },
        { "0", std::nullopt },
        { "-5", std::nullopt },
        { "abc", std::nullopt },
        { "12ab", std::nullopt },
        { " 900", std::nullopt },
        { "+", std::nullopt },
        { "99999999999999999999", std::nullopt },
        { "+900", 900 },
        { "2500", 2500 },
        { "9223372036854775807", 9223372036854775807LL },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseStartBitrateKbps(c.value), c.expected) << c.value.value_or("<absent>");

    const std::pair<std::int64_t, std::int64_t> minimums[]
        = { { 800, 300 }, { 1199, 300 }, { 1200, 300 }, { 1203, 300 }, { 1204, 301 }, { 2500, 625 } };
    for (const auto& [kbps, min] : minimums)
        EXPECT_EQ(startBitrateMinimumKbps(kbps), min) << kbps;
}

TEST(SdpMungingTest, StartBitrateGoesOnVideoPayloadsOnly)
{
    const std::string munged = kovraMungeStartBitrate(kOffer, 2500);
    const SDP sdp = SDP::parse(munged);
    ASSERT_EQ(sdp.mediaSections.size(), 3u);
    EXPECT_EQ(sdp.mediaSections[0], SDP::parse(kOffer).mediaSections[0]); // audio untouched
    EXPECT_EQ(sdp.mediaSections[1].lines[3],
        "a=fmtp:96 profile-level-id=42e01f;x-google-start-bitrate=2500;x-google-min-bitrate=625");
    EXPECT_EQ(sdp.mediaSections[1].lines[4],
        "a=fmtp:97 apt=96;x-google-start-bitrate=2500;x-google-min-bitrate=625");
    EXPECT_EQ(sdp.mediaSections[2], SDP::parse(kOffer).mediaSections[2]);
    EXPECT_EQ(startBitrateReportLine(munged, 2500), "KOVRA-START-BITRATE: APPLIED kbps=2500\n");
    // Munging twice adds nothing more.
    EXPECT_EQ(kovraMungeStartBitrate(munged, 2500), munged);

    const std::string noFmtp = "v=0\nm=video 9 RTP/AVP 96\na=rtpmap:96 VP8/90000\n";
    EXPECT_EQ(kovraMungeStartBitrate(noFmtp, 800), noFmtp);
    EXPECT_EQ(startBitrateReportLine(noFmtp, 800), "KOVRA-START-BITRATE: NOT-APPLIED kbps=800\n");
}

TEST(SdpMungingTest, InactiveMediaBecomesRecvOnlyButDataSectionStays)
{
    const SDP sdp = SDP::parse(mungeInactiveToRecvOnlyForMedia(kOffer));
    EXPECT_EQ(sdp.mediaSections[0].direction(), SDPDirection::recvonly);
    EXPECT_EQ(sdp.mediaSections[0].lines[2], "a=recvonly");
    EXPECT_EQ(sdp.mediaSections[1].direction(), SDPDirection::sendonly);
    EXPECT_EQ(sdp.mediaSections[2].direction(), SDPDirection::inactive);
    EXPECT_EQ(
        sdp.write().size(), std::string(kOffer).size() + 0); // "inactive" and "recvonly" have equal length
}

TEST(SdpMungingTest, MaxMessageSize)
{
    struct Case {
        std::string sdp;
        std::optional<std::uint64_t> expected;
    };
    const Case cases[] = {
        { kOffer, 262144 },
        { "v=0\na=max-message-size:  1024 \t\n", 1024 },
        { "v=0\r\n  a=max-message-size:0\r\n", 0 },
        { "a=max-message-size:big\na=max-message-size:100\n", std::nullopt },
        { "a=max-message-size:\n", std::nullopt },
        { "a=max-message-size:-1\n", std::nullopt },
        { "a=max-message-size:99999999999999999999999\n", std::nullopt },
        { "v=0\xE2\x80\xA8"
          "a=max-message-size:77",
            77 },
        { "v=0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\n", std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(parseSDPMaxMessageSize(c.sdp), c.expected) << c.sdp;
}

} // namespace
