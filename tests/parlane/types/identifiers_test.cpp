#include "parlane/types/coding_error.h"
#include "parlane/types/participant_types.h"
#include "parlane/types/region_info.h"
#include "parlane/types/track_types.h"
#include "parlane/types/transcription_segment.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <unordered_set>

using namespace parlane;
using nlohmann::json;

TEST(IdentifiersTest, EqualByKindAndExactText)
{
    EXPECT_EQ(TrackSid("TR_abc"), TrackSid("TR_abc"));
    EXPECT_EQ(TrackSid("TR_abc").hash(), TrackSid("TR_abc").hash());
    EXPECT_NE(TrackSid("TR_abc"), TrackSid("tr_ABC"));
    EXPECT_EQ(ParticipantIdentity("alice"), ParticipantIdentity("alice"));
    EXPECT_NE(ParticipantIdentity("alice"), ParticipantIdentity("Alice"));
    // Identity, sid and track sid are distinct types: comparing them does not compile.
    static_assert(!std::is_same_v<ParticipantIdentity, ParticipantSid>);
    static_assert(!std::equality_comparable_with<ParticipantIdentity, ParticipantSid>);
    static_assert(!std::equality_comparable_with<TrackSid, ParticipantIdentity>);
    static_assert(!std::equality_comparable_with<TrackSid, std::string>);
    EXPECT_EQ(ParticipantSid("PA_1").description(), "PA_1");
}

TEST(IdentifiersTest, JsonFormIsOneStringValueMember)
{
    EXPECT_EQ(toJson(ParticipantIdentity("bob")), json::parse(R"({"stringValue":"bob"})"));
    EXPECT_EQ(participantIdentityFromJson(toJson(ParticipantIdentity("bob"))), ParticipantIdentity("bob"));
    EXPECT_EQ(
        participantSidFromJson(json::parse(R"({"stringValue":"PA_x","other":1})")), ParticipantSid("PA_x"));
    EXPECT_EQ(TrackSid::fromJson(TrackSid("TR_1").toJson()), TrackSid("TR_1"));
    for (const char* bad : { R"({})", R"({"stringValue":5})", R"({"stringValue":null})", R"("bob")", "[]" }) {
        const auto j = json::parse(bad);
        EXPECT_THROW(participantIdentityFromJson(j), DecodingError) << bad;
        EXPECT_THROW(participantSidFromJson(j), DecodingError) << bad;
        EXPECT_THROW(TrackSid::fromJson(j), DecodingError) << bad;
    }
}

TEST(TrackTypesTest, StreamStateFromTheProtocol)
{
    // The protocol numbers ACTIVE 0 and PAUSED 1, the reverse of ours.
    EXPECT_EQ(toParlaneType(zadivur::ACTIVE), StreamState::active);
    EXPECT_EQ(toParlaneType(zadivur::PAUSED), StreamState::paused);
    EXPECT_EQ(toParlaneType(static_cast<zadivur::StreamState>(7)), StreamState::paused);
    EXPECT_EQ(streamStateFromRaw(2), std::nullopt);
    EXPECT_EQ(streamStateFromRaw(1), StreamState::active);
}

TEST(TrackTypesTest, SettingsEqualityAndRequest)
{
    const TrackSettings enabledOnly(true);
    EXPECT_EQ(enabledOnly.dimensions, Dimensions::zero);
    EXPECT_EQ(enabledOnly.videoQuality, VideoQuality::low);
    EXPECT_EQ(enabledOnly.preferredFPS, 0u);
    EXPECT_EQ(TrackSettings(false).dimensions, Dimensions::zero);

    const TrackSettings a(true, Dimensions(1280, 720), VideoQuality::high, 0);
    const TrackSettings b(true, Dimensions(1280, 720), VideoQuality::high, 30);
    EXPECT_NE(a, b);
    EXPECT_EQ(a, TrackSettings(true, Dimensions(1280, 720), VideoQuality::high, 0));
    EXPECT_EQ(a.hash(), TrackSettings(true, Dimensions(1280, 720), VideoQuality::high, 0).hash());

    const auto request = b.toPBType(TrackSid("TR_9"));
    ASSERT_EQ(request.track_sids_size(), 1);
    EXPECT_EQ(request.track_sids(0), "TR_9");
    EXPECT_FALSE(request.disabled());
    EXPECT_EQ(request.width(), 1280u);
    EXPECT_EQ(request.height(), 720u);
    EXPECT_EQ(request.quality(), zadivur::HIGH);
    EXPECT_EQ(request.fps(), 30u);
    EXPECT_EQ(request.priority(), 0u);
    EXPECT_TRUE(TrackSettings(false).toPBType(TrackSid("x")).disabled());
    EXPECT_EQ(a.description(),
        "TrackSettings(enabled: true, dimensions: Dimensions(1280x720), videoQuality: high)");
}

