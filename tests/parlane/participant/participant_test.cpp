// Participant base, remote participant and remote publication, fed with server descriptions.
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/publications/local_track_publication.h"
#include "parlane/publications/remote_track_publication.h"
#include "parlane/publications/sender_encodings.h"
#include "participant_test_support.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <chrono>

using namespace parlane;
using parlane::test::EventLog;
using parlane::test::participantInfo;
using parlane::test::trackInfo;

namespace {

std::string errorMessage(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const ParlaneError& e) {
        return e.message().value_or("");
    } catch (const std::exception& e) {
        return e.what();
    }
}

template <typename F> std::string failureOf(F&& body)
{
    try {
        body();
    } catch (...) {
        return errorMessage(std::current_exception());
    }
    return "no failure";
}

// The tests below that need a room share one that never connects.
struct RoomFixture : ::testing::Test {
    std::shared_ptr<Room> room = Room::create();
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();

    void SetUp() override { room->add(std::static_pointer_cast<RoomDelegate>(log)); }

    std::vector<std::string> events(Participant& participant)
    {
        participant.delegates().flush();
        room->delegates().flush();
        return log->take();
    }
};

bool contains(const std::vector<std::string>& lines, const std::string& line)
{
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

} // namespace

TEST(ParticipantConversionTest, ServerKindsAndStatesMapOntoTheClientsOwn)
{
    const std::vector<std::pair<int, Participant::Kind>> kinds = {
        { zadivur::ParticipantInfo::STANDARD, Participant::Kind::standard },
        { zadivur::ParticipantInfo::INGRESS, Participant::Kind::ingress },
        { zadivur::ParticipantInfo::EGRESS, Participant::Kind::egress },
        { zadivur::ParticipantInfo::SIP, Participant::Kind::sip },
        { zadivur::ParticipantInfo::AGENT, Participant::Kind::agent },
        { zadivur::ParticipantInfo::CONNECTOR, Participant::Kind::unknown },
        { zadivur::ParticipantInfo::BRIDGE, Participant::Kind::unknown },
        { 42, Participant::Kind::unknown },
    };
    for (const auto& [raw, expected] : kinds)
        EXPECT_EQ(toParlaneType(static_cast<zadivur::ParticipantInfo::Kind>(raw)), expected) << raw;

    const std::vector<std::pair<int, ParticipantState>> states = {
        { zadivur::ParticipantInfo::JOINING, ParticipantState::joining },
        { zadivur::ParticipantInfo::JOINED, ParticipantState::joined },
        { zadivur::ParticipantInfo::ACTIVE, ParticipantState::active },
        { zadivur::ParticipantInfo::DISCONNECTED, ParticipantState::disconnected },
        { 17, ParticipantState::unknown },
    };
    for (const auto& [raw, expected] : states)
        EXPECT_EQ(toParlaneType(static_cast<zadivur::ParticipantInfo::State>(raw)), expected) << raw;
}

TEST(ParticipantTest, NewLocalParticipantHasDefaultsAndAnIdThatFollowsItsState)
{
    auto participant = LocalParticipant::create({});
    EXPECT_FALSE(participant->sid());
    EXPECT_FALSE(participant->identity());
    EXPECT_EQ(participant->state(), ParticipantState::unknown);
    EXPECT_EQ(participant->kind(), Participant::Kind::unknown);
    EXPECT_EQ(participant->permissions(), ParticipantPermissions {});
    EXPECT_TRUE(participant->trackPublications().empty());
    EXPECT_EQ(participant->clientProtocol(), 0);
    EXPECT_TRUE(participant->allParticipantsAllowed());
    EXPECT_TRUE(participant->trackPermissions().empty());

    const std::string before = participant->id();
    EXPECT_EQ(before, "LocalParticipant-" + std::to_string(participant->hash()));
    participant->mutateState([](Participant::State& state) { state.audioLevel = 0.5f; });
    EXPECT_NE(participant->id(), before);
}

