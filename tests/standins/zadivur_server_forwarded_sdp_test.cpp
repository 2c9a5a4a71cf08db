// What the server announces of the tracks it forwards to a viewer, on both roads a viewer takes
// (one connection: the server answers the viewer's offers; two: it offers on the viewer's
// subscriber connection), with parity on and off, and what that viewer decodes.
#include "in_process_server.h"
#include "server_test_peer.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"
#include "webrtc/video_frame.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

using namespace kovra::webrtc;
using R = zadivur::SignalResponse;

namespace {

using Peer = kovra::test::ServerTestPeer;
using kovra::test::pumpEventsUntil;

struct ForwardedFrameCounter : VideoRenderer {
    std::atomic<int> frames { 0 };
    void renderFrame(const VideoFrame&) override { ++frames; }
};

// The media sections of `sdp`, each as its lines (no line ends).
std::vector<std::vector<std::string>> mediaSectionLines(const std::string& sdp)
{
    std::vector<std::vector<std::string>> out;
    std::istringstream in(sdp);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.rfind("m=", 0) == 0)
            out.emplace_back();
        if (!out.empty())
            out.back().push_back(line);
    }
    return out;
}

std::vector<std::string> wordsOf(const std::string& s)
{
    std::istringstream in(s);
    std::vector<std::string> out;
    for (std::string w; in >> w;)
        out.push_back(w);
    return out;
}

// Faults in how `sdp` announces each sending video section's streams: every one is announced by
// exactly one FID group (its stream and that stream's resends, neither 0), every "a=ssrc:" line is
// of that group, each stream has one CNAME and one msid, and the connection has one CNAME.
std::vector<std::string> streamAnnouncementFaults(const std::string& sdp)
{
    std::vector<std::string> faults;
    std::set<std::string> cnames;
    for (const auto& section : mediaSectionLines(sdp)) {
        const bool sends = std::any_of(section.begin(), section.end(),
            [](const std::string& l) { return l == "a=sendonly" || l == "a=sendrecv"; });
        if (section.front().rfind("m=video ", 0) != 0 || !sends)
            continue;
        std::vector<std::vector<uint32_t>> groups;
        std::map<uint32_t, std::map<std::string, int>> attributes; // ssrc → attribute → lines
        for (const auto& line : section) {
            if (line.rfind("a=ssrc-group:FID ", 0) == 0) {
                std::vector<uint32_t> group;
                for (const auto& w : wordsOf(line.substr(17)))
                    group.push_back(uint32_t(std::stoul(w)));
                groups.push_back(group);
            } else if (line.rfind("a=ssrc:", 0) == 0) {
                const auto w = wordsOf(line.substr(7));
                const std::string attribute = w.size() > 1 ? w[1].substr(0, w[1].find(':')) : "";
                ++attributes[uint32_t(std::stoul(w[0]))][attribute];
                if (attribute == "cname")
                    cnames.insert(w[1].substr(6));
            }
        }
        if (groups.size() != 1) {
            faults.push_back(std::to_string(groups.size()) + " FID groups in " + section.front());
            continue;
        }
        const auto& group = groups.front();
        if (group.size() != 2 || group[0] == 0 || group[1] == 0)
            faults.push_back("an FID group of SSRC 0 or of one stream in " + section.front());
        for (const auto& [ssrc, counts] : attributes) {
            if (std::find(group.begin(), group.end(), ssrc) == group.end())
                faults.push_back("SSRC " + std::to_string(ssrc) + " announced outside the FID group");
            if (counts.count("cname") == 0 || counts.at("cname") != 1 || counts.count("msid") == 0
                || counts.at("msid") != 1)
                faults.push_back("SSRC " + std::to_string(ssrc) + " without exactly one cname and msid");
        }
        for (uint32_t ssrc : group)
            if (!attributes.contains(ssrc))
                faults.push_back("SSRC " + std::to_string(ssrc) + " of the FID group has no lines");
    }
    if (cnames.size() > 1)
        faults.push_back(std::to_string(cnames.size()) + " CNAMEs on one connection");
    return faults;
}

