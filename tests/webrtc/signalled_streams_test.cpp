// Which streams a remote description announces, and what the check lets through. (A stream that
// reaches a viewer before the answer announcing it: the stand-in server's codec-swap cases and its
// report before the answer.)
#include "webrtc/internal/signalled_streams.h"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kovra::webrtc::test {
namespace {

using detail::SignalledStreams;

TEST(SignalledStreams, ADescriptionAnnouncesTheStreamsOfItsSendingSections)
{
    const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
    const std::string sending
        = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:0\r\na=sendonly\r\na=ssrc:11 cname:x\r\n"
          "a=ssrc:12 cname:x\r\n";
    const std::string receiving
        = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:1\r\na=recvonly\r\na=ssrc:21 cname:x\r\n";
    const std::string silent = "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=mid:2\r\na=sendonly\r\n";
    const std::string data = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\na=mid:3\r\n";
    struct Case {
        const char* name;
        std::string sdp;
        bool checked;
        std::set<uint32_t> ssrcs;
    };
    const Case cases[] = {
        { "sending sections' streams", head + sending + receiving + data, true, { 11, 12 } },
        { "nothing sent: every stream is held out", head + receiving + data, true, {} },
        { "a sending section without streams: nothing is checked", head + sending + silent, false, {} },
    };
    for (const auto& c : cases) {
        const auto announced = SignalledStreams::announcedBy(c.sdp);
        EXPECT_EQ(announced.checked, c.checked) << c.name;
        EXPECT_EQ(announced.ssrcs, c.ssrcs) << c.name;
    }
    SignalledStreams streams;
    EXPECT_TRUE(streams.passes(99)) << "before any description";
    streams.setRemoteDescription(head + sending);
    EXPECT_TRUE(streams.passes(11));
    EXPECT_TRUE(streams.reportPasses(77)) << "a stream that sent nothing here reports (key-frame requests)";
    EXPECT_FALSE(streams.passes(99));
    EXPECT_FALSE(streams.reportPasses(99)) << "a held stream's reports are held with it";
    EXPECT_EQ(streams.dropped(), 2u);
    streams.setRemoteDescription(head + sending + "a=ssrc:99 cname:x\r\n");
    EXPECT_TRUE(streams.passes(99));
    EXPECT_TRUE(streams.reportPasses(99));
}

// What the check reads off a received packet: the header fields SRTP and SRTCP keep in the clear.
TEST(SignalledStreams, APacketIsTheStreamsItsHeaderNames)
{
    using Origin = SignalledStreams::Origin;
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
        std::optional<Origin> origin;
    };
    const std::vector<uint8_t> rtp { 0x80, 96, 0, 1, 0, 0, 0, 9, 0x0a, 0x0b, 0x0c, 0x0d, 0xee };
    const Case cases[] = {
        { "RTP: its stream", rtp, Origin { 0x0a0b0c0d, false } },
        { "RTP with the marker set", { 0x80, 0x80 | 98, 0, 1, 0, 0, 0, 9, 0, 0, 0, 5 }, Origin { 5, false } },
        { "sender report: its sender", { 0x81, 200, 0, 12, 0, 0, 1, 2, 0xff, 0xff, 0xff, 0xff },
            Origin { 0x102, true } },
        { "receiver report, no blocks", { 0x80, 201, 0, 1, 0, 0, 0, 3 }, Origin { 3, true } },
        { "feedback alone (reduced size)", { 0x81, 206, 0, 2, 0, 0, 0, 4, 0, 0, 0, 5 }, Origin { 4, true } },
        { "DTLS record", { 22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, std::nullopt },
        { "RTP shorter than its header", { 0x80, 96, 0, 1, 0, 0, 0, 9, 0, 0 }, std::nullopt },
        { "shorter than a report", { 0x80, 201, 0, 1 }, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(SignalledStreams::originOf(c.packet.data(), c.packet.size()), c.origin) << c.name;
}

} // namespace
} // namespace kovra::webrtc::test
