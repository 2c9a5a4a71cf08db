#include "webrtc/internal/payload_type_meanings.h"
#include "webrtc/internal/sdp_sections.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

using kovra::webrtc::detail::PayloadTypeMeanings;

namespace {

// A video section as webrtcbin 1.22 writes it: the codec, then RED, ULPFEC, RTX for the codec and
// RTX for RED, numbered from what the offer's codecs left free.
std::string videoSection(
    const std::string& mid, int codec, const std::string& name, int red, int ulpfec, int rtx, int redRtx)
{
    const auto n = [](int pt) { return std::to_string(pt); };
    return "m=video 9 UDP/TLS/RTP/SAVPF " + n(codec) + " " + n(red) + " " + n(ulpfec) + " " + n(rtx) + " "
        + n(redRtx) + "\r\n" + "a=mid:" + mid + "\r\n" + "a=rtpmap:" + n(codec) + " " + name + "/90000\r\n"
        + "a=rtcp-fb:" + n(codec) + " nack\r\n" + "a=rtcp-fb:" + n(codec) + " nack pli\r\n"
        + "a=rtpmap:" + n(red) + " red/90000\r\n" + "a=rtpmap:" + n(ulpfec) + " ulpfec/90000\r\n"
        + "a=rtpmap:" + n(rtx) + " rtx/90000\r\n" + "a=fmtp:" + n(rtx) + " apt=" + n(codec) + "\r\n"
        + "a=rtpmap:" + n(redRtx) + " rtx/90000\r\n" + "a=fmtp:" + n(redRtx) + " apt=" + n(red) + "\r\n";
}

const std::string kSession
    = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\na=group:BUNDLE video0 video1\r\n";

// Number → meaning of every format of every section of `sdp`, checked to agree across sections.
std::map<int, std::string> meaningsIn(const std::string& sdp)
{
    PayloadTypeMeanings m;
    m.learn(sdp);
    std::map<int, std::string> out;
    for (int pt = 96; pt <= 127; ++pt)
        if (auto meaning = m.meaningOf(pt))
            out[pt] = *meaning;
    return out;
}

} // namespace

// The media server's hop to a viewer that stays while the host swaps codecs: first H.264 alone
// (webrtcbin puts its parity at 98), then H.264 and H.265 (98, so webrtcbin moves the H.264
// section's parity to 99). Renumbered, no number changes its meaning from one offer to the next,
// the H.264 section keeps its numbers, and both sections share one RED and one ULPFEC number.
TEST(PayloadTypeMeanings, AnOfferAfterACodecSwapKeepsEveryNumbersMeaning)
{
    PayloadTypeMeanings meanings;
    const auto first = meanings.stabilised(kSession + videoSection("video0", 96, "H264", 97, 98, 99, 100));
    ASSERT_TRUE(first);
    const auto second = meanings.stabilised(kSession + videoSection("video0", 96, "H264", 97, 99, 100, 101)
        + videoSection("video1", 98, "H265", 102, 103, 104, 105));
    ASSERT_TRUE(second);

    const auto before = meaningsIn(*first);
    const auto after = meaningsIn(*second);
    for (const auto& [pt, meaning] : before) {
        ASSERT_TRUE(after.contains(pt)) << "payload type " << pt << " left out\n" << *second;
        EXPECT_EQ(after.at(pt), meaning) << "payload type " << pt << "\n" << *first << "\n" << *second;
    }
    EXPECT_EQ(after.at(96), "h264/90000");
    EXPECT_EQ(after.at(98), "h265/90000");
    const auto sections = kovra::webrtc::detail::parseMediaSections(*second);
    ASSERT_EQ(sections.size(), 2u);
    ASSERT_EQ(sections[0].parityPayloadTypes.size(), 1u);
    EXPECT_EQ(sections[0].parityPayloadTypes, sections[1].parityPayloadTypes);
    EXPECT_EQ(sections[0].parityPayloadTypes,
        kovra::webrtc::detail::parseMediaSections(*first)[0].parityPayloadTypes);
    // Every resend format names a codec or RED by its new number.
    std::istringstream lines(*second);
    std::string line;
    int resends = 0;
    while (std::getline(lines, line))
        if (auto at = line.find(" apt="); at != std::string::npos) {
            const int apt = std::stoi(line.substr(at + 5));
            ASSERT_TRUE(after.contains(apt)) << line;
            const std::string& named = after.at(apt);
            EXPECT_TRUE(named == "red/90000" || named == "h264/90000" || named == "h265/90000") << line;
            ++resends;
        }
    EXPECT_EQ(resends, 4);
    EXPECT_NE(second->find("a=rtcp-fb:98 nack pli\r\n"), std::string::npos) << *second;
}