TEST(ParticipantTest, DescriptionIsAppliedWithoutARoom)
{
    auto info = participantInfo("PA_1", "alice");
    info.set_name("Alice");
    info.set_metadata("m");
    info.set_kind(zadivur::ParticipantInfo::AGENT);
    info.set_client_protocol(1);
    (*info.mutable_attributes())["role"] = "host";
    info.mutable_permission()->set_can_publish(true);
    auto participant = RemoteParticipant::create(info, {}, ConnectionState::connected);

    EXPECT_EQ(participant->sid()->stringValue(), "PA_1");
    EXPECT_EQ(participant->identity()->stringValue(), "alice");
    EXPECT_EQ(participant->name(), "Alice");
    EXPECT_EQ(participant->metadata(), "m");
    EXPECT_EQ(participant->kind(), Participant::Kind::agent);
    EXPECT_EQ(participant->state(), ParticipantState::active);
    EXPECT_EQ(participant->clientProtocol(), 1);
    EXPECT_EQ(participant->attributes().at("role"), "host");
    EXPECT_TRUE(participant->permissions().canPublish);
    EXPECT_EQ(participant->id(), "RemoteParticipant-PA_1");
}

TEST(ParticipantTest, JoinTimePrefersMillisecondsAndKeepsTheEarlierValueWhenBothAreZero)
{
    using namespace std::chrono;
    auto info = participantInfo("PA_1", "alice");
    info.set_joined_at(100);
    auto participant = RemoteParticipant::create(info, {}, ConnectionState::connected);
    EXPECT_EQ(participant->joinedAt()->time_since_epoch(), seconds(100));

    info.set_joined_at_ms(250500);
    participant->set(info, ConnectionState::connected);
    EXPECT_EQ(duration_cast<milliseconds>(participant->joinedAt()->time_since_epoch()), milliseconds(250500));

    info.set_joined_at(0);
    info.set_joined_at_ms(0);
    participant->set(info, ConnectionState::connected);
    EXPECT_EQ(duration_cast<milliseconds>(participant->joinedAt()->time_since_epoch()), milliseconds(250500));
}

TEST(ParticipantTest, OnlyKnownVideoCodecsAreKeptForPublishing)
{
    auto participant = LocalParticipant::create({});
    std::vector<zadivur::Codec> codecs(4);
    codecs[0].set_mime("audio/opus");
    codecs[1].set_mime("VIDEO/H264");
    codecs[2].set_mime("video/nonesuch");
    codecs[3].set_mime("video");
    participant->set(codecs);
    const auto kept = participant->enabledPublishVideoCodecs();
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0], VideoCodec::h264());
    EXPECT_TRUE(participant->isFastPublishMode());
}

TEST(ParticipantTest, RoomlessOperationsFailWithNoRoom)
{
    auto participant = LocalParticipant::create({});
    EXPECT_EQ(failureOf([&] { participant->requireRoom(); }), "The participant has no room");
    EXPECT_EQ(failureOf([&] { participant->requireIdentity(); }), "The participant has no identity");
    EXPECT_EQ(failureOf([&] { kovra::test::await(participant->publish(QByteArray("x"))); }),
        "The participant has no room");
    EXPECT_EQ(failureOf([&] { kovra::test::await(participant->publishDtmf(1, "1")); }),
        "The participant has no room");
    EXPECT_EQ(
        failureOf([&] { kovra::test::await(participant->setMetadata("m")); }), "The participant has no room");
    EXPECT_EQ(failureOf([&] { kovra::test::await(participant->sendTrackSubscriptionPermissions()); }),
        "The participant has no room");
    // Without a room the permissions are not applied at all.
    ParticipantPermissions permissions;
    permissions.canPublish = true;
    EXPECT_FALSE(participant->set(permissions));
    EXPECT_FALSE(participant->permissions().canPublish);
}

