// Which streams a remote description announces, and what the check lets through. (A stream that
// reaches a viewer before the answer announcing it: the stand-in server's codec-swap cases.)
#include "webrtc/internal/signalled_streams.h"

#include <gtest/gtest.h>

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
    EXPECT_FALSE(streams.passes(99));
    EXPECT_EQ(streams.dropped(), 1u);
}

} // namespace
} // namespace kovra::webrtc::test