// Numbers the far end gave stand: a repair format takes them again in our next offer. A codec of
// a later offer that takes a number a repair format had wins it, and the repair format moves.
TEST(PayloadTypeMeanings, TheFarEndsNumbersStandAndACodecWinsItsNumber)
{
    PayloadTypeMeanings meanings;
    meanings.learn(kSession + videoSection("video0", 96, "H264", 120, 121, 122, 123));
    const auto offer = meanings.stabilised(kSession + videoSection("video0", 96, "H264", 97, 98, 99, 100));
    ASSERT_TRUE(offer);
    EXPECT_EQ(
        meaningsIn(*offer), meaningsIn(kSession + videoSection("video0", 96, "H264", 120, 121, 122, 123)));

    const auto taken = meanings.stabilised(kSession + videoSection("video0", 96, "H264", 97, 98, 99, 100)
        + videoSection("video1", 121, "H265", 101, 102, 103, 104));
    ASSERT_TRUE(taken);
    const auto after = meaningsIn(*taken);
    EXPECT_EQ(after.at(121), "h265/90000");
    EXPECT_EQ(after.at(120), "red/90000");
    const auto sections = kovra::webrtc::detail::parseMediaSections(*taken);
    ASSERT_EQ(sections[1].parityPayloadTypes.size(), 1u);
    EXPECT_NE(sections[1].parityPayloadTypes[0], 121);
    EXPECT_EQ(after.at(sections[1].parityPayloadTypes[0]), "ulpfec/90000");
}

// An offer with no repair formats, and the data section, pass as they are (line ends aside).
TEST(PayloadTypeMeanings, SectionsWithoutRepairFormatsAreLeftAlone)
{
    const std::string offer = kSession
        + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=mid:audio0\r\na=rtpmap:111 OPUS/48000/2\r\n"
          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:application1\r\na=sctp-port:5000\r\n";
    PayloadTypeMeanings meanings;
    EXPECT_EQ(meanings.stabilised(offer), offer);
    EXPECT_EQ(meanings.meaningOf(111), "opus/48000/2");
}

// A forwarded codec takes the connection's number for it, whatever its publisher chose: the same
// codec and parameters share one number, other parameters take another, and a number RED, ULPFEC
// or RTX has on the connection is never given to a codec. The next offer builds on them.
TEST(PayloadTypeMeanings, AForwardedCodecTakesTheConnectionsNumberForIt)
{
    PayloadTypeMeanings meanings;
    const auto offer = meanings.stabilised(kSession + videoSection("video0", 96, "H264", 97, 98, 99, 100));
    ASSERT_TRUE(offer);
    const auto red = kovra::webrtc::detail::parseMediaSections(*offer)[0].parityPayloadTypes;
    struct Case {
        const char* what;
        std::string encoding, parameters;
        int preferred; // what the publisher used
        int expected;
    };
    const Case cases[] = {
        { "the host's codec, under the browser's number", "H264/90000", "packetization-mode=1", 127, 96 },
        { "the same, its parameters written otherwise", "h264/90000", " packetization-mode=1", 96, 96 },
        { "other parameters, on a number nothing means", "H264/90000",
            "profile-level-id=42e01f;packetization-mode=1", 127, 97 },
        { "those again, in another order", "H264/90000", "packetization-mode=1;profile-level-id=42e01f", 96,
            97 },
        { "another codec, under its own number", "H265/90000", "", 98, 98 },
    };
    meanings.learn(kSession + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\na=rtpmap:96 H264/90000\r\n"
        + "a=fmtp:96 packetization-mode=1\r\n");
    for (const auto& c : cases) {
        const auto number = meanings.codecNumber(c.encoding, c.parameters, c.preferred);
        ASSERT_TRUE(number) << c.what;
        EXPECT_EQ(*number, c.expected) << c.what;
        EXPECT_TRUE(std::find(red.begin(), red.end(), *number) == red.end()) << c.what;
    }
    // The next offer keeps every number's meaning: its RED stays where it was.
    const auto next = meanings.stabilised(kSession + videoSection("video0", 96, "H264", 97, 98, 99, 100)
        + videoSection("video1", 97, "H264", 101, 102, 103, 104));
    ASSERT_TRUE(next);
    EXPECT_EQ(kovra::webrtc::detail::parseMediaSections(*next)[1].parityPayloadTypes, red) << *next;
}