TEST(ParticipantTest, EqualityNeedsTheSameClassAndEqualStates)
{
    auto local = LocalParticipant::create({});
    auto otherLocal = LocalParticipant::create({});
    EXPECT_TRUE(local->isEqual(otherLocal.get()));
    EXPECT_EQ(local->hash(), otherLocal->hash());
    EXPECT_FALSE(local->isEqual(nullptr));

    auto info = participantInfo("", "");
    info.set_state(static_cast<zadivur::ParticipantInfo::State>(99));
    auto remote = RemoteParticipant::create(info, {}, ConnectionState::connected);
    remote->mutateState([](Participant::State& state) {
        state.sid.reset();
        state.identity.reset();
        state.name.reset();
        state.metadata.reset();
        state.kind = Participant::Kind::unknown;
        state.agentAttributes.reset();
    });
    EXPECT_EQ(remote->stateCopy(), local->stateCopy());
    EXPECT_FALSE(local->isEqual(remote.get()));
}

TEST(TrackPublicationTest, DescriptionGivesKindSourceEncryptionAndSize)
{
    auto participant = LocalParticipant::create({});
    struct Case {
        int type;
        int source;
        int encryption;
        Track::Kind kind;
        Track::Source expectedSource;
        EncryptionType expectedEncryption;
        bool hasDimensions;
    };
    const std::vector<Case> cases = {
        { zadivur::VIDEO, zadivur::SCREEN_SHARE, zadivur::Encryption::NONE, Track::Kind::video,
            Track::Source::screenShareVideo, EncryptionType::none, true },
        { zadivur::AUDIO, zadivur::MICROPHONE, zadivur::Encryption::GCM, Track::Kind::audio,
            Track::Source::microphone, EncryptionType::gcm, false },
        { zadivur::DATA, zadivur::CAMERA, zadivur::Encryption::CUSTOM, Track::Kind::none,
            Track::Source::camera, EncryptionType::custom, false },
        { 9, 77, 55, Track::Kind::none, Track::Source::unknown, EncryptionType::custom, false },
    };
    for (const auto& c : cases) {
        zadivur::TrackInfo info = trackInfo("TR_1", static_cast<zadivur::TrackType>(c.type),
            static_cast<zadivur::TrackSource>(c.source), "n");
        info.set_width(640);
        info.set_height(480);
        info.set_encryption(static_cast<zadivur::Encryption::Type>(c.encryption));
        auto publication = RemoteTrackPublication::create(info, participant);
        EXPECT_EQ(publication->kind(), c.kind) << c.type;
        EXPECT_EQ(publication->source(), c.expectedSource) << c.source;
        EXPECT_EQ(publication->encryptionType(), c.expectedEncryption) << c.encryption;
        EXPECT_EQ(publication->dimensions().has_value(), c.hasDimensions) << c.type;
    }
}

TEST(TrackPublicationTest, UpdateChangesDescriptionFieldsButNeverKindSourceOrEncryption)
{
    auto participant = LocalParticipant::create({});
    auto info = trackInfo("TR_1", zadivur::VIDEO, zadivur::CAMERA, "cam");
    info.set_encryption(zadivur::Encryption::GCM);
    auto publication = RemoteTrackPublication::create(info, participant);
    EXPECT_EQ(publication->dimensions(), Dimensions(1280, 720));

    auto update = trackInfo("TR_1", zadivur::AUDIO, zadivur::MICROPHONE, "renamed");
    update.set_mime_type("audio/opus");
    publication->updateFromInfo(update);
    EXPECT_EQ(publication->name(), "renamed");
    EXPECT_EQ(publication->mimeType(), "audio/opus");
    EXPECT_FALSE(publication->dimensions());
    EXPECT_EQ(publication->kind(), Track::Kind::video);
    EXPECT_EQ(publication->source(), Track::Source::camera);
    EXPECT_EQ(publication->encryptionType(), EncryptionType::gcm);
    EXPECT_EQ(publication->latestInfo()->name(), "renamed");
}

TEST(TrackPublicationTest, SizesAboveTheSignedRangeAreClamped)
{
    auto participant = LocalParticipant::create({});
    auto info = trackInfo("TR_1", zadivur::VIDEO, zadivur::CAMERA);
    info.set_width(4000000000u);
    auto publication = RemoteTrackPublication::create(info, participant);
    EXPECT_EQ(publication->dimensions()->width, std::numeric_limits<std::int32_t>::max());
}

