// Real media through the stand-in server: WebRTC-layer clients publish and subscribe on loopback.
#include "in_process_server.h"
#include "sdp_sections.h"
#include "server_test_peer.h"
#include "webrtc/peer_connection.h"
#include "webrtc/runtime.h"
#include "webrtc/statistics_report.h"
#include "webrtc/video_frame.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QScopeGuard>
#include <QTimer>
#include <gst/gst.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <map>
#include <string_view>

using namespace kovra::zadivur_server;
using namespace kovra::webrtc;
using R = zadivur::SignalResponse;

namespace {

struct CountingRenderer : VideoRenderer {
    std::atomic<int> frames { 0 };
    std::atomic<int> width { 0 };
    void renderFrame(const VideoFrame& f) override
    {
        width = f.width();
        ++frames;
    }
};

using Client = kovra::test::ServerTestPeer;
using kovra::test::pumpEventsUntil;

// Pushes one frame of `width` x `height` stamped with `clock`, then runs the loop for one frame
// interval (33 ms), calling `poll` (the peers' trickle) as it goes.
template <class Source>
void pushFrameAndPump(
    Source& source, const QElapsedTimer& clock, int width, int height, const std::function<void()>& poll)
{
    source.pushFrame(
        VideoFrame(PlanarBuffer::create(width, height), VideoRotation::rotation0, clock.nsecsElapsed()));
    const qint64 due = clock.elapsed() + 33;
    pumpEventsUntil(
        [&] {
            poll();
            return clock.elapsed() >= due;
        },
        100);
}

} // namespace

