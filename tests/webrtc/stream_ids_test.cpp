// Stream ids and track ids of sent and received tracks: the sections' msid lines, read and written
// as text, and carried end to end between two loopback peers (also through a forwarding peer).
#include "peer_pair.h"
#include "webrtc/internal/sdp_sections.h"

#include <map>
#include <set>

namespace kovra::webrtc::test {
namespace {

using detail::SectionDirection;
using detail::SectionStreams;

SectionStreams streams(std::vector<std::string> ids, std::optional<std::string> track)
{
    SectionStreams s;
    s.streamIds = std::move(ids);
    s.trackId = std::move(track);
    return s;
}

const std::string kHead = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";

TEST(SdpSections, ReadsStreamIdsDirectionsAndLayers)
{
    struct Case {
        const char* what;
        std::string body;
        std::vector<std::string> streams;
        std::optional<std::string> track;
        SectionDirection direction;
        bool sends;
    };
    const Case cases[] = {
        { "msid line", "m=video 9 RTP/SAVPF 96\r\na=mid:v0\r\na=sendonly\r\na=msid:PA_1|TR_2 TR_2\r\n",
            { "PA_1|TR_2" }, "TR_2", SectionDirection::sendOnly, true },
        { "two streams, bare line feeds", "m=audio 9 RTP/SAVPF 111\na=mid:v0\na=msid:s1 t\na=msid:s2 t\n",
            { "s1", "s2" }, "t", SectionDirection::sendRecv, true },
        { "no stream", "m=video 9 RTP/SAVPF 96\r\na=mid:v0\r\na=msid:- t\r\n", {}, "t",
            SectionDirection::sendRecv, true },
        { "ssrc attribute only",
            "m=video 9 RTP/SAVPF 96\r\na=mid:v0\r\na=ssrc:5 cname:x\r\na=ssrc:5 msid:s t\r\n", { "s" }, "t",
            SectionDirection::sendRecv, true },
        { "msid line wins over ssrc",
            "m=video 9 RTP/SAVPF 96\r\na=mid:v0\r\na=ssrc:5 msid:old t0\r\na=msid:new t1\r\n", { "new" },
            "t1", SectionDirection::sendRecv, true },
        { "receive only", "m=video 9 RTP/SAVPF 96\r\na=mid:v0\r\na=recvonly\r\n", {}, std::nullopt,
            SectionDirection::recvOnly, false },
        { "bundled section", "m=video 0 RTP/SAVPF 96\r\na=bundle-only\r\na=mid:v0\r\na=msid:s t\r\n", { "s" },
            "t", SectionDirection::sendRecv, true },
        { "stopped section", "m=video 0 RTP/SAVPF 96\r\na=mid:v0\r\na=inactive\r\na=msid:s t\r\n", { "s" },
            "t", SectionDirection::inactive, false },
        { "malformed lines are skipped",
            "m=video 9 RTP/SAVPF 96\r\na=mid:v0\r\na=msid:\r\na=ssrc:1 msid:\r\n", {}, std::nullopt,
            SectionDirection::sendRecv, true },
    };
    for (const auto& c : cases) {
        auto s = detail::sectionWithMid(kHead + c.body, "v0");
        ASSERT_TRUE(s) << c.what;
        EXPECT_EQ(s->streams.streamIds, c.streams) << c.what;
        EXPECT_EQ(s->streams.trackId, c.track) << c.what;
        EXPECT_EQ(s->direction, c.direction) << c.what;
        EXPECT_EQ(s->sends(), c.sends) << c.what;
    }
    EXPECT_FALSE(detail::sectionWithMid(kHead + cases[0].body, "v1"));
    EXPECT_FALSE(detail::sectionWithMid("garbage", "v0"));
    const auto layered = detail::parseMediaSections(kHead
        + "m=video 9 RTP/SAVPF 96\r\na=rid:q send\r\na=rid:h send\r\na=rid:r recv\r\nm=application 9 x "
          "y\r\n");
    ASSERT_EQ(layered.size(), 2u);
    EXPECT_EQ(layered[0].sendRids, (std::vector<std::string> { "q", "h" }));
    EXPECT_FALSE(layered[1].sends());
}

TEST(SdpSections, WritesStreamIdsIntoTheGivenSections)
{
    const std::string sdp = kHead
        + "m=video 9 RTP/SAVPF 96\r\na=mid:0\r\na=msid:old t0\r\na=ssrc:7 msid:old t0\r\n"
          "m=audio 9 RTP/SAVPF 111\r\na=mid:1\r\n"
          "m=video 9 RTP/SAVPF 96\r\n";
    const auto out = detail::withSectionStreams(sdp,
        { { 0, streams({ "PA_x|TR_y" }, "TR_y") }, { 1, streams({}, "mic") },
            { 2, streams({ "a", "b" }, "t") }, { 7, streams({ "nowhere" }, "t") } });
    const auto sections = detail::parseMediaSections(out);
    ASSERT_EQ(sections.size(), 3u);
    EXPECT_EQ(sections[0].streams, streams({ "PA_x|TR_y" }, "TR_y"));
    EXPECT_EQ(sections[1].streams, streams({}, "mic"));
    EXPECT_EQ(sections[2].streams, streams({ "a", "b" }, "t"));
    EXPECT_EQ(out.find("old"), std::string::npos);
    EXPECT_NE(out.find("a=ssrc:7 msid:PA_x|TR_y TR_y\r\n"), std::string::npos);
    EXPECT_NE(out.find("a=mid:0\r\na=msid:PA_x|TR_y TR_y\r\n"), std::string::npos);

    // An RTP stream is announced once, with its CNAME, so the far end can route it by ssrc.
    auto mic = streams({}, "mic");
    mic.ssrc = 42;
    mic.cname = "c1";
    auto video = streams({ "s" }, "t");
    video.ssrc = 7; // already announced
    const auto withSsrcs = detail::withSectionStreams(sdp, { { 0, video }, { 1, mic } });
    EXPECT_NE(withSsrcs.find("a=ssrc:42 cname:c1\r\na=ssrc:42 msid:- mic\r\n"), std::string::npos);
    EXPECT_EQ(withSsrcs.find("a=ssrc:7 cname"), std::string::npos);
    EXPECT_EQ(detail::sectionWithSsrc(withSsrcs, 42)->mid, "1");
    EXPECT_EQ(detail::sectionWithSsrc(withSsrcs, 7)->mid, "0");
    EXPECT_FALSE(detail::sectionWithSsrc(withSsrcs, 8));

    // A video stream's retransmissions are announced with it only where the section resends (has
    // an RTX payload type), as their own stream in an FID group.
    const std::string resending = kHead
        + "m=video 9 RTP/SAVPF 96 97\r\na=mid:0\r\na=rtpmap:96 H264/90000\r\na=rtpmap:97 rtx/90000\r\n"
          "m=video 9 RTP/SAVPF 96\r\na=mid:1\r\na=rtpmap:96 H264/90000\r\n";
    auto screen = streams({ "s" }, "t");
    screen.ssrc = 5;
    screen.rtxSsrc = 6;
    screen.cname = "c1";
    auto plain = screen;
    plain.ssrc = 8;
    plain.rtxSsrc = 9;
    const auto withRtx = detail::withSectionStreams(resending, { { 0, screen }, { 1, plain } });
    EXPECT_NE(withRtx.find("a=ssrc-group:FID 5 6\r\na=ssrc:5 cname:c1\r\na=ssrc:5 msid:s t\r\n"
                           "a=ssrc:6 cname:c1\r\na=ssrc:6 msid:s t\r\n"),
        std::string::npos)
        << withRtx;
    EXPECT_EQ(detail::sectionWithSsrc(withRtx, 6)->mid, "0");
    EXPECT_EQ(withRtx.find("FID 8"), std::string::npos);
    EXPECT_FALSE(detail::sectionWithSsrc(withRtx, 9));
    EXPECT_EQ(detail::withSectionStreams(withRtx, { { 0, screen } }).find("FID", withRtx.find("FID") + 1),
        std::string::npos)
        << "announced twice";

    // Ids that would break the line are refused: the section keeps what it had.
    for (const std::string bad : { "two words", "line\r\nbreak", "", "-" }) {
        const auto kept = detail::withSectionStreams(sdp, { { 0, streams({ bad }, "t") } });
        EXPECT_EQ(detail::parseMediaSections(kept)[0].streams, streams({ "old" }, "t0")) << bad;
    }
    const auto noTrack = detail::withSectionStreams(sdp, { { 0, streams({ "s" }, std::nullopt) } });
    EXPECT_EQ(detail::parseMediaSections(noTrack)[0].streams.streamIds, std::vector<std::string> { "old" });
}

// The media stack announces a sending section's streams itself, under its own CNAME: for a
// forwarded stream, whose SSRC it does not know, an FID group of SSRC 0 and a resend stream it
// never sends; for a known one, a resend stream other than ours. Given the sent streams, a section
// is announced by them alone; an FID group of SSRC 0 goes from every section.
TEST(SdpSections, TheMediaStacksOwnStreamLinesGiveWayToTheSentStreams)
{
    const std::string resends = "a=rtpmap:96 H264/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n";
    const std::string sdp = kHead + "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:video0\r\n" + resends
        + "a=ssrc-group:FID 0 2964403083\r\na=ssrc:2964403083 msid:user1@host-1 webrtctransceiver1\r\n"
          "a=ssrc:2964403083 cname:user1@host-1\r\na=sendonly\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:video1\r\n"
        + resends
        + "a=ssrc-group:FID 5 1128966067\r\na=ssrc:5 msid:user1@host-1 webrtctransceiver2\r\n"
          "a=ssrc:5 cname:user1@host-1\r\na=ssrc:1128966067 cname:user1@host-1\r\na=sendonly\r\n"
          "m=video 9 UDP/TLS/RTP/SAVPF 96 97\r\na=mid:video2\r\n"
        + resends + "a=ssrc-group:FID 0 77\r\na=ssrc:77 cname:user1@host-1\r\na=sendonly\r\n";
    auto forwarded = streams({ "PA_x|TR_y" }, "TR_y");
    forwarded.ssrc = 3215329618;
    forwarded.rtxSsrc = 3183761737;
    forwarded.cname = "c1";
    auto own = streams({ "s" }, "t");
    own.ssrc = 5;
    own.rtxSsrc = 6;
    own.cname = "c1";
    // The third section's stream is not known yet (nothing has arrived to forward).
    const auto out
        = detail::withSectionStreams(sdp, { { 0, forwarded }, { 1, own }, { 2, streams({ "s" }, "u") } });
    const auto blocks = detail::sdpBlocks(out);
    ASSERT_EQ(blocks.size(), 4u);
    const std::vector<std::vector<std::string>> expected {
        { "a=ssrc-group:FID 3215329618 3183761737", "a=ssrc:3215329618 cname:c1",
            "a=ssrc:3215329618 msid:PA_x|TR_y TR_y", "a=ssrc:3183761737 cname:c1",
            "a=ssrc:3183761737 msid:PA_x|TR_y TR_y" },
        { "a=ssrc-group:FID 5 6", "a=ssrc:5 cname:c1", "a=ssrc:5 msid:s t", "a=ssrc:6 cname:c1",
            "a=ssrc:6 msid:s t" },
        {},
    };
    for (size_t b = 1; b < blocks.size(); ++b) {
        std::vector<std::string> announced;
        for (const auto& line : blocks[b])
            if (line.rfind("a=ssrc", 0) == 0)
                announced.push_back(line);
        EXPECT_EQ(announced, expected[b - 1]) << out;
    }
    EXPECT_EQ(out.find("user1@host-1"), std::string::npos) << out;
    EXPECT_EQ(detail::withSectionStreams(out, { { 0, forwarded }, { 1, own } }), out) << "not stable";
}

// Sender stream ids reach the receiver with the track id; a section that stops sending takes
// its receiver away.
TEST(StreamIds, ReceivedTracksCarryTheSendersStreamAndTrackIds)
{
    PeerConnectionFactory factory;
    PeerPair pair(factory);
    pair.a->createDataChannel("d", {});
    auto source = factory.createVideoSource(false);
    auto videoSender = pair.a->addTrack(factory.createVideoTrack(source, "TR_video"), { "PA_host|TR_video" });
    auto audio = factory.createAudioSource();
    pair.a->addTrack(factory.createAudioTrack(audio, "TR_mic"), { "PA_host|TR_mic", "second" });
    ASSERT_TRUE(pair.negotiate());
    const std::string offer = pair.a->localDescription()->sdp();
    EXPECT_NE(offer.find("a=msid:PA_host|TR_video TR_video"), std::string::npos) << offer;
    EXPECT_NE(offer.find("a=msid:second TR_mic"), std::string::npos) << offer;
    ASSERT_TRUE(pair.waitConnected());

    std::vector<int16_t> silence(480 * 2, 100);
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240,
        [&] {
            audio->pushPcm(silence.data(), 480, 48000, 2);
            return pair.db.receivers.size() == 2;
        },
        150));
    std::map<std::string, std::vector<std::string>> byTrack;
    for (size_t i = 0; i < pair.db.receivers.size(); ++i) {
        auto r = pair.db.receivers[i];
        ASSERT_TRUE(r->track());
        byTrack[r->track()->trackId()] = pair.db.receiverStreams[i];
        EXPECT_EQ(r->streamIds(), pair.db.receiverStreams[i]);
    }
    EXPECT_EQ(byTrack["TR_video"], std::vector<std::string> { "PA_host|TR_video" });
    EXPECT_EQ(byTrack["TR_mic"], (std::vector<std::string> { "PA_host|TR_mic", "second" }));
    // Both ends name the sections alike.
    auto mids = [](PeerConnection& pc) {
        std::set<std::string> out;
        for (auto& t : pc.transceivers())
            out.insert(t->mid().value_or("?"));
        return out;
    };
    EXPECT_EQ(mids(*pair.a), mids(*pair.b));