TEST(TrackPublicationTest, EqualStatesCompareEqualAcrossObjectsAndClassesMatter)
{
    auto participant = LocalParticipant::create({});
    const auto info = trackInfo("TR_1", zadivur::AUDIO, zadivur::MICROPHONE, "mic");
    auto a = RemoteTrackPublication::create(info, participant);
    auto b = RemoteTrackPublication::create(info, participant);
    auto local = LocalTrackPublication::create(info, participant);
    EXPECT_TRUE(a->isEqual(b.get()));
    EXPECT_EQ(a->hash(), b->hash());
    EXPECT_FALSE(a->isEqual(local.get()));
    b->setSubscriptionAllowed(false);
    EXPECT_FALSE(a->isEqual(b.get()));
}

TEST(TrackPublicationTest, ReleasedParticipantIsReportedAsMissing)
{
    std::shared_ptr<RemoteTrackPublication> publication;
    {
        auto participant = LocalParticipant::create({});
        publication = RemoteTrackPublication::create(
            trackInfo("TR_1", zadivur::AUDIO, zadivur::MICROPHONE), participant);
    }
    EXPECT_EQ(failureOf([&] { publication->requireParticipant(); }), "The publication has no participant");
    EXPECT_EQ(failureOf([&] { kovra::test::await(publication->send(TrackSettings(true))); }),
        "The publication has no participant");
}

TEST(LocalTrackPublicationTest, StreamStateIsAlwaysActiveAndMuteNeedsALocalTrack)
{
    auto participant = LocalParticipant::create({});
    auto publication
        = LocalTrackPublication::create(trackInfo("TR_1", zadivur::VIDEO, zadivur::CAMERA), participant);
    EXPECT_EQ(publication->stateCopy().streamState, StreamState::paused);
    EXPECT_EQ(publication->streamState(), StreamState::active);
    EXPECT_EQ(
        failureOf([&] { kovra::test::await(publication->mute()); }), "The publication holds no local track");
    // Nothing to suspend on an unmuted publication without a track: the mute fails and the mark stays off.
    EXPECT_EQ(failureOf([&] { kovra::test::await(publication->suspend()); }),
        "The publication holds no local track");
    EXPECT_FALSE(publication->suspended());
    // resume() without a suspend does nothing.
    kovra::test::await(publication->resume());
}

TEST(LookupTest, SourceLookupsFallBackToNamesOnlyForUnknownSources)
{
    struct Pub {
        std::string sid;
        int type;
        int source;
        std::string name;
        bool muted;
    };
    struct Case {
        std::vector<Pub> publications;
        Track::Source query;
        std::string expected; // "" for none
    };
    const std::vector<Case> cases = {
        { { { "U1", zadivur::VIDEO, zadivur::UNKNOWN, "x", false } }, Track::Source::unknown, "" },
        { { { "U1", zadivur::VIDEO, zadivur::UNKNOWN, "screen_share", false } }, Track::Source::camera, "" },
        { { { "U1", zadivur::VIDEO, zadivur::UNKNOWN, "screen_share", false } },
            Track::Source::screenShareVideo, "U1" },
        { { { "U1", zadivur::AUDIO, zadivur::UNKNOWN, "mic", false } }, Track::Source::microphone, "U1" },
        { { { "U1", zadivur::AUDIO, zadivur::UNKNOWN, "mic", false } }, Track::Source::screenShareAudio, "" },
        { { { "C1", zadivur::VIDEO, zadivur::CAMERA, "screen_share", false } }, Track::Source::camera, "C1" },
        { { { "U1", zadivur::VIDEO, zadivur::UNKNOWN, "cam", false },
              { "C1", zadivur::VIDEO, zadivur::CAMERA, "c", false } },
            Track::Source::camera, "C1" },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto participant = LocalParticipant::create({});
        for (const auto& p : cases[i].publications) {
            participant->add(RemoteTrackPublication::create(
                trackInfo(p.sid, static_cast<zadivur::TrackType>(p.type),
                    static_cast<zadivur::TrackSource>(p.source), p.name, p.muted),
                participant));
        }
        auto found = participant->getTrackPublication(cases[i].query);
        EXPECT_EQ(found ? found->sid().stringValue() : "", cases[i].expected) << "case " << i;
    }
}