// Adds the meaning of every payload type of every audio and video section of `sdp` ("a=rtpmap:"
// and "a=fmtp:") to `meanings`, and answers the numbers found with a second meaning.
std::vector<std::string> payloadTypeClashes(const std::string& sdp, std::map<int, std::string>& meanings)
{
    std::vector<std::string> clashes;
    for (const auto& section : mediaSectionLines(sdp)) {
        if (section.front().rfind("m=application", 0) == 0)
            continue;
        std::map<int, std::string> rtpmap, fmtp;
        for (const auto& line : section)
            for (auto [prefix, into] : { std::pair { "a=rtpmap:", &rtpmap }, std::pair { "a=fmtp:", &fmtp } })
                if (line.rfind(prefix, 0) == 0) {
                    const std::string rest = line.substr(std::string(prefix).size());
                    const auto space = rest.find(' ');
                    (*into)[std::stoi(rest.substr(0, space))]
                        = space == std::string::npos ? "" : rest.substr(space + 1);
                }
        for (const auto& [pt, encoding] : rtpmap) {
            const std::string meaning = encoding + (fmtp.contains(pt) ? " " + fmtp.at(pt) : "");
            const auto [known, added] = meanings.emplace(pt, meaning);
            if (!added && known->second != meaning)
                clashes.push_back(std::to_string(pt) + " is " + known->second + " and " + meaning);
        }
    }
    return clashes;
}

} // namespace

// A viewer watches the host's screen; then a browser publishes its camera in H.264 under 127, the
// number the viewer's connection gives RED when parity is on. Each forwarded track is announced
// once with its real SSRCs and one CNAME (the media stack's own lines for a forwarded stream named
// SSRC 0 and a resend stream never sent: a browser took that one and showed nothing), no number
// means two things in one bundle or changes its meaning, and the viewer decodes both tracks.
class ZadivurServerForwardedStreams : public ::testing::TestWithParam<std::tuple<bool, bool>> { };