TEST(ParticipantTypesTest, StateRawValues)
{
    for (int raw : { 4, 998, -1, 1000 }) {
        EXPECT_EQ(participantStateFromRaw(raw), std::nullopt) << raw;
    }
    EXPECT_EQ(participantStateFromRaw(999), ParticipantState::unknown);
    EXPECT_EQ(description(ParticipantState::unknown), "unknown");
    EXPECT_EQ(description(ParticipantState::joined), "joined");
    EXPECT_EQ(allParticipantStates().back(), ParticipantState::unknown);
    EXPECT_EQ(allParticipantStates().size(), 5u);
}

TEST(ParticipantTypesTest, PermissionsFromTheProtocol)
{
    zadivur::ParticipantPermission pb;
    pb.add_can_publish_sources(zadivur::CAMERA);
    pb.add_can_publish_sources(zadivur::CAMERA);
    pb.add_can_publish_sources(static_cast<zadivur::TrackSource>(42));
    pb.set_can_publish(true);
    pb.set_can_manage_agent_session(true);
    const auto permissions = toParlaneType(pb);
    EXPECT_EQ(permissions.canPublishSources, (std::set<int> { 0, 1 }));
    EXPECT_TRUE(permissions.canPublish);
    EXPECT_TRUE(permissions.canManageAgentSession);
    EXPECT_FALSE(permissions.canSubscribe);

    zadivur::ParticipantPermission agentOnly;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    agentOnly.set_agent(true);
    agentOnly.set_recorder(true);
#pragma GCC diagnostic pop
    ParticipantPermissions expected;
    expected.recorder = true;
    EXPECT_EQ(toParlaneType(agentOnly), expected);

    auto other = permissions;
    other.canManageAgentSession = false;
    EXPECT_NE(other, permissions);
}

TEST(ParticipantTypesTest, TrackPermissionToProtocol)
{
    const ParticipantTrackPermission grant { "PA_1", false, { "TR_a", "TR_b" } };
    const auto pb = grant.toPBType();
    EXPECT_EQ(pb.participant_sid(), "PA_1");
    EXPECT_FALSE(pb.all_tracks());
    ASSERT_EQ(pb.track_sids_size(), 2);
    EXPECT_EQ(pb.track_sids(1), "TR_b");
    EXPECT_TRUE(pb.participant_identity().empty());
}

TEST(TranscriptionSegmentTest, SegmentsAreKeyedById)
{
    const auto now = std::chrono::system_clock::now();
    const TranscriptionSegment draft { "seg1", "hel", "en", now, now, false };
    const TranscriptionSegment final { "seg1", "hello", "en", now, now + std::chrono::seconds(1), true };
    const TranscriptionSegment other { "seg2", "hello", "en", now, now, true };
    EXPECT_EQ(draft, final);
    EXPECT_NE(final, other);
    const std::unordered_set<TranscriptionSegment> set { draft, final, other };
    EXPECT_EQ(set.size(), 2u);
}

TEST(RegionInfoTest, UrlsAreCheckedAndIdsDecideEquality)
{
    EXPECT_EQ(RegionInfo::make("x", "", 1), std::nullopt);
    EXPECT_EQ(RegionInfo::make("x", "http://exa mple.com", 1), std::nullopt);
    const auto a = RegionInfo::make("eu", "https://eu.example.test", 10);
    const auto b = RegionInfo::make("eu", "https://other.example.test", 99);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ(std::unordered_set<RegionInfo>({ *a, *b }).size(), 1u);
    EXPECT_EQ(a->description(), "RegionInfo(id: eu, url: https://eu.example.test, distance: 10)");

    zadivur::RegionInfo pb;
    pb.set_region("us");
    pb.set_url("wss://us.example.test");
    pb.set_distance(-5);
    const auto fromPb = RegionInfo::fromPB(pb);
    ASSERT_TRUE(fromPb);
    EXPECT_EQ(fromPb->regionId(), "us");
    EXPECT_EQ(fromPb->distance(), -5);
}