TEST(LookupTest, EnabledChecksFirstGettersAndEncryption)
{
    auto participant = LocalParticipant::create({});
    EXPECT_FALSE(participant->isCameraEnabled());
    EXPECT_EQ(participant->firstTrackEncryptionType(), EncryptionType::none);

    auto mic = trackInfo("A1", zadivur::AUDIO, zadivur::MICROPHONE, "Mic");
    mic.set_encryption(zadivur::Encryption::GCM);
    participant->add(RemoteTrackPublication::create(mic, participant));
    EXPECT_EQ(participant->firstTrackEncryptionType(), EncryptionType::gcm);
    EXPECT_TRUE(participant->isMicrophoneEnabled());
    EXPECT_EQ(participant->getTrackPublication(std::string("Mic"))->sid().stringValue(), "A1");
    EXPECT_FALSE(participant->getTrackPublication(std::string("mic")));

    participant->add(RemoteTrackPublication::create(
        trackInfo("V1", zadivur::VIDEO, zadivur::CAMERA, "cam", true), participant));
    EXPECT_FALSE(participant->isCameraEnabled()); // muted by the server, no track
    participant->add(RemoteTrackPublication::create(
        trackInfo("V2", zadivur::VIDEO, zadivur::UNKNOWN, "other"), participant));
    EXPECT_EQ(participant->firstCameraPublication()->sid().stringValue(), "V1");
    EXPECT_FALSE(participant->firstCameraVideoTrack()); // not subscribed
    EXPECT_FALSE(participant->firstScreenSharePublication());
}

TEST(LookupTest, AddingTwiceUnderOneSidKeepsTheLatestPublication)
{
    auto participant = LocalParticipant::create({});
    auto first = RemoteTrackPublication::create(
        trackInfo("A1", zadivur::AUDIO, zadivur::MICROPHONE, "one"), participant);
    auto second = RemoteTrackPublication::create(
        trackInfo("A1", zadivur::AUDIO, zadivur::MICROPHONE, "two"), participant);
    participant->add(first);
    participant->add(second);
    ASSERT_EQ(participant->trackPublications().size(), 1u);
    EXPECT_EQ(participant->trackPublications().begin()->second, second);
}

TEST(SenderEncodingsTest, ComputedEncodingsAreMatchedByRidOnly)
{
    using Encoding = kovra::webrtc::RtpEncodingParameters;
    auto make = [](std::optional<std::string> rid, bool active, std::optional<double> scale,
                    std::optional<int> bitrate) {
        Encoding e;
        e.rid = rid;
        e.isActive = active;
        e.scaleResolutionDownBy = scale;
        e.maxBitrateBps = bitrate;
        e.maxFramerate = 30;
        return e;
    };
    struct Case {
        std::vector<Encoding> current;
        std::vector<Encoding> computed;
        std::vector<Encoding> expected;
    };
    Encoding inactiveF = make("f", false, std::nullopt, std::nullopt);
    inactiveF.maxFramerate.reset();
    Encoding inactiveNone = make(std::nullopt, false, std::nullopt, std::nullopt);
    inactiveNone.maxFramerate.reset();
    const std::vector<Case> cases = {
        // "f" has no counterpart: inactive without caps; "q" and "h" take the computed values.
        { { make("q", true, 4, 1), make("h", true, 2, 1), make("f", true, 1, 1) },
            { make("q", true, 3, 100), make("h", false, 1.5, 200) },
            { make("q", true, 3, 100), make("h", false, 1.5, 200), inactiveF } },
        // Two absent rids match.
        { { make(std::nullopt, false, 1, 1) }, { make(std::nullopt, true, 1, 900) },
            { make(std::nullopt, true, 1, 900) } },
        // An absent rid never matches a present one; an empty computed list deactivates everything.
        { { make(std::nullopt, true, 1, 1) }, { make("q", true, 1, 900) }, { inactiveNone } },
        { { make(std::nullopt, true, 1, 1) }, {}, { inactiveNone } },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto current = cases[i].current;
        applyComputedEncodings(current, cases[i].computed);
        EXPECT_EQ(current, cases[i].expected) << "case " << i;
    }
}

