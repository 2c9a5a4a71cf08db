// The peer-connection transport over real loopback peer connections: a Transport
// offers, a plain peer connection of the WebRTC layer answers.
#include "parlane/core/transport.h"
#include "parlane/support/parlane_error.h"
#include "support/async_wait.h"
#include "webrtc/peer_pair.h"

#include <QCoroTask>
#include <QTest>
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

using namespace parlane;
using namespace kovra::webrtc;
using kovra::webrtc::test::PeerPair;
using kovra::webrtc::test::waitUntil;

namespace {

class Events : public TransportDelegate {
public:
    void transportDidUpdateState(Transport&, PeerConnectionState state) override
    {
        std::lock_guard lock(mutex);
        states.push_back(state);
    }
    void transportDidGenerateIceCandidate(Transport&, const parlane::IceCandidate& candidate) override
    {
        std::lock_guard lock(mutex);
        candidates.push_back(candidate);
    }
    std::vector<PeerConnectionState> statesSeen()
    {
        std::lock_guard lock(mutex);
        return states;
    }
    std::vector<parlane::IceCandidate> candidatesSeen()
    {
        std::lock_guard lock(mutex);
        return candidates;
    }

private:
    std::mutex mutex;
    std::vector<PeerConnectionState> states;
    std::vector<parlane::IceCandidate> candidates;
};

struct Offer {
    SessionDescription description;
    std::uint32_t id;
};

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value)
        : m_name(name)
    {
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() { ::unsetenv(m_name); }

private:
    const char* m_name;
};

struct Fixture {
    explicit Fixture(bool singlePCMode = true)
    {
        transport = Transport::create(factory, PeerPair::loopbackConfig(), zadivur::SignalTarget::PUBLISHER,
            true, singlePCMode, events);
        remote = factory.createPeerConnection(PeerPair::loopbackConfig(), {}, &remoteEvents);
        transport->setOnOffer([this](SessionDescription description, std::uint32_t id) -> QCoro::Task<void> {
            offers.push_back({ description, id });
            co_return;
        });
    }

    // The remote side takes `offer` and returns its answer.
    SessionDescription answer(const SessionDescription& offer)
    {
        std::optional<SessionDescription> result;
        bool failed = false;
        remote->setRemoteDescription(offer, [&](std::optional<WebRtcError> e) {
            if (e) {
                ADD_FAILURE() << e->what();
                failed = true;
                return;
            }
            remote->createAnswer({}, [&](std::optional<SessionDescription> a, std::optional<WebRtcError> e) {
                if (e || !a) {
                    failed = true;
                    return;
                }
                remote->setLocalDescription(*a, [&, a](std::optional<WebRtcError> e) {
                    failed = bool(e);
                    result = a;
                });
            });
        });
        waitUntil([&] { return result || failed; });
        if (!result)
            throw std::runtime_error("no answer");
        return *result;
    }

    std::size_t offerCount() const { return offers.size(); }

    PeerConnectionFactory factory;
    std::shared_ptr<Events> events = std::make_shared<Events>();
    kovra::webrtc::test::RecordingDelegate remoteEvents;
    std::shared_ptr<Transport> transport;
    std::unique_ptr<PeerConnection> remote;
    std::vector<Offer> offers;
};

std::string errorMessage(QCoro::Task<void> task)
{
    try {
        parlane::test::await(std::move(task));
    } catch (const ParlaneError& error) {
        return error.message().value_or("");
    }
    return "<no error>";
}

TEST(TransportTest, OneOfferOutstandingAndAnswersMustMatchTheLatestOffer)
{
    Fixture f;
    f.transport->peerConnection()->createDataChannel("_reliable", {});
    parlane::test::await(f.transport->createAndSendOffer());
    ASSERT_EQ(f.offerCount(), 1u);
    EXPECT_EQ(f.offers[0].id, 1u);
    EXPECT_EQ(f.transport->signalingState(), SignalingState::haveLocalOffer);

    // A second request while the first waits for its answer only marks renegotiation.
    parlane::test::await(f.transport->createAndSendOffer());
    EXPECT_EQ(f.offerCount(), 1u);

    const auto answer = f.answer(f.offers[0].description);
    EXPECT_EQ(
        errorMessage(f.transport->setRemoteDescription(answer, 7)), "OfferId mismatch, expected 1 but got 7");
    EXPECT_EQ(f.transport->signalingState(), SignalingState::haveLocalOffer);

    // The matching answer is applied and the remembered request makes exactly one more offer.
    parlane::test::await(f.transport->setRemoteDescription(answer, 1));
    ASSERT_EQ(f.offerCount(), 2u);
    EXPECT_EQ(f.offers[1].id, 2u);
    EXPECT_EQ(f.transport->latestOfferId(), 2u);

    // An answer without an id (a legacy server) skips the check.
    parlane::test::await(f.transport->setRemoteDescription(f.answer(f.offers[1].description), 0));
    EXPECT_EQ(f.transport->signalingState(), SignalingState::stable);
    EXPECT_EQ(f.offerCount(), 2u);
}