TEST(ZadivurServerMedia, PublishedVideoReachesALateSubscriberDecoded)
{
    initialize();
    kovra::test::InProcessServer server;
    ASSERT_TRUE(server.start());
    PeerConnectionFactory factory;

    Client a(factory, server.port(), "alice");
    ASSERT_TRUE(a.joined);
    auto source = factory.createVideoSource(true);
    a.pc->addTransceiver(
        factory.createVideoTrack(source, "cam"), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
    auto published = a.announceVideoTrack("cam");
    ASSERT_TRUE(published);
    ASSERT_TRUE(a.negotiate(1));

    QElapsedTimer clock;
    clock.start();
    int n = 0;
    auto pump = [&](const std::function<bool()>& done, int maxFrames) {
        for (int i = 0; i < maxFrames && !done(); ++i, ++n) {
            pushFrameAndPump(*source, clock, 640, 360, [&] { a.pollTrickle(); });
        }
        return done();
    };
    // B joins after A publishes: it is asked for a receiving section, offers, and decodes.
    pump([] { return false; }, 15);
    Client b(factory, server.port(), "bob");
    ASSERT_TRUE(b.joined);
    ASSERT_EQ(b.join.other_participants_size(), 1);
    ASSERT_EQ(b.join.other_participants(0).tracks_size(), 1);
    std::optional<R> requirement;
    ASSERT_TRUE(pump(
        [&] {
            if (!requirement)
                requirement = b.signal.nextOfKind(R::kMediaSectionsRequirement, 0);
            return requirement.has_value();
        },
        150));
    EXPECT_EQ(requirement->media_sections_requirement().num_videos(), 1u);
    b.pc->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
    ASSERT_TRUE(b.negotiate(1));
    ASSERT_TRUE(pump(
        [&] {
            b.pollTrickle();
            return !b.receivers.empty();
        },
        150));
    const std::string trackSid = published->track_published().track().sid();
    // The section B receives on names the publisher and the track.
    const std::string msid = a.join.participant().sid() + "|" + trackSid + " " + trackSid;
    EXPECT_NE(b.pc->remoteDescription()->sdp().find("a=msid:" + msid), std::string::npos);
    auto remote = std::dynamic_pointer_cast<VideoTrack>(b.receivers.front()->track());
    ASSERT_TRUE(remote);
    CountingRenderer renderer;
    remote->addRenderer(&renderer);
    // The late joiner needs a key frame; its request travels through the server to A.
    EXPECT_TRUE(pump(
        [&] {
            b.pollTrickle();
            return renderer.frames >= 10;
        },
        200));
    EXPECT_EQ(renderer.width, 640);

    // Disabled by the subscriber: the server stops forwarding; enabled again: it resumes.
    auto setting = [&](bool disabled) {
        zadivur::SignalRequest req;
        req.mutable_track_setting()->add_track_sids(trackSid);
        req.mutable_track_setting()->set_disabled(disabled);
        b.signal.send(req);
        const auto wanted = disabled ? zadivur::PAUSED : zadivur::ACTIVE;
        return b.signal
            .next([&](const R& r) {
                return r.has_stream_state_update()
                    && r.stream_state_update().stream_states(0).state() == wanted;
            })
            .has_value();
    };
    while (b.signal.nextOfKind(R::kStreamStateUpdate, 0)) { } // the one sent at subscription
    ASSERT_TRUE(setting(true));
    pump([] { return false; }, 15); // what was under way arrives
    const int frozen = renderer.frames;
    pump([] { return false; }, 45);
    EXPECT_LE(renderer.frames - frozen, 1) << "frames went on while paused";
    ASSERT_TRUE(setting(false));
    EXPECT_TRUE(pump(
        [&] {
            b.pollTrickle();
            return renderer.frames >= frozen + 10;
        },
        150))
        << "no frames after resuming";
    remote->removeRenderer(&renderer);
}

namespace {

/// One figure of the first stream of `type` in `pc`'s statistics (-1 when there is none).
double firstStreamFigure(PeerConnection& pc, const char* type, const char* name)
{
    auto report = std::make_shared<std::optional<StatisticsReport>>();
    pc.statistics([report](StatisticsReport r) { *report = std::move(r); });
    // A report comes from the media stack's threads; on busy cores it can take seconds.
    pumpEventsUntil([&] { return report->has_value(); }, 10000);
    if (*report)
        for (const auto* st : (*report)->ofType(type))
            if (st->number("framesDecoded") || st->number("framesEncoded"))
                return st->number(name).value_or(-1);
    return -1;
}

} // namespace

// Loss on both hops (the publisher's link and the subscriber's) is repaired hop by hop: the server
// asks the publisher for what it missed and resends what the subscriber missed from its own
// history, and the subscriber decodes on without asking for a key frame.
TEST(ZadivurServerMedia, LossOnBothHopsIsRepairedWithoutAKeyFrame)
{
    initialize();
    kovra::test::InProcessServer server;
    ASSERT_TRUE(server.start());
    PeerConnectionFactory factory;
    Client host(factory, server.port(), "host");
    ASSERT_TRUE(host.joined);
    auto source = factory.createVideoSource(true);
    host.pc->addTransceiver(
        factory.createVideoTrack(source, "screen"), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
    ASSERT_TRUE(host.announceVideoTrack("screen", "H264", 640, 360));
    ASSERT_TRUE(host.negotiate(1));
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<Client> viewerClient;
    auto pump = [&](int frames) {
        for (int i = 0; i < frames; ++i)
            pushFrameAndPump(*source, clock, 640, 360, [&] {
                host.pollTrickle();
                if (viewerClient)
                    viewerClient->pollTrickle();
            });
    };
    pump(15); // the server has the published stream before the viewer asks for it
    viewerClient = std::make_unique<Client>(factory, server.port(), "viewer");
    Client& viewer = *viewerClient;
    ASSERT_TRUE(viewer.joined);
    std::optional<R> requirement;
    for (int i = 0; i < 150 && !requirement; ++i) {
        requirement = viewer.signal.nextOfKind(R::kMediaSectionsRequirement, 0);
        pump(1);
    }
    ASSERT_TRUE(requirement);
    viewer.pc->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
    ASSERT_TRUE(viewer.negotiate(1));
    // Both hops negotiate RTX, and the server announces the RTX stream of what it forwards.
    EXPECT_NE(host.pc->remoteDescription()->sdp().find(" rtx/90000"), std::string::npos);
    EXPECT_NE(viewer.pc->remoteDescription()->sdp().find("a=ssrc-group:FID "), std::string::npos);
    auto decoded = [&] { return firstStreamFigure(*viewer.pc, "inbound-rtp", "framesDecoded"); };
    for (int i = 0; i < 10 && decoded() < 10; ++i)
        pump(15);
    ASSERT_GE(decoded(), 10);
    // Key-frame requests, not key frames: the server may still owe the viewer the one it deferred.
    const double requestsBefore = firstStreamFigure(*viewer.pc, "inbound-rtp", "pliCount")
        + firstStreamFigure(*viewer.pc, "inbound-rtp", "firCount");
    const double decodedBefore = decoded();
    const double encodedBefore = firstStreamFigure(*host.pc, "outbound-rtp", "framesEncoded");

    std::string error;
    ASSERT_TRUE(server->room("desk")->control({ { "action", "impair" }, { "loss_percent", 3 } }, error))
        << error;
    pump(200);
    ASSERT_TRUE(server->room("desk")->control({ { "action", "impair" } }, error)) << error;
    pump(15);

    EXPECT_GT(firstStreamFigure(*host.pc, "outbound-rtp", "nackCount"), 0) << "the server asked for nothing";
    EXPECT_GT(firstStreamFigure(*viewer.pc, "inbound-rtp", "nackCount"), 0) << "the viewer asked for nothing";
    EXPECT_EQ(firstStreamFigure(*viewer.pc, "inbound-rtp", "pliCount")
            + firstStreamFigure(*viewer.pc, "inbound-rtp", "firCount"),
        requestsBefore)
        << "the viewer needed a key frame";
    const double encoded = firstStreamFigure(*host.pc, "outbound-rtp", "framesEncoded") - encodedBefore;
    EXPECT_GE(decoded() - decodedBefore, encoded - 5) << "pictures were lost";
}

// The last packet of every second picture lost on the hop to the viewer, on both roads a viewer takes: one
// connection, or a subscriber connection of its own. The server sends parity with every picture it forwards
// (half as many parity packets as media ones here, so that each picture of some five packets has its own) and
// keeps no history to resend from; the viewer waits for a gap as with repair. It rebuilds each lost packet as
// the parity arrives, and needs no key frame.
class ZadivurServerParity : public ::testing::TestWithParam<bool> { };

TEST_P(ZadivurServerParity, LostPacketsToTheViewerArePutBackFromParityWithoutAResendOrAKeyFrame)
{
    const bool twoConnections = GetParam();
    // Every connection of the process negotiates parity: the server's and the viewer's.
    qputenv("KOVRA_WEBRTC_FEC", "1");
    const auto restore = qScopeGuard([] { qunsetenv("KOVRA_WEBRTC_FEC"); });
    initialize();
    kovra::test::InProcessServer::Options options;
    options.mediaSettings.emplace();
    options.mediaSettings->parityPercent = 50;
    options.mediaSettings->retransmission = false;
    kovra::test::InProcessServer server(options);
    ASSERT_TRUE(server.start());
    PeerConnectionFactory factory;
    Client host(factory, server.port(), "host");
    ASSERT_TRUE(host.joined);
    auto source = factory.createVideoSource(true);
    host.pc->addTransceiver(
        factory.createVideoTrack(source, "screen"), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
    ASSERT_TRUE(host.announceVideoTrack("screen", "H264", 640, 360));
    ASSERT_TRUE(host.negotiate(1));
    QElapsedTimer clock;
    clock.start();
    std::unique_ptr<Client> viewerClient;
    auto pump = [&](int frames) {
        for (int i = 0; i < frames; ++i)
            pushFrameAndPump(*source, clock, 640, 360, [&] {
                host.pollTrickle();
                if (viewerClient)
                    viewerClient->pollTrickle();
            });
    };
    pump(15);
    Client::Options road;
    road.legacy = twoConnections;
    viewerClient = std::make_unique<Client>(factory, server.port(), "viewer", road);
    Client& viewer = *viewerClient;
    ASSERT_TRUE(viewer.joined);
    if (!twoConnections) {
        std::optional<R> requirement;
        for (int i = 0; i < 150 && !requirement; ++i) {
            requirement = viewer.signal.nextOfKind(R::kMediaSectionsRequirement, 0);
            pump(1);
        }
        ASSERT_TRUE(requirement);
        viewer.pc->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
        ASSERT_TRUE(viewer.negotiate(1));
    }
    PeerConnection& receiving = twoConnections ? *viewer.subscriberPc : *viewer.pc;
    auto figure = [&](const char* name) { return firstStreamFigure(receiving, "inbound-rtp", name); };
    for (int i = 0; i < 20 && figure("framesDecoded") < 10; ++i)
        pump(15);
    ASSERT_GE(figure("framesDecoded"), 10);
    const std::string description = receiving.remoteDescription()->sdp();
    EXPECT_NE(description.find(" ulpfec/90000"), std::string::npos) << description;
    EXPECT_EQ(description.find(" rtx/90000"), std::string::npos) << description;
    pump(15); // settled: a key frame the server deferred has come
    const double requestsBefore = figure("pliCount") + figure("firCount");
    const double decodedBefore = figure("framesDecoded");
    const double encodedBefore = firstStreamFigure(*host.pc, "outbound-rtp", "framesEncoded");

    LinkImpairment drops;
    drops.dropEveryMarkedRtpPacket = 2;
    const uint64_t droppedBefore = receiving.linkImpairmentDrops();
    receiving.setLinkImpairment(drops);
    pump(90);
    receiving.setLinkImpairment({});
    pump(15);

    // Counted where they were dropped: whether a gap is also asked for depends on whether its
    // parity lands before the jitter buffer looks, which on two busy cores it always did.
    EXPECT_GT(receiving.linkImpairmentDrops() - droppedBefore, 10u) << "the losses did not reach the viewer";
    EXPECT_EQ(figure("pliCount") + figure("firCount"), requestsBefore) << "the viewer needed a key frame";
    const double encoded = firstStreamFigure(*host.pc, "outbound-rtp", "framesEncoded") - encodedBefore;
    EXPECT_GE(figure("framesDecoded") - decodedBefore, encoded - 5) << "pictures were lost";
}

INSTANTIATE_TEST_SUITE_P(
    ViewerRoads, ZadivurServerParity, ::testing::Values(false, true), [](const auto& info) {
        return info.param ? std::string("TwoConnections") : std::string("OneConnection");
    });

// Data packets through real data channels: "_reliable" stays reliable, "_lossy" stays lossy, the
// sender is stamped over what the client claims, and destinations pick the receivers.
TEST(ZadivurServerMedia, DataPacketsRelayThroughRealChannels)
{
    initialize();
    kovra::test::InProcessServer server;
    ASSERT_TRUE(server.start());
    PeerConnectionFactory factory;

    std::vector<std::unique_ptr<Client>> clients;
    for (const char* id : { "alice", "bob", "carol" }) {
        clients.push_back(std::make_unique<Client>(factory, server.port(), id));
        ASSERT_TRUE(clients.back()->joined) << id;
        clients.back()->createDataChannels();
        ASSERT_TRUE(clients.back()->negotiate(1)) << id;
    }
    Client &a = *clients[0], &b = *clients[1], &c = *clients[2];
    auto pollAll = [&] {
        for (auto& cl : clients)
            cl->pollTrickle();
    };
    ASSERT_TRUE(pumpEventsUntil(
        [&] {
            pollAll();
            return std::all_of(clients.begin(), clients.end(), [](auto& cl) { return cl->channelsOpen(); });
        },
        15000));

    auto userPacket = [](const std::string& payload, const std::string& claimed, std::vector<std::string> to,
                          uint32_t sequence) {
        zadivur::DataPacket p;
        p.set_participant_identity(claimed);
        p.set_participant_sid("PA_forged");
        p.set_sequence(sequence);
        p.mutable_user()->set_payload(payload);
        p.mutable_user()->set_participant_identity(claimed);
        for (auto& d : to)
            p.mutable_user()->add_destination_identities(d);
        return p;
    };
    struct Case {
        bool reliable;
        std::string payload;
        std::vector<std::string> to;
        bool bobGets, carolGets;
    };
    // Ordered cases on one reliable channel: each receiver's first reliable packet shows that the
    // directed one before it did not leak. The large message is the client's 64,000-byte cap.
    const std::vector<Case> cases {
        { true, "to carol only", { "carol" }, false, true },
        { true, "to everyone", {}, true, true },
        { false, "lossy to bob", { "bob" }, true, false },
        { true, std::string(63'900, 'x'), { "bob" }, true, false },
    };
    uint32_t sequence = 0;
    for (const auto& tc : cases)
        ASSERT_TRUE(a.sendPacket(tc.reliable, userPacket(tc.payload, "mallory", tc.to, ++sequence)));

    auto expected = [&](bool forBob) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& tc : cases)
            if (forBob ? tc.bobGets : tc.carolGets)
                out.push_back({ tc.reliable ? "_reliable" : "_lossy", tc.payload });
        return out;
    };
    auto got = [](const Client& cl) {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& [label, p] : cl.received)
            out.push_back({ label, p.user().payload() });
        return out;
    };
    auto sameSet = [](auto x, auto y) {
        // Lossy delivery is unordered with respect to the reliable channel.
        std::sort(x.begin(), x.end());
        std::sort(y.begin(), y.end());
        return x == y;
    };
    EXPECT_TRUE(pumpEventsUntil(
        [&] {
            pollAll();
            return b.received.size() >= expected(true).size() && c.received.size() >= expected(false).size();
        },
        10000));
    EXPECT_TRUE(sameSet(got(b), expected(true)));
    EXPECT_TRUE(sameSet(got(c), expected(false)));
    // Reliable packets keep their order on the receiver's reliable channel.
    std::vector<std::string> bobReliable;
    for (const auto& [label, p] : b.received)
        if (label == "_reliable")
            bobReliable.push_back(p.user().payload().substr(0, 16));
    EXPECT_EQ(bobReliable, (std::vector<std::string> { "to everyone", std::string(16, 'x') }));
    for (const Client* cl : { &b, &c })
        for (const auto& [label, p] : cl->received) {
            EXPECT_EQ(p.participant_identity(), "alice");
            EXPECT_EQ(p.participant_sid(), a.join.participant().sid());
            EXPECT_EQ(p.user().participant_identity(), "alice");
            EXPECT_GT(p.sequence(), 0u);
        }
    EXPECT_TRUE(a.received.empty()) << "the sender got its own packet back";
}

// Subscribers joining close together: each one gets a key frame once it can receive it and
// decodes, although the publisher is asked at most once per request interval.
TEST(ZadivurServerMedia, JoinersCloseTogetherAllDecode)
{
    initialize();
    kovra::test::InProcessServer server;
    ASSERT_TRUE(server.start());
    PeerConnectionFactory factory;

    Client a(factory, server.port(), "alice");
    ASSERT_TRUE(a.joined);
    auto source = factory.createVideoSource(true);
    a.pc->addTransceiver(
        factory.createVideoTrack(source, "cam"), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
    ASSERT_TRUE(a.announceVideoTrack("cam"));
    ASSERT_TRUE(a.negotiate(1));

    QElapsedTimer clock;
    clock.start();
    std::vector<std::unique_ptr<Client>> subscribers;
    std::vector<std::unique_ptr<CountingRenderer>> renderers;
    auto pump = [&](const std::function<bool()>& done, int maxFrames) {
        for (int i = 0; i < maxFrames && !done(); ++i) {
            pushFrameAndPump(*source, clock, 320, 180, [&] {
                a.pollTrickle();
                for (auto& s : subscribers)
                    s->pollTrickle();
            });
        }
        return done();
    };
    pump([] { return false; }, 15);
    for (const char* id : { "b", "c", "d", "e" }) {
        pump([] { return false; }, 3); // about 0.1 s apart
        subscribers.push_back(std::make_unique<Client>(factory, server.port(), id));
        Client& s = *subscribers.back();
        ASSERT_TRUE(s.joined) << id;
        ASSERT_TRUE(s.signal.nextOfKind(R::kMediaSectionsRequirement, 5000)) << id;
        s.pc->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
        ASSERT_TRUE(s.negotiate(1)) << id;
    }
    // 6 s at 30 fps: far longer than a key-frame request interval.
    EXPECT_TRUE(pump(
        [&] {
            for (size_t i = renderers.size(); i < subscribers.size() && !subscribers[i]->receivers.empty();
                 ++i) {
                renderers.push_back(std::make_unique<CountingRenderer>());
                std::dynamic_pointer_cast<VideoTrack>(subscribers[i]->receivers.front()->track())
                    ->addRenderer(renderers.back().get());
            }
            return renderers.size() == subscribers.size()
                && std::all_of(renderers.begin(), renderers.end(), [](auto& r) { return r->frames >= 3; });
        },
        180));
    for (size_t i = 0; i < renderers.size(); ++i) {
        EXPECT_GE(renderers[i]->frames, 3) << "subscriber " << i;
        std::dynamic_pointer_cast<VideoTrack>(subscribers[i]->receivers.front()->track())
            ->removeRenderer(renderers[i].get());
    }
}

// The host publishes on the single-connection path, and browsers offer every bundled section after
// the first with port 0 and "a=bundle-only". Its screen track, H.264 or H.265, reaches a subscriber
// on each signal path and is decoded there; the legacy subscriber's offer names the track by the
// protocol's ids.
class ZadivurServerV1Publisher : public ::testing::TestWithParam<std::string> { };

TEST_P(ZadivurServerV1Publisher, BundledScreenTrackReachesLegacyAndV1SubscribersDecoded)
{
    const std::string codec = GetParam();
    initialize();
    kovra::test::InProcessServer server;
    ASSERT_TRUE(server.start());
    PeerConnectionFactory factory;

    Client::Options browserLike;
    browserLike.browserOffers = true;
    Client host(factory, server.port(), "host", browserLike);
    ASSERT_TRUE(host.joined);
    host.createDataChannels();
    // A section before the screen's, which is then bundled with port 0.
    host.pc->addTransceiver(MediaKind::audio, { RtpTransceiverDirection::recvOnly, {}, {} });
    auto source = factory.createVideoSource(true);
    auto transceiver = host.pc->addTransceiver(
        factory.createVideoTrack(source, "screen"), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
    auto codecs = factory.rtpSenderCapabilities(MediaKind::video).codecs;
    std::stable_partition(codecs.begin(), codecs.end(), [&](const auto& c) { return c.name == codec; });
    transceiver->setCodecPreferences(codecs);
    auto published = host.announceVideoTrack("screen", codec, 640, 360);
    ASSERT_TRUE(published);
    ASSERT_TRUE(host.negotiate(1));
    ASSERT_NE(host.sentOffer.find("m=video 0 "), std::string::npos) << host.sentOffer;
    ASSERT_NE(host.sentOffer.find("a=bundle-only"), std::string::npos);
    // The answer keeps to the feedback the server sends: transport-wide (its extension answered
    // under the offered id), no REMB.
    {
        const auto answered = parseSdpSections(host.pc->remoteDescription()->sdp());
        const auto video = std::find_if(
            answered.begin(), answered.end(), [](const SdpSection& s) { return s.kind == "video"; });
        ASSERT_NE(video, answered.end());
        auto has = [](const std::vector<std::string>& list, const std::string& item) {
            return std::find(list.begin(), list.end(), item) != list.end();
        };
        EXPECT_TRUE(has(video->extensions, kTransportWideCcUri));
        EXPECT_NE(host.pc->remoteDescription()->sdp().find(std::string("a=extmap:3 ") + kTransportWideCcUri),
            std::string::npos);
        EXPECT_TRUE(has(video->feedback, "transport-cc"));
        EXPECT_FALSE(has(video->feedback, "goog-remb"));
    }

    Client::Options legacyPath;
    legacyPath.legacy = true;
    Client legacy(factory, server.port(), "legacy-viewer", legacyPath);
    Client v1(factory, server.port(), "v1-viewer");
    ASSERT_TRUE(legacy.joined && v1.joined);
    std::vector<Client*> viewers { &legacy, &v1 };
    std::vector<std::unique_ptr<CountingRenderer>> renderers;
    bool v1Offered = false;
    QElapsedTimer clock;
    clock.start();
    auto step = [&] {
        pushFrameAndPump(*source, clock, 640, 360, [&] {
            host.pollTrickle();
            for (Client* c : viewers)
                c->pollTrickle();
        });
        if (!v1Offered && v1.signal.nextOfKind(R::kMediaSectionsRequirement, 0)) {
            v1.pc->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
            v1Offered = v1.negotiate(1);
        }
        for (size_t i = renderers.size(); i < viewers.size() && !viewers[i]->receivers.empty(); ++i) {
            renderers.push_back(std::make_unique<CountingRenderer>());
            std::dynamic_pointer_cast<VideoTrack>(viewers[i]->receivers.front()->track())
                ->addRenderer(renderers.back().get());
        }
        return renderers.size() == viewers.size()
            && std::all_of(renderers.begin(), renderers.end(), [](auto& r) { return r->frames >= 5; });
    };
    bool decoded = false;
    for (int i = 0; i < 300 && !decoded; ++i)
        decoded = step();
    EXPECT_TRUE(v1Offered);
    ASSERT_EQ(renderers.size(), viewers.size()) << "a subscriber never received the track";
    for (size_t i = 0; i < viewers.size(); ++i) {
        EXPECT_GE(renderers[i]->frames, 5) << "subscriber " << i;
        EXPECT_EQ(renderers[i]->width, 640) << "subscriber " << i;
        std::dynamic_pointer_cast<VideoTrack>(viewers[i]->receivers.front()->track())
            ->removeRenderer(renderers[i].get());
    }

    // Both the server's offer and its answer name the track "<participant sid>|<track sid> <track sid>",
    // in the msid line and in the announced ssrc.
    const std::string trackSid = published->track_published().track().sid();
    const std::string msid = host.join.participant().sid() + "|" + trackSid + " " + trackSid;
    for (const std::string& sdp : { legacy.serverOffer, v1.pc->remoteDescription()->sdp() }) {
        const auto sections = parseSdpSections(sdp);
        const auto video = std::find_if(
            sections.begin(), sections.end(), [](const SdpSection& s) { return s.kind == "video"; });
        ASSERT_NE(video, sections.end());
        EXPECT_EQ(video->msidStream + " " + video->msidTrack, msid);
        for (auto at = sdp.find("msid:"); at != std::string::npos; at = sdp.find("msid:", at + 1))
            EXPECT_EQ(sdp.compare(at + 5, msid.size(), msid), 0) << sdp.substr(at, 80);
    }
}

INSTANTIATE_TEST_SUITE_P(Codecs, ZadivurServerV1Publisher, ::testing::Values("H264", "H265"),
    [](const auto& info) { return info.param; });

namespace {

/// Counts the transport-wide feedback packets the media stack's RTP sessions build, from
/// GStreamer's own debug log (its statistics do not count them).
struct TransportFeedbackCounter {
    std::atomic<int> built { 0 };
    bool printing = false;
    TransportFeedbackCounter()
    {
        // Only counted: the session's debug lines are not printed meanwhile.
        printing = gst_debug_remove_log_function(gst_debug_log_default) > 0;
        gst_debug_add_log_function(&TransportFeedbackCounter::log, this, nullptr);
        gst_debug_set_threshold_for_name("rtpsession", GST_LEVEL_DEBUG);
    }
    ~TransportFeedbackCounter()
    {
        gst_debug_unset_threshold_for_name("rtpsession");
        gst_debug_remove_log_function_by_data(this);
        if (printing)
            gst_debug_add_log_function(gst_debug_log_default, nullptr, nullptr);
    }
    static void log(GstDebugCategory* category, GstDebugLevel, const gchar*, const gchar* function, gint,
        GObject*, GstDebugMessage*, gpointer self)
    {
        if (std::string_view(gst_debug_category_get_name(category)) == "rtpsession"
            && std::string_view(function) == "generate_twcc")
            ++static_cast<TransportFeedbackCounter*>(self)->built;
    }
};

} // namespace

// A publisher that asks for transport-wide congestion control, as browsers do, gets the feedback the
// answer promises: the server's receiving side reports on the publisher's stream. (The answer itself
// is checked with the bundled publisher above.)
TEST(ZadivurServerMedia, PublisherStreamGetsTransportWideFeedback)
{
    initialize();
    TransportFeedbackCounter feedback;
    kovra::test::InProcessServer server;
    ASSERT_TRUE(server.start());
    PeerConnectionFactory factory;
    Client::Options browserLike;
    browserLike.browserOffers = true;
    Client host(factory, server.port(), "host", browserLike);
    ASSERT_TRUE(host.joined);
    auto source = factory.createVideoSource(true);
    host.pc->addTransceiver(
        factory.createVideoTrack(source, "screen"), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
    ASSERT_TRUE(host.announceVideoTrack("screen", "H264", 640, 360));
    ASSERT_TRUE(host.negotiate(1));
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < 150 && feedback.built < 3; ++i) {
        pushFrameAndPump(*source, clock, 640, 360, [&] { host.pollTrickle(); });
    }
    EXPECT_GE(feedback.built, 3) << "no transport-wide feedback for the publisher's stream";
}

namespace {

/// The publisher's view of the server's receiver reports: the largest round trip, loss fraction
/// and share of the sent packets counted lost its remote-inbound statistics show (no round trip
/// before the first report).
struct ReceiverReportView {
    std::optional<double> roundTrip;
    double fractionLost = 0;
    double lostShare = 0;
};

ReceiverReportView receiverReports(PeerConnection& pc)
{
    auto report = std::make_shared<std::optional<StatisticsReport>>();
    pc.statistics([report](StatisticsReport r) { *report = std::move(r); });
    // A report comes from the media stack's threads; on busy cores it can take seconds.
    pumpEventsUntil([&] { return report->has_value(); }, 10000);
    ReceiverReportView view;
    if (!*report)
        return view;
    const auto& statistics = (*report)->statistics;
    for (const auto* st : (*report)->ofType("remote-inbound-rtp")) {
        if (auto rtt = st->number("roundTripTime"))
            view.roundTrip = std::max(view.roundTrip.value_or(0.0), *rtt);
        view.fractionLost = std::max(view.fractionLost, st->number("fractionLost").value_or(0.0));
        // The block's cumulative count of lost packets, against what was sent on its stream.
        const auto local = statistics.find(st->text("localId").value_or(""));
        const double sent = local == statistics.end() ? 0 : local->second.number("packetsSent").value_or(0.0);
        if (sent > 0)
            view.lostShare = std::max(view.lostShare, st->number("packetsLost").value_or(0.0) / sent);
    }
    return view;
}

} // namespace

// The server's receiver reports give each publisher its round trip and loss, and link conditions
// show in them: the room's reach a later joiner, a participant's own (here: none) override them.
TEST(ZadivurServerMedia, ReceiverReportsShowEachPublishersLinkConditions)
{
    initialize();
    kovra::test::InProcessServer server;
    ASSERT_TRUE(server.start());
    PeerConnectionFactory factory;
    auto impair = [&](nlohmann::json request) {
        request["action"] = "impair";
        std::string error;
        EXPECT_TRUE(server->room("desk")->control(request, error)) << error;
    };
    struct Publisher {
        std::unique_ptr<Client> client;
        std::shared_ptr<VideoSource> source;
        ReceiverReportView view;
    };
    // The publishers resend nothing: with loss repair the server's reports carry a block about each
    // publisher's resend stream too, and the statistics keep one block per reporting source, the
    // resend stream's, whose few packets seldom show the link's loss.
    Client::Options noRepair;
    noRepair.lossRepair = false;
    std::vector<Publisher> publishers;
    for (const char* identity : { "clean", "impaired" }) {
        Publisher p { std::make_unique<Client>(factory, server.port(), identity, noRepair),
            factory.createVideoSource(true), {} };
        ASSERT_TRUE(p.client->joined) << identity;
        if (publishers.empty()) {
            impair({ { "identity", identity } }); // its own conditions: none
            impair({ { "delay_ms", 80 }, { "loss_percent", 15 } }); // the room's
        }
        p.client->pc->addTransceiver(
            factory.createVideoTrack(p.source, "screen"), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
        ASSERT_TRUE(p.client->announceVideoTrack("screen", "H264", 640, 360)) << identity;
        ASSERT_TRUE(p.client->negotiate(1)) << identity;
        publishers.push_back(std::move(p));
    }
    Publisher &clean = publishers[0], &impaired = publishers[1];
    QElapsedTimer clock;
    clock.start();
    // A report's round trip is 0 until the server has had a sender report to answer.
    auto measured = [](const Publisher& p) { return p.view.roundTrip && *p.view.roundTrip > 0; };
    // A report's fraction lost covers only the packets since the report before it, and reports come
    // every 20 ms or so while the statistics keep the last: one read seldom catches a loss there.
    // The loss is read from the reports' running count of lost packets.
    bool shown = false;
    for (int i = 1; i <= 300 && !shown; ++i) {
        for (auto& p : publishers)
            pushFrameAndPump(*p.source, clock, 640, 360, [&] { p.client->pollTrickle(); });
        if (i % 4 == 0) {
            for (auto& p : publishers)
                p.view = receiverReports(*p.client->pc);
            shown = measured(clean) && measured(impaired) && *impaired.view.roundTrip >= 0.15
                && impaired.view.lostShare >= 0.03;
        }
    }
    EXPECT_TRUE(shown) << "impaired: round trip " << impaired.view.roundTrip.value_or(-1) << " s, lost "
                       << impaired.view.lostShare << " of the packets sent";
    ASSERT_TRUE(measured(clean)) << "no receiver report for the clean publisher";
    EXPECT_LT(*clean.view.roundTrip, impaired.view.roundTrip.value_or(0) - 0.1);
    EXPECT_LT(clean.view.fractionLost, 0.05);
    EXPECT_LT(clean.view.lostShare, 0.05);
}

// Data packets of the size and burst the host's speed probe uses keep each sender's order on the
// reliable channel, carry their sender and topic, and reach only their destination. A rate limit
// on the receiver's link holds a transfer back to that rate.
TEST(ZadivurServerMedia, DataBurstsKeepEachSendersOrderAndARateLimitHoldsThemBack)
{
    initialize();
    kovra::test::InProcessServer server;
    ASSERT_TRUE(server.start());
    PeerConnectionFactory factory;
    std::vector<std::unique_ptr<Client>> clients;
    for (const char* id : { "host", "viewer", "other" }) {
        clients.push_back(std::make_unique<Client>(factory, server.port(), id));
        ASSERT_TRUE(clients.back()->joined) << id;
        clients.back()->createDataChannels();
        ASSERT_TRUE(clients.back()->negotiate(1)) << id;
    }
    Client &host = *clients[0], &viewer = *clients[1], &other = *clients[2];
    auto pollAll = [&] {
        for (auto& cl : clients)
            cl->pollTrickle();
    };
    ASSERT_TRUE(pumpEventsUntil(
        [&] {
            pollAll();
            return std::all_of(clients.begin(), clients.end(), [](auto& cl) { return cl->channelsOpen(); });
        },
        15000));

    uint32_t hostSequence = 0, otherSequence = 0;
    auto packet = [](const std::string& topic, int index, size_t size, uint32_t sequence) {
        zadivur::DataPacket p;
        p.set_sequence(sequence);
        auto* user = p.mutable_user();
        user->set_topic(topic);
        user->add_destination_identities("viewer");
        std::string payload = std::to_string(index) + ":";
        payload.resize(size, 'p');
        user->set_payload(payload);
        return p;
    };
    constexpr int kBurst = 240;
    constexpr int kOthers = 20;
    for (int i = 0; i < kBurst; ++i) {
        ASSERT_TRUE(host.sendPacket(true, packet("speed", i, 13'000, ++hostSequence)));
        if (i % (kBurst / kOthers) == 0) {
            ASSERT_TRUE(other.sendPacket(true, packet("chat", i, 100, ++otherSequence)));
        }
    }
    EXPECT_TRUE(pumpEventsUntil(
        [&] {
            pollAll();
            return viewer.received.size() >= size_t(kBurst + kOthers);
        },
        20000))
        << viewer.received.size() << " packets arrived";
    std::map<std::string, std::vector<int>> order;
    for (const auto& [label, p] : viewer.received) {
        EXPECT_EQ(label, "_reliable");
        const bool fromHost = p.participant_identity() == "host";
        EXPECT_TRUE(fromHost || p.participant_identity() == "other") << p.participant_identity();
        EXPECT_EQ(p.user().participant_identity(), p.participant_identity());
        EXPECT_EQ(p.user().topic(), fromHost ? "speed" : "chat");
        EXPECT_EQ(p.user().payload().size(), fromHost ? 13'000u : 100u);
        order[p.participant_identity()].push_back(std::stoi(p.user().payload()));
    }
    for (const auto& [sender, indices] : order) {
        EXPECT_TRUE(std::is_sorted(indices.begin(), indices.end()) && indices.size() > 0) << sender;
    }
    EXPECT_EQ(order["host"].size(), size_t(kBurst));
    EXPECT_TRUE(other.received.empty() && host.received.empty()) << "a directed packet leaked";

    // 30 packets of 13 kB are 3.1 Mbit: at 2 Mbit/s they need at least 1.5 s.
    std::string error;
    ASSERT_TRUE(server->room("desk")->control(
        { { "action", "impair" }, { "identity", "viewer" }, { "rate_kbps", 2000 } }, error))
        << error;
    viewer.received.clear();
    QElapsedTimer limited;
    limited.start();
    for (int i = 0; i < 30; ++i)
        ASSERT_TRUE(host.sendPacket(true, packet("speed", i, 13'000, ++hostSequence)));
    ASSERT_TRUE(pumpEventsUntil(
        [&] {
            pollAll();
            return viewer.received.size() >= 30;
        },
        30000));
    EXPECT_GE(limited.elapsed(), 1200) << "the rate limit did not hold the transfer back";
}

namespace {

struct TonePeak : AudioSink {
    std::atomic<int> samples { 0 }, peak { 0 };
    void onData(const int16_t* data, int frames, int, int channels) override
    {
        for (int i = 0; i < frames * channels; ++i)
            peak = std::max<int>(peak, std::abs(data[i]));
        samples += frames;
    }
};

} // namespace

// A viewer's microphone reaches the host and the host's sound reaches the viewer, both through
// the server on one connection each.
TEST(ZadivurServerMedia, ViewerMicrophoneAndHostSoundCrossTheServer)
{
    initialize();
    kovra::test::InProcessServer server;
    ASSERT_TRUE(server.start());
    PeerConnectionFactory factory;
    Client host(factory, server.port(), "host");
    Client viewer(factory, server.port(), "viewer");
    ASSERT_TRUE(host.joined && viewer.joined);
    struct Side {
        Client& client;
        std::shared_ptr<AudioSource> source;
        bool answeredRequirement = false;
        std::shared_ptr<AudioTrack> remote;
        TonePeak heard;
    };
    Side sides[] = { { host, factory.createAudioSource(), false, nullptr, {} },
        { viewer, factory.createAudioSource(), false, nullptr, {} } };
    for (auto& side : sides) {
        const bool isHost = &side.client == &host;
        side.client.pc->addTransceiver(factory.createAudioTrack(side.source, isHost ? "sound" : "mic"),
            { RtpTransceiverDirection::sendOnly, { "a" }, {} });
        zadivur::SignalRequest req;
        auto* add = req.mutable_add_track();
        add->set_cid(isHost ? "sound" : "mic");
        add->set_type(zadivur::AUDIO);
        add->set_source(isHost ? zadivur::SCREEN_SHARE_AUDIO : zadivur::MICROPHONE);
        side.client.signal.send(req);
        ASSERT_TRUE(side.client.signal.nextOfKind(R::kTrackPublished, 5000));
        ASSERT_TRUE(side.client.negotiate(1));
    }
    QElapsedTimer clock;
    clock.start();
    std::vector<int16_t> tone(480);
    auto heardBoth = [&] {
        return std::all_of(std::begin(sides), std::end(sides),
            [](const Side& s) { return s.heard.samples >= 48000 / 4 && s.heard.peak > 2000; });
    };
    for (int n = 0; n < 800 && !heardBoth(); ++n) { // 10 ms chunks, at most 8 s
        for (int i = 0; i < 480; ++i)
            tone[i] = int16_t(8000 * std::sin(2 * M_PI * 440 * (n * 480 + i) / 48000.0));
        for (auto& side : sides) {
            side.source->pushPcm(tone.data(), 480, 48000, 1);
            side.client.pollTrickle();
            if (!side.answeredRequirement && side.client.signal.nextOfKind(R::kMediaSectionsRequirement, 0)) {
                side.client.pc->addTransceiver(
                    MediaKind::audio, { RtpTransceiverDirection::recvOnly, {}, {} });
                side.answeredRequirement = side.client.negotiate(2);
            }
            if (!side.remote && !side.client.receivers.empty()) {
                side.remote = std::dynamic_pointer_cast<AudioTrack>(side.client.receivers.front()->track());
                if (side.remote)
                    side.remote->addSink(&side.heard);
            }
        }
        pumpEventsUntil([&] { return clock.elapsed() >= (n + 1) * 10; }, 50);
    }
    for (auto& side : sides) {
        EXPECT_TRUE(side.remote) << side.client.join.participant().identity() << " received no audio track";
        EXPECT_GT(side.heard.peak, 2000) << side.client.join.participant().identity() << " heard silence";
        if (side.remote)
            side.remote->removeSink(&side.heard);
    }
}

// A publisher takes its track off and later publishes another. Every offer on either side keeps
// each earlier section in its place (the gone track's inactive), so the server takes the
// publisher's offer and the legacy subscriber takes the server's; the later track is then decoded.
namespace {

// A host whose first screen track a legacy viewer decodes, frames pushed by whichever source
// `sending` names; each receiver of the viewer counted by a renderer of its own.
struct HostAndViewer {
    HostAndViewer()
    {
        started = server.start();
        host = std::make_unique<Client>(factory, server.port(), "host");
        first = factory.createVideoSource(true);
        sending = first;
        firstSending = host->pc->addTransceiver(
            factory.createVideoTrack(first, "screen"), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
        published = host->joined && host->announceVideoTrack("screen") && host->negotiate(1);
        Client::Options legacyPath;
        legacyPath.legacy = true;
        viewer = std::make_unique<Client>(factory, server.port(), "viewer", legacyPath);
        clock.start();
    }
    ~HostAndViewer()
    {
        for (size_t i = 0; i < renderers.size(); ++i)
            std::dynamic_pointer_cast<VideoTrack>(viewer->receivers[i]->track())
                ->removeRenderer(renderers[i].get());
    }
    bool ready() const { return started && published && viewer->joined; }
    bool pumpUntil(const std::function<bool()>& done, int maxFrames)
    {
        for (int i = 0; i < maxFrames && !done(); ++i)
            pushFrameAndPump(*sending, clock, 640, 360, [&] {
                host->pollTrickle();
                viewer->pollTrickle();
            });
        return done();
    }
    // Decoded frames of the viewer's receiver number `index`.
    bool decoded(size_t index, int frames)
    {
        if (viewer->receivers.size() <= index)
            return false;
        while (renderers.size() <= index) {
            renderers.push_back(std::make_unique<CountingRenderer>());
            std::dynamic_pointer_cast<VideoTrack>(viewer->receivers[renderers.size() - 1]->track())
                ->addRenderer(renderers.back().get());
        }
        return renderers[index]->frames >= frames;
    }
    // A second screen track's transceiver and announcement; its frames are pushed from now on.
    bool addSecondTrack()
    {
        second = factory.createVideoSource(true);
        sending = second;
        host->pc->addTransceiver(
            factory.createVideoTrack(second, "screen-2"), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
        return host->announceVideoTrack("screen-2").has_value();
    }

    const bool initialized = (initialize(), true); // the media stack before the server's backend
    kovra::test::InProcessServer server;
    PeerConnectionFactory factory;
    bool started = false, published = false;
    std::unique_ptr<Client> host, viewer;
    std::shared_ptr<VideoSource> first, second, sending;
    std::shared_ptr<RtpTransceiver> firstSending;
    QElapsedTimer clock;
    std::vector<std::unique_ptr<CountingRenderer>> renderers;
};

} // namespace

TEST(ZadivurServerMedia, RemovedTrackKeepsItsSectionAndALaterTrackIsReceived)
{
    HostAndViewer road;
    ASSERT_TRUE(road.ready());
    Client& host = *road.host;
    Client& viewer = *road.viewer;
    auto pumpUntil
        = [&](const std::function<bool()>& done, int maxFrames) { return road.pumpUntil(done, maxFrames); };
    auto decoded = [&](size_t index, int frames) { return road.decoded(index, frames); };
    ASSERT_TRUE(pumpUntil([&] { return decoded(0, 5); }, 300)) << "the first track was never decoded";
    const auto mids = [](const std::string& sdp) {
        std::vector<std::string> out;
        for (const auto& s : parseSdpSections(sdp))
            out.push_back(s.mid);
        return out;
    };
    const std::vector<std::string> before = mids(viewer.serverOffer);

    // The track goes: the publisher's offer keeps its section (the server answers it), and so
    // does the server's next offer to the viewer.
    ASSERT_TRUE(host.pc->removeTrack(road.firstSending->sender()));
    ASSERT_TRUE(host.negotiate(2)) << "the server refused the publisher's offer:\n" << host.sentOffer;
    EXPECT_EQ(mids(host.sentOffer).size(), 1u) << host.sentOffer;
    const std::string offerWithTrack = viewer.serverOffer;
    ASSERT_TRUE(pumpUntil([&] { return viewer.serverOffer != offerWithTrack; }, 150))
        << "the server sent the viewer no offer without the track";
    EXPECT_EQ(viewer.serverOfferRefusal, "") << viewer.serverOffer;
    EXPECT_EQ(mids(viewer.serverOffer), before) << viewer.serverOffer;
    for (const auto& section : parseSdpSections(viewer.serverOffer))
        EXPECT_FALSE(section.kind == "video" && section.sending()) << viewer.serverOffer;

    // A later track is received on the same connections.
    ASSERT_TRUE(road.addSecondTrack());
    ASSERT_TRUE(host.negotiate(3)) << "the server refused the publisher's offer:\n" << host.sentOffer;
    EXPECT_TRUE(pumpUntil([&] { return decoded(1, 5); }, 300))
        << "the later track was never decoded; viewer's last refusal: " << viewer.serverOfferRefusal
        << "\nlast server offer:\n"
        << viewer.serverOffer;
    EXPECT_EQ(viewer.serverOfferRefusal, "");
    const auto after = mids(viewer.serverOffer);
    ASSERT_GE(after.size(), before.size());
    EXPECT_TRUE(std::equal(before.begin(), before.end(), after.begin())) << viewer.serverOffer;
}

// A publisher that offers again before its last offer was answered (its track taken down and a
// new one published at once, as a codec swap does on a loaded machine) gets the answer to its
// newest offer, and the new track reaches the viewer.
TEST(ZadivurServerMedia, AnOfferSentBeforeTheLastOneWasAnsweredIsAnsweredAndItsTrackForwarded)
{
    HostAndViewer road;
    ASSERT_TRUE(road.ready());
    ASSERT_TRUE(road.pumpUntil([&] { return road.decoded(0, 5); }, 300))
        << "the first track was never decoded";

    // The burst: the offer without the old track and, before its answer, the one with the new.
    ASSERT_TRUE(road.host->pc->removeTrack(road.firstSending->sender()));
    const auto withoutOld = road.host->makeOffer();
    ASSERT_TRUE(withoutOld);
    ASSERT_TRUE(road.addSecondTrack());
    const auto withNew = road.host->makeOffer();
    ASSERT_TRUE(withNew);
    road.host->sendOffer(*withoutOld, 2);
    road.host->sendOffer(*withNew, 3);
    ASSERT_TRUE(road.host->applyAnswer(3)) << "the newest offer was not answered";
    EXPECT_TRUE(road.pumpUntil([&] { return road.decoded(1, 5); }, 300)) << "the new track was never decoded";
}

// On one connection the viewer offers and the server answers, and the server sends a new track as
// soon as it has answered: its media and, a moment later, the stream's reports. A loaded viewer
// that applies the answer only after such a report came keeps its connection, and the new track
// is decoded. Its first section is its data channel, as a real viewer's is, so a stream its
// connection cannot place has no section to fall back on. (On two connections the server offers
// before it sends, so there no stream comes before its announcement.)
TEST(ZadivurServerMedia, ANewStreamsReportBeforeItsAnswerLeavesTheOneConnectionViewerWhole)
{
    initialize();
    kovra::test::InProcessServer server;
    ASSERT_TRUE(server.start());
    PeerConnectionFactory factory;

    Client host(factory, server.port(), "host");
    ASSERT_TRUE(host.joined);
    Client viewer(factory, server.port(), "viewer");
    ASSERT_TRUE(viewer.joined);
    viewer.createDataChannels();
    ASSERT_TRUE(viewer.negotiate(1));

    QElapsedTimer clock;
    clock.start();
    auto source = factory.createVideoSource(true);
    auto pump = [&] {
        pushFrameAndPump(*source, clock, 640, 360, [&] {
            host.pollTrickle();
            viewer.pollTrickle();
        });
    };
    ASSERT_TRUE(pumpEventsUntil(
        [&] {
            pump();
            return viewer.channelsOpen();
        },
        15000));
    ASSERT_EQ(parseSdpSections(viewer.pc->localDescription()->sdp()).front().kind, "application");

    host.pc->addTransceiver(
        factory.createVideoTrack(source, "screen"), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
    ASSERT_TRUE(host.announceVideoTrack("screen", "H264", 640, 360));
    ASSERT_TRUE(host.negotiate(1)) << host.sentOffer;
    std::optional<R> wanted;
    for (int i = 0; i < 150 && !wanted; ++i) {
        pump();
        wanted = viewer.signal.nextOfKind(R::kMediaSectionsRequirement, 0);
    }
    ASSERT_TRUE(wanted) << "the viewer was never asked for a receiving section";
    viewer.pc->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
    // The server reports on each stream every few seconds (at most 7.5 s apart): held this long,
    // the answer comes after at least one of the new stream's reports.
    ASSERT_TRUE(viewer.negotiate(2, 8000));

    CountingRenderer renderer;
    std::shared_ptr<VideoTrack> track;
    for (int i = 0; i < 300 && renderer.frames < 5; ++i) {
        pump();
        if (!track && !viewer.receivers.empty()) {
            track = std::dynamic_pointer_cast<VideoTrack>(viewer.receivers.front()->track());
            if (track)
                track->addRenderer(&renderer);
        }
    }
    EXPECT_GE(renderer.frames, 5) << "the new track was never decoded";
    if (track)
        track->removeRenderer(&renderer);
}

// A host that swaps its screen's codec again and again, as viewers with other capabilities come
// and go: each swap takes the old track down and publishes a new one in the other codec on the
// same connection. Every new track reaches the server and is forwarded, to a viewer that stays
// and to one that joins after the swap. The long form (KOVRA_STRESS_LONG=1) swaps 30 times.
class ZadivurServerCodecSwapChurn : public ::testing::TestWithParam<bool> { };

TEST_P(ZadivurServerCodecSwapChurn, EveryNewTrackReachesAStayingAndAFreshViewer)
{
    const int swaps = qEnvironmentVariableIntValue("KOVRA_STRESS_LONG") == 1 ? 30 : 6;
    initialize();
    kovra::test::InProcessServer server;
    ASSERT_TRUE(server.start());
    PeerConnectionFactory factory;

    Client::Options hostPath;
    hostPath.legacy = GetParam();
    Client host(factory, server.port(), "host", hostPath);
    ASSERT_TRUE(host.joined);
    Client::Options legacyPath;
    legacyPath.legacy = true;
    Client stayer(factory, server.port(), "stayer", legacyPath);
    ASSERT_TRUE(stayer.joined);
    std::unique_ptr<Client> fresh;

    QElapsedTimer clock;
    clock.start();
    std::shared_ptr<VideoSource> source;
    auto pump = [&] {
        pushFrameAndPump(*source, clock, 640, 360, [&] {
            host.pollTrickle();
            stayer.pollTrickle();
            if (fresh)
                fresh->pollTrickle();
        });
    };
    // Frames decoded by `viewer`'s receiver number `index`, counted from when it is first asked for.
    std::vector<std::pair<std::shared_ptr<RtpReceiver>, std::unique_ptr<CountingRenderer>>> counted;
    auto decoded = [&](Client& viewer, size_t index, int frames) {
        if (viewer.receivers.size() <= index)
            return false;
        const auto& receiver = viewer.receivers[index];
        auto it = std::find_if(counted.begin(), counted.end(), [&](auto& c) { return c.first == receiver; });
        if (it == counted.end()) {
            counted.emplace_back(receiver, std::make_unique<CountingRenderer>());
            std::dynamic_pointer_cast<VideoTrack>(receiver->track())
                ->addRenderer(counted.back().second.get());
            it = counted.end() - 1;
        }
        return it->second->frames >= frames;
    };
    auto release = [&](Client& viewer) {
        for (auto it = counted.begin(); it != counted.end();) {
            if (std::find(viewer.receivers.begin(), viewer.receivers.end(), it->first)
                == viewer.receivers.end()) {
                ++it;
                continue;
            }
            std::dynamic_pointer_cast<VideoTrack>(it->first->track())->removeRenderer(it->second.get());
            it = counted.erase(it);
        }
    };

    std::shared_ptr<RtpTransceiver> sending;
    uint32_t offers = 0;
    for (int swap = 0; swap <= swaps; ++swap) {
        const std::string codec = swap % 2 == 0 ? "H264" : "H265";
        SCOPED_TRACE("track " + std::to_string(swap) + " in " + codec);
        if (sending) { // the swap: the old track goes first
            ASSERT_TRUE(host.pc->removeTrack(sending->sender()));
            ASSERT_TRUE(host.negotiate(++offers)) << host.sentOffer;
        }
        source = factory.createVideoSource(true);
        const std::string cid = "screen-" + std::to_string(swap);
        sending = host.pc->addTransceiver(
            factory.createVideoTrack(source, cid), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
        auto codecs = factory.rtpSenderCapabilities(MediaKind::video).codecs;
        std::stable_partition(codecs.begin(), codecs.end(), [&](const auto& c) { return c.name == codec; });
        sending->setCodecPreferences(codecs);
        // Frames flow into the new track before it is announced, as a swap's fresh track does.
        pump();
        ASSERT_TRUE(host.announceVideoTrack(cid, codec, 640, 360));
        ASSERT_TRUE(host.negotiate(++offers)) << host.sentOffer;

        fresh.reset();
        fresh = std::make_unique<Client>(factory, server.port(), "fresh-" + std::to_string(swap), legacyPath);
        ASSERT_TRUE(fresh->joined);
        bool both = false;
        for (int i = 0; i < 450 && !both; ++i) {
            pump();
            both = decoded(stayer, size_t(swap), 5) && decoded(*fresh, 0, 5);
        }
        EXPECT_TRUE(decoded(stayer, size_t(swap), 5))
            << "the viewer that stays decoded nothing of the new track (" << stayer.receivers.size()
            << " receivers); refusal: " << stayer.serverOfferRefusal << "\nlast server offer:\n"
            << stayer.serverOffer;
        EXPECT_TRUE(decoded(*fresh, 0, 5)) << "the viewer that joined after the swap decoded nothing ("
                                           << fresh->receivers.size() << " receivers)";
        // Every stream the staying viewer decodes carries its packet counts, which its quality
        // and its dead-path watch read; with parity on, the media stack leaves a republished
        // track's entry out of its report.
        auto report = std::make_shared<std::optional<StatisticsReport>>();
        (stayer.subscriberPc ? *stayer.subscriberPc : *stayer.pc).statistics([report](StatisticsReport r) {
            *report = std::move(r);
        });
        // A report comes from the media stack's threads; on busy cores it can take seconds.
        pumpEventsUntil([&] { return report->has_value(); }, 10000);
        ASSERT_TRUE(report->has_value());
        int streams = 0;
        for (const auto* st : (*report)->ofType("inbound-rtp")) {
            if (st->number("framesDecoded").value_or(0) <= 0)
                continue;
            ++streams;
            EXPECT_GT(st->number("packetsReceived").value_or(0), 0) << st->id;
            EXPECT_GT(st->number("bytesReceived").value_or(0), 0) << st->id;
            EXPECT_TRUE(st->number("packetsLost").has_value()) << st->id;
        }
        EXPECT_GT(streams, 0);
        if (HasFailure()) {
            std::fprintf(stderr, "host's last offer:\n%s\n", host.sentOffer.c_str());
            break;
        }
        release(*fresh);
    }
    fresh.reset();
    release(stayer);
}

// The swap as the host makes it: the old track's end and the new track's publication in one
// burst (the new track announced and offered before any viewer has heard of the old one's end),
// from H.264 to H.265 in full chroma and back, 50 times, with a viewer that stays on the same
// road as the host. Every new track reaches that viewer and is decoded.
TEST_P(ZadivurServerCodecSwapChurn, FiftyQuickSwapsEachReachTheViewerThatStays)
{
    constexpr int swaps = 50;
    initialize();
    kovra::test::InProcessServer server;
    ASSERT_TRUE(server.start());
    PeerConnectionFactory factory;

    Client::Options road;
    road.legacy = GetParam();
    Client host(factory, server.port(), "host", road);
    ASSERT_TRUE(host.joined);
    Client stayer(factory, server.port(), "stayer", road);
    ASSERT_TRUE(stayer.joined);

    QElapsedTimer clock;
    clock.start();
    std::shared_ptr<VideoSource> source;
    VideoPixelFormat format = VideoPixelFormat::i420;
    uint32_t stayerOffers = 0;
    std::string stayerTrouble;
    // One frame in the track's format, and the viewer's side of the road: on one connection the
    // viewer answers each request for sections with a receiving one and offers.
    auto pump = [&] {
        source->pushFrame(VideoFrame(
            PlanarBuffer::create(640, 360, format), VideoRotation::rotation0, clock.nsecsElapsed()));
        const qint64 due = clock.elapsed() + 33;
        pumpEventsUntil(
            [&] {
                host.pollTrickle();
                stayer.pollTrickle();
                return clock.elapsed() >= due;
            },
            100);
        if (GetParam())
            return;
        while (auto wanted = stayer.signal.nextOfKind(R::kMediaSectionsRequirement, 0)) {
            for (uint32_t i = 0; i < wanted->media_sections_requirement().num_videos(); ++i)
                stayer.pc->addTransceiver(MediaKind::video, { RtpTransceiverDirection::recvOnly, {}, {} });
            // The viewer applies the answer a moment late, as a loaded one does: the new
            // stream's first packets come before the answer that announces them.
            if (!stayer.negotiate(++stayerOffers, 200))
                stayerTrouble = "the viewer's offer was not answered:\n" + stayer.sentOffer;
        }
    };
    std::vector<std::pair<std::shared_ptr<RtpReceiver>, std::unique_ptr<CountingRenderer>>> counted;
    // The viewer's receivers added after the first `from` decoded `frames` frames.
    auto decodedSince = [&](size_t from, int frames) {
        for (size_t i = from; i < stayer.receivers.size(); ++i) {
            const auto& receiver = stayer.receivers[i];
            auto it
                = std::find_if(counted.begin(), counted.end(), [&](auto& c) { return c.first == receiver; });
            if (it == counted.end()) {
                auto track = std::dynamic_pointer_cast<VideoTrack>(receiver->track());
                if (!track)
                    continue;
                counted.emplace_back(receiver, std::make_unique<CountingRenderer>());
                track->addRenderer(counted.back().second.get());
                it = counted.end() - 1;
            }
            if (it->second->frames >= frames)
                return true;
        }
        return false;
    };

    std::shared_ptr<RtpTransceiver> sending;
    uint32_t offers = 0;
    for (int swap = 0; swap <= swaps; ++swap) {
        const std::string codec = swap % 2 == 0 ? "H264" : "H265";
        SCOPED_TRACE("track " + std::to_string(swap) + " in " + codec);
        const size_t receiversBefore = stayer.receivers.size();
        // The burst: the old track off, the new one on, announced and offered at once.
        if (sending) {
            ASSERT_TRUE(host.pc->removeTrack(sending->sender()));
        }
        format = codec == "H265" ? VideoPixelFormat::i444 : VideoPixelFormat::i420;
        source = factory.createVideoSource(true);
        const std::string cid = "screen-" + std::to_string(swap);
        sending = host.pc->addTransceiver(
            factory.createVideoTrack(source, cid), { RtpTransceiverDirection::sendOnly, { "s" }, {} });
        auto codecs = factory.rtpSenderCapabilities(MediaKind::video).codecs;
        std::stable_partition(codecs.begin(), codecs.end(), [&](const auto& c) { return c.name == codec; });
        sending->setCodecPreferences(codecs);
        ASSERT_TRUE(host.announceVideoTrack(cid, codec, 640, 360));
        ASSERT_TRUE(host.negotiate(++offers)) << host.sentOffer;

        bool seen = false;
        for (int i = 0; i < 300 && !seen && stayerTrouble.empty(); ++i) {
            pump();
            seen = decodedSince(receiversBefore, 5);
        }
        EXPECT_EQ(stayerTrouble, "");
        EXPECT_TRUE(seen) << "the viewer that stays decoded nothing of the new track ("
                          << stayer.receivers.size() << " receivers, " << receiversBefore
                          << " before the swap); refusal: " << stayer.serverOfferRefusal
                          << "\nlast server offer:\n"
                          << stayer.serverOffer << "\nhost's last offer:\n"
                          << host.sentOffer;
        if (HasFailure())
            break;
    }
    for (auto& [receiver, renderer] : counted)
        if (auto track = std::dynamic_pointer_cast<VideoTrack>(receiver->track()))
            track->removeRenderer(renderer.get());
}

INSTANTIATE_TEST_SUITE_P(
    HostRoads, ZadivurServerCodecSwapChurn, ::testing::Values(false, true), [](const auto& info) {
        return info.param ? std::string("TwoConnections") : std::string("OneConnection");
    });