    // The sender stops: once renegotiated, the receiver side is told the track went away.
    ASSERT_TRUE(pair.a->removeTrack(videoSender));
    ASSERT_TRUE(pair.negotiate());
    ASSERT_TRUE(waitUntil([&] { return !pair.db.removedReceivers.empty(); }, 3000));
    ASSERT_EQ(pair.db.removedReceivers.size(), 1u);
    EXPECT_EQ(pair.db.removedReceivers[0]->track()->trackId(), "TR_video");
}

// A forwarding peer names the forwarded track and stream as it likes.
TEST(StreamIds, ForwardedTracksCarryTheForwardersStreamIds)
{
    PeerConnectionFactory factory;
    Configuration relay = PeerPair::loopbackConfig();
    relay.decodeReceivedMedia = false;
    PeerPair ingest(factory, relay);
    auto source = factory.createVideoSource(true);
    ingest.a->addTrack(factory.createVideoTrack(source, "local-id"), { "local-stream" });
    ASSERT_TRUE(ingest.negotiate());
    ASSERT_TRUE(ingest.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return !ingest.db.receivers.empty(); }, 90));
    EXPECT_EQ(ingest.db.receivers[0]->track()->trackId(), "local-id");

    PeerPair egress(factory);
    ForwardingOptions named;
    named.trackId = "TR_screen";
    egress.a->addForwardedTrack(
        ingest.db.receivers[0], { RtpTransceiverDirection::sendOnly, { "PA_host|TR_screen" }, {} }, named);
    ASSERT_TRUE(egress.negotiate());
    ASSERT_TRUE(egress.waitConnected());
    ASSERT_TRUE(pushFramesUntil(
        *source, 320, 240, [&] { return !egress.db.receivers.empty(); }, 90));
    EXPECT_EQ(egress.db.receiverStreams[0], std::vector<std::string> { "PA_host|TR_screen" });
    EXPECT_EQ(egress.db.receivers[0]->track()->trackId(), "TR_screen");
}

} // namespace
} // namespace kovra::webrtc::test