TEST(AdaptiveStreamTest, LargestSizeTakesTheLargestSidesOfEnabledNonZeroRenderers)
{
    struct Case {
        std::vector<AdaptiveRendererInfo> renderers;
        bool enabled;
        std::optional<std::pair<double, double>> size;
    };
    const std::vector<Case> cases = {
        { {}, false, std::nullopt },
        { { { true, 640, 360 }, { true, 320, 720 } }, true, std::make_pair(640.0, 720.0) },
        { { { true, 100, 400 }, { true, 300, 200 }, { false, 4000, 4000 } }, true,
            std::make_pair(300.0, 400.0) },
        { { { true, 0, 0 } }, true, std::nullopt },
        { { { false, 100, 100 } }, false, std::nullopt },
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(containsOneOrMoreAdaptiveStreamEnabledRenderers(cases[i].renderers), cases[i].enabled) << i;
        EXPECT_EQ(largestSize(cases[i].renderers), cases[i].size) << i;
    }
}

// ---- With a room (never connected): callbacks reach both delegate lists. ----

TEST_F(RoomFixture, FirstDescriptionAnnouncesNameEvenWhenEmptyButNotEmptyMetadata)
{
    auto participant
        = RemoteParticipant::create(participantInfo("PA_1", "bob"), room, ConnectionState::connected);
    participant->add(std::static_pointer_cast<ParticipantDelegate>(log));
    auto first = participantInfo("PA_1", "bob");
    first.set_state(zadivur::ParticipantInfo::JOINED);
    participant->set(first, ConnectionState::connected);
    auto lines = events(*participant);
    EXPECT_TRUE(contains(lines, "state:joined"));
    EXPECT_TRUE(contains(lines, "room.state:joined"));
    EXPECT_FALSE(contains(lines, "metadata:"));

    participant->set(first, ConnectionState::connected);
    EXPECT_TRUE(events(*participant).empty());
}

TEST_F(RoomFixture, AttributeChangesReportOnlyTheDifference)
{
    auto info = participantInfo("PA_1", "bob");
    (*info.mutable_attributes())["a"] = "1";
    (*info.mutable_attributes())["b"] = "2";
    auto participant = RemoteParticipant::create(info, room, ConnectionState::connected);
    participant->add(std::static_pointer_cast<ParticipantDelegate>(log));
    events(*participant);

    info.mutable_attributes()->erase("a");
    (*info.mutable_attributes())["c"] = "3";
    participant->set(info, ConnectionState::connected);
    EXPECT_EQ(events(*participant), std::vector<std::string> { "attributes:a=;c=3;" });
}

TEST_F(RoomFixture, BecomingActiveResolvesTheWaitAndLeavingFailsIt)
{
    auto participant = RemoteParticipant::create(
        participantInfo("PA_1", "carol", zadivur::ParticipantInfo::JOINED), room, ConnectionState::connected);
    auto waiting = participant->waitUntilActive(5.0);
    participant->set(participantInfo("PA_1", "carol"), ConnectionState::connected);
    EXPECT_EQ(kovra::test::await(std::move(waiting)), participant);
    // Already active: returns at once.
    EXPECT_EQ(kovra::test::await(participant->waitUntilActive(0.05)), participant);

    participant->set(
        participantInfo("PA_1", "carol", zadivur::ParticipantInfo::DISCONNECTED), ConnectionState::connected);
    kovra::test::drainEvents();
    EXPECT_EQ(failureOf([&] { kovra::test::await(participant->waitUntilActive(1.0)); }),
        "Participant removed carol");
    kovra::test::await(waitUntilAllActive({}, 0.1));
    kovra::test::await(waitUntilAnyActive({}, 0.1));
}