TEST_P(ZadivurServerForwardedStreams, EachTrackIsAnnouncedOnceAndNoNumberHasTwoMeanings)
{
    const auto [twoConnections, parity] = GetParam();
    // Every connection of the process: the server's, the publishers' and the viewer's.
    qputenv("KOVRA_WEBRTC_FEC", parity ? "1" : "0");
    const auto restore = qScopeGuard([] { qunsetenv("KOVRA_WEBRTC_FEC"); });
    initialize();
    kovra::test::InProcessServer server;
    ASSERT_TRUE(server.start());
    PeerConnectionFactory factory;

    Peer host(factory, server.port(), "host");
    ASSERT_TRUE(host.joined);
    auto screen = factory.createVideoSource(true);
    host.pc->addTransceiver(
        factory.createVideoTrack(screen, "screen"), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
    ASSERT_TRUE(host.announceVideoTrack("screen", "H264", 640, 360));
    ASSERT_TRUE(host.negotiate(1));

    Peer::Options road;
    road.legacy = twoConnections;
    std::unique_ptr<Peer> viewer, browser;
    std::shared_ptr<VideoSource> camera;
    std::vector<std::unique_ptr<ForwardedFrameCounter>> counters;
    uint32_t viewerOffers = 0;
    QElapsedTimer clock;
    clock.start();
    // One frame of each source, the trickle, the viewer's offers for the sections the server asks
    // for (one connection), and a counter on each track the viewer receives.
    auto step = [&] {
        screen->pushFrame(
            VideoFrame(PlanarBuffer::create(640, 360), VideoRotation::rotation0, clock.nsecsElapsed()));
        if (camera)
            camera->pushFrame(
                VideoFrame(PlanarBuffer::create(320, 240), VideoRotation::rotation0, clock.nsecsElapsed()));
        const qint64 due = clock.elapsed() + 33;
        pumpEventsUntil(
            [&] {
                for (Peer* p : { &host, browser.get(), viewer.get() })
                    if (p)
                        p->pollTrickle();
                return clock.elapsed() >= due;
            },
            100);
        if (!viewer)
            return;
        if (!twoConnections)
            if (auto need = viewer->signal.nextOfKind(R::kMediaSectionsRequirement, 0)) {
                for (uint32_t v = 0; v < need->media_sections_requirement().num_videos(); ++v)
                    viewer->pc->addTransceiver(
                        MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
                viewer->negotiate(++viewerOffers);
            }
        for (size_t r = counters.size(); r < viewer->receivers.size(); ++r) {
            counters.push_back(std::make_unique<ForwardedFrameCounter>());
            std::dynamic_pointer_cast<VideoTrack>(viewer->receivers[r]->track())
                ->addRenderer(counters.back().get());
        }
    };
    auto decodes = [&](size_t tracks) {
        return counters.size() == tracks
            && std::all_of(counters.begin(), counters.end(), [](auto& c) { return c->frames >= 10; });
    };
    const auto stopCounting = qScopeGuard([&] {
        for (size_t r = 0; r < counters.size(); ++r)
            std::dynamic_pointer_cast<VideoTrack>(viewer->receivers[r]->track())
                ->removeRenderer(counters[r].get());
    });
    for (int i = 0; i < 15; ++i)
        step();
    viewer = std::make_unique<Peer>(factory, server.port(), "viewer", road);
    ASSERT_TRUE(viewer->joined);
    // Each wait for pictures is bounded by time, not by steps: a step is a 33 ms frame when idle,
    // but on a loaded two-core machine 300 steps (about 10 s) have passed before the camera's
    // track reached the viewer. The bound is the WebRTC suites' for one step of the media stack.
    const auto stepUntil = [&](size_t tracks) {
        QElapsedTimer waited;
        waited.start();
        while (!decodes(tracks) && waited.elapsed() < 30000)
            step();
    };
    stepUntil(1);
    ASSERT_TRUE(decodes(1)) << "the viewer never decoded the host's screen";
    PeerConnection& receiving = twoConnections ? *viewer->subscriberPc : *viewer->pc;
    const std::string first = receiving.remoteDescription()->sdp();

    // A browser's numbering: its H.264 where the viewer's connection has RED.
    Peer::Options browserLike;
    browserLike.browserOffers = true;
    browser = std::make_unique<Peer>(factory, server.port(), "browser", browserLike);
    ASSERT_TRUE(browser->joined);
    camera = factory.createVideoSource(false);
    auto cameraSender = browser->pc->addTransceiver(
        factory.createVideoTrack(camera, "camera"), { RtpTransceiverDirection::sendOnly, { "c" }, {} });
    auto codecs = factory.rtpSenderCapabilities(MediaKind::video).codecs;
    std::erase_if(codecs, [](const auto& c) { return c.name != "H264"; });
    ASSERT_FALSE(codecs.empty());
    codecs.front().preferredPayloadType = 127;
    cameraSender->setCodecPreferences(codecs);
    ASSERT_TRUE(browser->announceVideoTrack("camera", "H264", 320, 240));
    ASSERT_TRUE(browser->negotiate(1));
    ASSERT_NE(browser->sentOffer.find("a=rtpmap:127 H264/90000"), std::string::npos) << browser->sentOffer;
    stepUntil(2);
    const std::string second = receiving.remoteDescription()->sdp();

    for (const std::string* sdp : { &first, &second })
        for (const auto& fault : streamAnnouncementFaults(*sdp))
            ADD_FAILURE() << fault << "\n" << *sdp;
    std::map<int, std::string> meanings;
    for (const std::string* sdp : { &first, &second })
        for (const auto& clash : payloadTypeClashes(*sdp, meanings))
            ADD_FAILURE() << "payload type " << clash << "\n" << *sdp;
    if (parity) {
        EXPECT_NE(second.find(" red/90000"), std::string::npos) << second;
    }
    ASSERT_EQ(counters.size(), 2u) << "the viewer never received the camera";
    EXPECT_GE(counters[0]->frames, 10) << "the host's screen";
    EXPECT_GE(counters[1]->frames, 10) << "the browser's camera";
}

INSTANTIATE_TEST_SUITE_P(ViewerRoads, ZadivurServerForwardedStreams,
    ::testing::Combine(::testing::Bool(), ::testing::Bool()), [](const auto& info) {
        return std::string(std::get<0>(info.param) ? "TwoConnections" : "OneConnection")
            + (std::get<1>(info.param) ? "Parity" : "NoParity");
    });