// Two offers asked at once (a debounced run and a forced one, the second asked while the first is
// still being made) send one offer, and one more once its answer is applied.
TEST(TransportTest, AnOfferAskedWhileOneIsBeingMadeFollowsItsAnswer)
{
    Fixture f;
    f.transport->peerConnection()->createDataChannel("_reliable", {});
    auto first = f.transport->createAndSendOffer();
    auto second = f.transport->createAndSendOffer();
    parlane::test::await(std::move(first));
    parlane::test::await(std::move(second));
    ASSERT_EQ(f.offerCount(), 1u) << "a second offer went out before the first was answered";
    parlane::test::await(f.transport->setRemoteDescription(f.answer(f.offers[0].description), 1));
    ASSERT_EQ(f.offerCount(), 2u);
    EXPECT_EQ(f.offers[1].id, 2u);
}

TEST(TransportTest, DebouncedNegotiationCoalescesAndForceDropsThePendingRun)
{
    Fixture f;
    f.transport->peerConnection()->createDataChannel("_reliable", {});
    parlane::test::await(f.transport->negotiate(false));
    QTest::qWait(5);
    parlane::test::await(f.transport->negotiate(false));
    // The offer is made on webrtcbin's threads after the 20 ms debounce; on a loaded two-core
    // machine that has taken past 5 s, so the wait has the suite's bound for one step of the media
    // stack (waitUntil's).
    ASSERT_TRUE(waitUntil([&] { return f.offerCount() >= 1; }));
    QTest::qWait(100); // longer than the debounce: a second run would have offered by now
    EXPECT_EQ(f.offerCount(), 1u);

    parlane::test::await(f.transport->setRemoteDescription(f.answer(f.offers[0].description), 1));
    parlane::test::await(f.transport->negotiate(false));
    parlane::test::await(f.transport->negotiate(true));
    EXPECT_EQ(f.offerCount(), 2u);
    QTest::qWait(100);
    EXPECT_EQ(f.offerCount(), 2u);
}

TEST(TransportTest, OfferRewritesFollowModeAndStartBitrateHint)
{
    struct Case {
        bool singlePCMode;
        const char* kbps;
        std::string audioDirection;
        std::string reportLine;
    };
    const Case cases[] = {
        { true, nullptr, "a=recvonly", "" },
        { false, nullptr, "a=inactive", "" },
        { true, "2500", "a=recvonly", "KOVRA-START-BITRATE: APPLIED kbps=2500\n" },
        { true, "0", "a=recvonly", "" },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.singlePCMode ? "single" : "dual") + " kbps=" + (c.kbps ? c.kbps : "-"));
        ScopedEnv env("PL_START_BITRATE_KBPS", c.kbps);
        Fixture f(c.singlePCMode);
        RtpTransceiverInit inactive;
        inactive.direction = RtpTransceiverDirection::inactive;
        f.transport->peerConnection()->addTransceiver(MediaKind::audio, inactive);
        f.transport->peerConnection()->addTransceiver(MediaKind::video, {});
        f.transport->peerConnection()->createDataChannel("_reliable", {});

        ::testing::internal::CaptureStderr();
        parlane::test::await(f.transport->createAndSendOffer());
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_EQ(f.offerCount(), 1u);
        const std::string sdp = f.offers[0].description.sdp();
        const auto audio = sdp.find("m=audio");
        const auto video = sdp.find("m=video");
        ASSERT_NE(audio, std::string::npos);
        ASSERT_NE(video, std::string::npos);
        EXPECT_NE(sdp.substr(audio, video - audio).find(c.audioDirection), std::string::npos) << sdp;
        // The handed-on offer is the one applied locally.
        EXPECT_EQ(f.transport->localDescription()->sdp(), sdp);
        if (c.reportLine.empty()) {
            EXPECT_EQ(err.find("KOVRA-START-BITRATE"), std::string::npos) << err;
            EXPECT_EQ(sdp.find("x-google-start-bitrate"), std::string::npos);
        } else {
            EXPECT_NE(err.find(c.reportLine), std::string::npos) << err;
            EXPECT_NE(sdp.find(";x-google-start-bitrate=2500;x-google-min-bitrate=625"), std::string::npos)
                << sdp;
        }
    }
}

