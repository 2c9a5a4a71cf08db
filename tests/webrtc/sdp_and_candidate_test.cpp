#include "webrtc/ice_candidate.h"
#include "webrtc/session_description.h"

#include <gtest/gtest.h>

namespace kovra::webrtc {
namespace {

const char* kGoodSdp = "v=0\r\no=- 123 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n"
                       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n";

TEST(SessionDescription, ValidatesStructure)
{
    struct Case {
        std::string sdp;
        bool valid;
    };
    const Case cases[] = {
        { kGoodSdp, true },
        { "", false },
        { "hello world", false },
        { "v=1\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\n", false },
        { "v=0\r\ns=-\r\n", false }, // no origin
        { "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\n", false }, // no session name
        { "v=0\r\no=- 1 IN IP4\r\ns=-\r\n", false }, // short origin
        { "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nm=video\r\n", false },
        { "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nm=video x9 RTP/AVP 96\r\n", false },
        { "v=0\no=- 1 1 IN IP4 1.2.3.4\ns=-\nm=video 9 RTP/AVP 96\n", true }, // bare line feeds
        { "v=0\r\no=- 1 1 IN IP4 1.2.3.4\r\ns=-\r\nX=bad\r\n", false },
    };
    for (const auto& c : cases) {
        SessionDescription d(SdpType::offer, c.sdp);
        EXPECT_EQ(d.validationError().empty(), c.valid) << c.sdp << " -> " << d.validationError();
    }
}

TEST(IceCandidate, ValidatesCandidateLines)
{
    struct Case {
        std::string sdp;
        int mline;
        bool valid;
    };
    const Case cases[] = {
        { "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", 0, true },
        { "a=candidate:1 1 udp 2015363327 127.0.0.1 40000 typ host", 0, true },
        { "candidate:2 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active", 1, true },
        { "", 0, true }, // end of candidates
        { "candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host", -1, false },
        { "candidat:1 1 UDP 1 127.0.0.1 40000 typ host", 0, false },
        { "candidate:1 1 UDP 1 127.0.0.1", 0, false },
        { "candidate:1 x UDP 1 127.0.0.1 40000 typ host", 0, false },
        { "candidate:1 1 SCTP 1 127.0.0.1 40000 typ host", 0, false },
        { "candidate:1 1 UDP 1 127.0.0.1 70000 typ host", 0, false },
        { "candidate:1 1 UDP 1 127.0.0.1 40000 type host", 0, false },
        { "candidate:1 1 UDP 1 127.0.0.1 40000 typ alien", 0, false },
        { "candidate:1 1 UDP 1 127.0.0.1 40000 typ host\r\na=evil", 0, false },
    };
    for (const auto& c : cases) {
        IceCandidate ice(c.sdp, c.mline, "0");
        EXPECT_EQ(ice.validationError().empty(), c.valid) << c.sdp << " -> " << ice.validationError();
    }
}

} // namespace
} // namespace kovra::webrtc