// An answer to a viewer's offer forwards the host's screen and a browser's camera, each section
// with its publisher's H.264 parameters under the offer's 96: every section then says one thing
// of each number, the offer's configuration where it has one, else the first section's.
TEST(PayloadTypeMeanings, AnAnswerGivesEachNumberOneConfigurationInEverySection)
{
    using kovra::webrtc::detail::withOneConfigurationPerNumber;
    const auto section = [](const std::string& mid, const std::string& h264, const std::string& rtx) {
        std::string s = "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:" + mid + "\r\na=rtpmap:96 H264/90000\r\n";
        if (!h264.empty())
            s += "a=fmtp:96 " + h264 + "\r\n";
        s += "a=rtcp-fb:96 nack\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 " + rtx + "\r\na=sendonly\r\n";
        return s;
    };
    const std::string screen = "packetization-mode=1";
    const std::string browser = "level-asymmetry-allowed=1;packetization-mode=1;profile-level-id=42e01f";
    const std::string offered = "packetization-mode=1;profile-level-id=42001f";
    struct Case {
        const char* name;
        std::string offer;
        std::string answer;
        std::string expected; // the answer itself when it already agrees
    };
    const std::string offerWithParameters = kSession + section("video0", offered, "apt=96") + section("video1", offered, "apt=96");
    const std::string offerWithout = kSession + section("video0", "", "apt=96") + section("video1", "", "apt=96");
    const std::string offerOfVp8 = kSession
        + "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:video0\r\na=rtpmap:96 VP8/90000\r\na=fmtp:96 x=1\r\n";
    for (const Case& c : std::vector<Case> {
             { "the offer's configuration", offerWithParameters,
                 kSession + section("video0", screen, "apt=96") + section("video1", browser, "apt=96"),
                 kSession + section("video0", offered, "apt=96") + section("video1", offered, "apt=96") },
             { "the first section's, the offer saying none", offerWithout,
                 kSession + section("video0", screen, "apt=96") + section("video1", browser, "apt=96"),
                 kSession + section("video0", screen, "apt=96") + section("video1", screen, "apt=96") },
             { "the first section's saying none", offerWithout,
                 kSession + section("video0", "", "apt=96") + section("video1", browser, "apt=96"),
                 kSession + section("video0", "", "apt=96") + section("video1", "", "apt=96") },
             { "the first section's, the offer's number another codec's", offerOfVp8,
                 kSession + section("video0", screen, "apt=96") + section("video1", browser, "apt=96"),
                 kSession + section("video0", screen, "apt=96") + section("video1", screen, "apt=96") },
             { "sections that agree are left alone", offerWithParameters,
                 kSession + section("video0", browser, "apt=96") + section("video1", browser, "apt=96"), "" },
         }) {
        const std::string out = withOneConfigurationPerNumber(c.answer, c.offer);
        EXPECT_EQ(out, c.expected.empty() ? c.answer : c.expected) << c.name;
    }
}