TEST(TransportTest, RemoteCandidatesWaitForTheAnswerAndIceRestartsConnect)
{
    Fixture f;
    f.transport->peerConnection()->createDataChannel("_reliable", {});
    parlane::test::await(f.transport->createAndSendOffer());
    ASSERT_EQ(f.offerCount(), 1u);
    // The remote side's candidates arrive before its answer: they are held.
    f.remoteEvents.peer = nullptr;
    const auto answer = f.answer(f.offers[0].description);
    ASSERT_TRUE(waitUntil([&] { return !f.remoteEvents.early.empty(); }));
    for (const auto& c : f.remoteEvents.early)
        parlane::test::await(f.transport->add(toParlaneType(c)));
    EXPECT_EQ(f.transport->heldCandidateCount(), f.remoteEvents.early.size());
    f.remoteEvents.early.clear();

    parlane::test::await(f.transport->setRemoteDescription(answer, 1));
    EXPECT_EQ(f.transport->heldCandidateCount(), 0u);
    // Our candidates go to the remote side as they come.
    ASSERT_TRUE(waitUntil([&] { return !f.events->candidatesSeen().empty(); }));
    for (const auto& c : f.events->candidatesSeen())
        f.remote->addIceCandidate(c.toRTCType(), [](std::optional<WebRtcError>) {});
    ASSERT_TRUE(waitUntil([&] { return f.transport->isConnected(); }));
    ASSERT_TRUE(waitUntil([&] {
        const auto states = f.events->statesSeen();
        return std::find(states.begin(), states.end(), PeerConnectionState::connected) != states.end();
    }));

    // During an ICE restart remote candidates wait for the restart's answer.
    parlane::test::await(f.transport->createAndSendOffer(true));
    ASSERT_EQ(f.offerCount(), 2u);
    EXPECT_TRUE(f.transport->isRestartingIce());
    const auto restartAnswer = f.answer(f.offers[1].description);
    parlane::test::await(f.transport->add(
        parlane::IceCandidate { "candidate:1 1 UDP 2122252543 127.0.0.1 40000 typ host", 0, "0" }));
    EXPECT_EQ(f.transport->heldCandidateCount(), 1u);
    parlane::test::await(f.transport->setRemoteDescription(restartAnswer, 2));
    EXPECT_EQ(f.transport->heldCandidateCount(), 0u);
    EXPECT_FALSE(f.transport->isRestartingIce());
}

TEST(TransportTest, OfferWithoutHandlerIsSkippedAndHandlerFailurePassesOn)
{
    Fixture f;
    f.transport->peerConnection()->createDataChannel("_reliable", {});
    f.transport->setOnOffer(nullptr);
    parlane::test::await(f.transport->createAndSendOffer());
    EXPECT_EQ(f.transport->latestOfferId(), 0u);
    EXPECT_EQ(f.transport->signalingState(), SignalingState::stable);

    f.transport->setOnOffer([](SessionDescription, std::uint32_t) -> QCoro::Task<void> {
        throw ParlaneError(ParlaneErrorType::network, "server gone");
        co_return;
    });
    EXPECT_EQ(errorMessage(f.transport->createAndSendOffer()), "server gone");
    // The offer stays applied locally.
    EXPECT_EQ(f.transport->latestOfferId(), 1u);
    EXPECT_EQ(f.transport->signalingState(), SignalingState::haveLocalOffer);
}

TEST(TransportTest, ReleaseStopsVideoTransceiversOnly)
{
    Fixture f;
    auto audio = f.transport->peerConnection()->addTransceiver(
        f.factory.createAudioTrack(f.factory.createAudioSource()), {});
    auto video = f.transport->peerConnection()->addTransceiver(
        f.factory.createVideoTrack(f.factory.createVideoSource(true)), {});
    f.transport->releaseTransceiver(audio->sender());
    f.transport->releaseTransceiver(video->sender());
    EXPECT_NE(audio->direction(), RtpTransceiverDirection::stopped);
    EXPECT_EQ(video->direction(), RtpTransceiverDirection::stopped);
}

TEST(TransportTest, ModesListTheirTransportsAndCompareByIdentity)
{
    Fixture one;
    Fixture two(false);
    const auto publisherOnly = TransportMode::publisherOnly(one.transport);
    const auto dual = TransportMode::subscriberPrimary(one.transport, two.transport);
    EXPECT_EQ(publisherOnly.allTransports(), std::vector<std::shared_ptr<Transport>> { one.transport });
    EXPECT_EQ(
        dual.allTransports(), (std::vector<std::shared_ptr<Transport>> { one.transport, two.transport }));
    EXPECT_EQ(dual, TransportMode::subscriberPrimary(one.transport, two.transport));
    EXPECT_FALSE(dual == TransportMode::publisherPrimary(one.transport, two.transport));
    EXPECT_FALSE(dual == TransportMode::subscriberPrimary(two.transport, one.transport));

    // Sync descriptions: the publisher's remote/local alone, else the subscriber's local/remote.
    one.transport->peerConnection()->createDataChannel("_reliable", {});
    parlane::test::await(one.transport->createAndSendOffer());
    const auto sync = publisherOnly.syncStateDescriptions();
    EXPECT_FALSE(sync.answer);
    ASSERT_TRUE(sync.offer);
    EXPECT_EQ(sync.offer->sdp(), one.offers[0].description.sdp());
    const auto dualSync = dual.syncStateDescriptions();
    EXPECT_FALSE(dualSync.answer);
    EXPECT_FALSE(dualSync.offer);

    parlane::test::await(one.transport->close());
    EXPECT_THROW(one.transport->setConfiguration(PeerPair::loopbackConfig()), ParlaneError);
}

} // namespace
