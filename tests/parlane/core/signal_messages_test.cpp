#include "parlane/core/signal_messages.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

using namespace parlane;

namespace {

zadivur::SignalResponse joinResponse()
{
    zadivur::SignalResponse response;
    auto* join = response.mutable_join();
    join->mutable_room()->set_sid("RM_1");
    join->mutable_room()->set_name("room");
    join->mutable_participant()->set_sid("PA_1");
    join->set_ping_interval(5);
    join->set_ping_timeout(15);
    return response;
}

TEST(SignalMessagesTest, BinaryAndJsonFramesDecodeTheSameResponse)
{
    const auto original = joinResponse();
    const std::string bytes = original.SerializeAsString();
    const auto binary = decodeSignalResponse(QByteArray::fromStdString(bytes));
    ASSERT_TRUE(binary);
    EXPECT_EQ(binary->SerializeAsString(), bytes);

    std::string json;
    ASSERT_TRUE(google::protobuf::util::MessageToJsonString(original, &json).ok());
    const auto text = decodeSignalResponse(QString::fromStdString(json));
    ASSERT_TRUE(text);
    EXPECT_EQ(text->SerializeAsString(), bytes);
}

TEST(SignalMessagesTest, UnknownFieldsKeptInBinaryRejectedInJson)
{
    // Field 1000, varint 7, appended to a pong: binary decoding keeps it.
    zadivur::SignalResponse pong;
    pong.set_pong(42);
    std::string bytes = pong.SerializeAsString();
    bytes += std::string("\xc0\x3e\x07", 3);
    const auto decoded = decodeSignalResponse(QByteArray::fromStdString(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(decoded->pong(), 42);
    EXPECT_EQ(decoded->SerializeAsString(), bytes);

    EXPECT_FALSE(decodeSignalResponse(QStringLiteral("{\"pong\":\"42\",\"surprise\":1}")));
    EXPECT_TRUE(decodeSignalResponse(QStringLiteral("{\"pong\":\"42\"}")));
    EXPECT_FALSE(decodeSignalResponse(QStringLiteral("not json")));
    EXPECT_FALSE(decodeSignalResponse(QByteArray("\xff\xff\xff\xff", 4)));
    // An empty binary frame decodes to a response without a kind (dispatch drops it).
    const auto empty = decodeSignalResponse(QByteArray());
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->message_case(), zadivur::SignalResponse::MESSAGE_NOT_SET);
}

TEST(SignalMessagesTest, QueueableKinds)
{
    using R = zadivur::SignalRequest;
    struct Case {
        R request;
        bool queueable;
    };
    const Case cases[] = {
        { signal_requests::sessionDescription(true, {}), false },
        { signal_requests::sessionDescription(false, {}), false },
        { signal_requests::trickle(IceCandidate { "candidate:1", 0, "0" }, zadivur::PUBLISHER), false },
        { signal_requests::leave(), false },
        { signal_requests::syncState({}), false },
        { signal_requests::simulate({ SimulateScenario::Kind::nodeFailure }), false },
        { signal_requests::mute(TrackSid("TR_1"), true), true },
        { signal_requests::ping(1), true },
        { signal_requests::pingReq(1, 2), true },
        { signal_requests::updateParticipant(std::nullopt, std::nullopt, std::nullopt), true },
        { signal_requests::addTrack("cid", {}), true },
    };
    for (const auto& c : cases)
        EXPECT_EQ(isQueueable(c.request), c.queueable) << c.request.ShortDebugString();

    zadivur::SignalResponse response;
    response.mutable_leave();
    EXPECT_TRUE(isImmediateResponse(response));
    response.mutable_reconnect();
    EXPECT_TRUE(isImmediateResponse(response));
    response.mutable_offer();
    EXPECT_FALSE(isImmediateResponse(response));
}

TEST(SignalMessagesTest, RequestFields)
{
    const auto leave = signal_requests::leave().leave();
    EXPECT_FALSE(leave.can_reconnect());
    EXPECT_EQ(leave.reason(), zadivur::CLIENT_INITIATED);
    EXPECT_EQ(leave.action(), zadivur::LeaveRequest::DISCONNECT);
    EXPECT_FALSE(leave.has_regions());

    const auto metadata = signal_requests::updateParticipant(std::nullopt, std::nullopt, std::nullopt);
    ASSERT_TRUE(metadata.has_update_metadata());
    EXPECT_EQ(metadata.update_metadata().name(), "");
    EXPECT_EQ(metadata.update_metadata().metadata(), "");
    EXPECT_TRUE(metadata.update_metadata().attributes().empty());

    const auto permission = signal_requests::subscriptionPermission(true, {});
    ASSERT_TRUE(permission.has_subscription_permission());
    EXPECT_TRUE(permission.subscription_permission().all_participants());
    EXPECT_EQ(permission.subscription_permission().track_permissions_size(), 0);

    const auto subscription
        = signal_requests::subscription(ParticipantSid("PA_1"), TrackSid("TR_1"), true).subscription();
    EXPECT_EQ(subscription.track_sids_size(), 1);
    ASSERT_EQ(subscription.participant_tracks_size(), 1);
    EXPECT_EQ(subscription.participant_tracks(0).participant_sid(), "PA_1");
    EXPECT_EQ(subscription.participant_tracks(0).track_sids(0), "TR_1");

    const auto trickle = signal_requests::trickle(
        IceCandidate { "candidate:1 1 udp 1 127.0.0.1 5000 typ host", 0, "0" }, zadivur::SUBSCRIBER)
                             .trickle();
    EXPECT_EQ(IceCandidate::fromJsonString(trickle.candidateinit()).sdp,
        "candidate:1 1 udp 1 127.0.0.1 5000 typ host");
    EXPECT_EQ(trickle.target(), zadivur::SUBSCRIBER);
    EXPECT_FALSE(trickle.final());

    const auto addTrack = signal_requests::addTrack("TR_cid", {}).add_track();
    EXPECT_EQ(addTrack.cid(), "TR_cid");
    const auto ping = signal_requests::pingReq(1000, 25).ping_req();
    EXPECT_EQ(ping.timestamp(), 1000);
    EXPECT_EQ(ping.rtt(), 25);
}

TEST(SignalMessagesTest, SimulateScenarios)
{
    using K = SimulateScenario::Kind;
    using S = zadivur::SimulateScenario;
    struct Case {
        SimulateScenario scenario;
        S::ScenarioCase expected;
    };
    const Case cases[] = {
        { { K::speakerUpdate, 9 }, S::kSpeakerUpdate },
        { { K::quickReconnect }, S::SCENARIO_NOT_SET },
        { { K::fullReconnect }, S::SCENARIO_NOT_SET },
        { { K::nodeFailure }, S::kNodeFailure },
        { { K::migration }, S::kMigration },
        { { K::serverLeave }, S::kServerLeave },
        { { K::forceTCP }, S::kSwitchCandidateProtocol },
        { { K::forceTLS }, S::kSwitchCandidateProtocol },
    };
    for (const auto& c : cases) {
        const auto request = signal_requests::simulate(c.scenario);
        ASSERT_TRUE(request.has_simulate());
        EXPECT_EQ(request.simulate().scenario_case(), c.expected);
    }
    EXPECT_EQ(signal_requests::simulate({ K::speakerUpdate, 9 }).simulate().speaker_update(), 9);
    EXPECT_EQ(
        signal_requests::simulate({ K::forceTCP }).simulate().switch_candidate_protocol(), zadivur::TCP);
    EXPECT_EQ(
        signal_requests::simulate({ K::forceTLS }).simulate().switch_candidate_protocol(), zadivur::TLS);
}

} // namespace