TEST_F(RoomFixture, PublicationsAreAnnouncedOnlyWhileConnectedAndStaleOnesRemoved)
{
    auto info = participantInfo("PA_1", "dan");
    *info.add_tracks() = trackInfo("T1", zadivur::VIDEO, zadivur::CAMERA, "cam");
    *info.add_tracks() = trackInfo("T1", zadivur::VIDEO, zadivur::CAMERA, "cam2");
    auto participant = RemoteParticipant::create(info, room, ConnectionState::connecting);
    participant->add(std::static_pointer_cast<ParticipantDelegate>(log));
    EXPECT_EQ(participant->trackPublications().size(), 1u);
    EXPECT_EQ(participant->trackPublications().begin()->second->name(), "cam2");
    EXPECT_FALSE(contains(events(*participant), "published:T1"));

    *info.add_tracks() = trackInfo("T2", zadivur::AUDIO, zadivur::MICROPHONE, "mic");
    participant->set(info, ConnectionState::connected);
    auto lines = events(*participant);
    EXPECT_TRUE(contains(lines, "published:T2"));
    EXPECT_TRUE(contains(lines, "room.published"));
    EXPECT_FALSE(contains(lines, "published:T1"));

    info.clear_tracks();
    *info.add_tracks() = trackInfo("T2", zadivur::AUDIO, zadivur::MICROPHONE, "mic");
    participant->set(info, ConnectionState::connected);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] { return participant->trackPublications().size() == 1; }, std::chrono::seconds(5)));
    EXPECT_TRUE(contains(events(*participant), "unpublished:T1"));
}

TEST_F(RoomFixture, TrackForAnUnknownSidFailsWithBothCallbacks)
{
    auto participant
        = RemoteParticipant::create(participantInfo("PA_1", "erin"), room, ConnectionState::connected);
    participant->add(std::static_pointer_cast<ParticipantDelegate>(log));
    auto rtcTrack
        = std::make_shared<kovra::webrtc::VideoTrack>("t", std::make_shared<kovra::webrtc::VideoSource>());
    EXPECT_EQ(failureOf([&] {
        kovra::test::await(participant->addSubscribedMediaTrack(rtcTrack, nullptr, TrackSid("TX")));
    }),
        "Could not find published track with sid: TX");
    auto lines = events(*participant);
    EXPECT_TRUE(contains(lines, "failToSubscribe:TX:Could not find published track with sid: TX"));
    EXPECT_TRUE(contains(lines, "room.failToSubscribe"));
}

TEST_F(RoomFixture, TrackOfAnUnsupportedKindFailsNamingThatKind)
{
    // A WebRTC track that is neither audio nor video (a kind this client does not know).
    struct OtherTrack : kovra::webrtc::MediaStreamTrack {
        OtherTrack()
            : MediaStreamTrack("other")
        {
        }
        kovra::webrtc::MediaKind kind() const override { return static_cast<kovra::webrtc::MediaKind>(7); }
    };
    auto info = participantInfo("PA_1", "gus");
    *info.add_tracks() = trackInfo("T1", zadivur::VIDEO, zadivur::CAMERA, "cam");
    auto participant = RemoteParticipant::create(info, room, ConnectionState::connected);
    participant->add(std::static_pointer_cast<ParticipantDelegate>(log));
    events(*participant);
    const struct {
        std::shared_ptr<kovra::webrtc::MediaStreamTrack> track;
        std::string message;
    } cases[] = {
        { std::make_shared<OtherTrack>(), "Unsupported type: kind 7" },
        { nullptr, "Unsupported type: none" },
    };
    for (const auto& c : cases) {
        EXPECT_EQ(failureOf([&] {
            kovra::test::await(participant->addSubscribedMediaTrack(c.track, nullptr, TrackSid("T1")));
        }),
            c.message);
        auto lines = events(*participant);
        EXPECT_TRUE(contains(lines, "failToSubscribe:T1:" + c.message)) << c.message;
        EXPECT_TRUE(contains(lines, "room.failToSubscribe")) << c.message;
    }
    EXPECT_FALSE(participant->remoteTrackPublications().front()->track());
}

TEST_F(RoomFixture, ServerMuteAndPermissionFlagsAreAnnouncedOnChangeOnly)
{
    auto info = participantInfo("PA_1", "fay");
    *info.add_tracks() = trackInfo("T1", zadivur::VIDEO, zadivur::CAMERA, "cam");
    auto participant = RemoteParticipant::create(info, room, ConnectionState::connected);
    participant->add(std::static_pointer_cast<ParticipantDelegate>(log));
    auto publication = participant->remoteTrackPublications().front();
    events(*participant);

    info.mutable_tracks(0)->set_muted(true);
    participant->set(info, ConnectionState::connected);
    EXPECT_TRUE(publication->isMuted());
    auto lines = events(*participant);
    EXPECT_TRUE(contains(lines, "muted:true"));
    EXPECT_TRUE(contains(lines, "room.muted"));

    publication->setSubscriptionAllowed(false);
    publication->setSubscriptionAllowed(false);
    lines = events(*participant);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "allowed:false"), 1);
    EXPECT_EQ(publication->subscriptionState(), SubscriptionState::notAllowed);
}

TEST_F(RoomFixture, ManualSettingsNeedASubscribedTrackAndResetFollowsAdaptiveStream)
{
    auto participant
        = RemoteParticipant::create(participantInfo("PA_1", "gus"), room, ConnectionState::connected);
    auto publication = RemoteTrackPublication::create(
        trackInfo("T1", zadivur::VIDEO, zadivur::CAMERA, "cam"), participant);
    // Same value: no error even though nothing is subscribed.
    kovra::test::await(publication->setEnabled(false));
    EXPECT_EQ(failureOf([&] { kovra::test::await(publication->setEnabled(true)); }),
        "adaptiveStream must be disabled and track must be subscribed");
    publication->resetTrackSettings();
    EXPECT_TRUE(publication->trackSettings().isEnabled); // adaptive stream is off in the default options
}

TEST_F(RoomFixture, CleanUpResetsTheStateAndReportsTheDeparture)
{
    struct Departures : RoomDelegate {
        std::atomic<int> count { 0 };
        void roomParticipantDidDisconnect(Room&, const std::shared_ptr<RemoteParticipant>&) override
        {
            ++count;
        }
    };
    auto departures = std::make_shared<Departures>();
    room->add(std::static_pointer_cast<RoomDelegate>(departures));
    auto info = participantInfo("PA_1", "hal");
    *info.add_tracks() = trackInfo("T1", zadivur::AUDIO, zadivur::MICROPHONE, "mic");
    auto participant = RemoteParticipant::create(info, room, ConnectionState::connected);
    kovra::test::await(participant->cleanUp(false));
    EXPECT_EQ(departures->count.load(), 1);
    EXPECT_FALSE(participant->sid());
    EXPECT_FALSE(participant->identity());
    EXPECT_TRUE(participant->trackPublications().empty());
}

TEST_F(RoomFixture, PermissionChangesOfTheLocalParticipantAreAnnouncedOnce)
{
    auto participant = LocalParticipant::create(room);
    participant->add(std::static_pointer_cast<ParticipantDelegate>(log));
    ParticipantPermissions permissions;
    permissions.canPublish = true;
    EXPECT_TRUE(participant->set(permissions));
    EXPECT_FALSE(participant->set(permissions));
    auto lines = events(*participant);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "permissions:publish"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "room.permissions"), 1);
}

TEST_F(RoomFixture, DataNeedsAnIdentityAndPermissionsWaitForAConnection)
{
    auto participant = LocalParticipant::create(room);
    EXPECT_EQ(failureOf([&] { kovra::test::await(participant->publish(QByteArray("x"))); }),
        "The local participant has no identity");
    // Not connected: permissions are kept and nothing is sent.
    kovra::test::await(participant->setTrackSubscriptionPermissions(false, { { "PA_2", false, { "T1" } } }));
    EXPECT_FALSE(participant->allParticipantsAllowed());
    ASSERT_EQ(participant->trackPermissions().size(), 1u);
}
