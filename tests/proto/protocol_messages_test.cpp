// Wire compatibility of the generated Parlane protocol messages: binary and JSON forms.
#include "zadivur_metrics.pb.h"
#include "zadivur_models.pb.h"
#include "zadivur_room.pb.h"
#include "zadivur_rtc.pb.h"

#include <google/protobuf/util/json_util.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using google::protobuf::util::JsonStringToMessage;
using google::protobuf::util::MessageToJsonString;

template <typename M> M binaryRoundTrip(const M& message)
{
    std::string bytes;
    EXPECT_TRUE(message.SerializeToString(&bytes));
    M decoded;
    EXPECT_TRUE(decoded.ParseFromString(bytes));
    return decoded;
}

template <typename M> M jsonRoundTrip(const M& message, std::string* jsonOut = nullptr)
{
    std::string json;
    EXPECT_TRUE(MessageToJsonString(message, &json).ok());
    if (jsonOut)
        *jsonOut = json;
    M decoded;
    EXPECT_TRUE(JsonStringToMessage(json, &decoded).ok()) << json;
    return decoded;
}

zadivur::SignalRequest sampleOffer()
{
    zadivur::SignalRequest request;
    auto* offer = request.mutable_offer();
    offer->set_type("offer");
    offer->set_sdp("v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\n");
    offer->set_id(7);
    return request;
}

zadivur::SignalResponse sampleJoin()
{
    zadivur::SignalResponse response;
    auto* join = response.mutable_join();
    join->mutable_room()->set_sid("RM_abc");
    join->mutable_room()->set_name("desk");
    join->mutable_participant()->set_sid("PA_1");
    join->mutable_participant()->set_identity("mac-host-1");
    (*join->mutable_participant()->mutable_attributes())["role"] = "host";
    join->set_server_version("1.9.0");
    join->set_ping_interval(5);
    join->set_ping_timeout(15);
    auto* ice = join->add_ice_servers();
    ice->add_urls("stun:127.0.0.1:3478");
    ice->set_username("u");
    ice->set_credential("c");
    return response;
}

TEST(ProtocolMessages, SignalRequestAndResponseRoundTripInBothForms)
{
    const auto request = sampleOffer();
    const auto response = sampleJoin();

    EXPECT_EQ(binaryRoundTrip(request).SerializeAsString(), request.SerializeAsString());
    EXPECT_EQ(binaryRoundTrip(response).SerializeAsString(), response.SerializeAsString());

    std::string json;
    const auto fromJson = jsonRoundTrip(request, &json);
    EXPECT_EQ(fromJson.offer().sdp(), request.offer().sdp());
    EXPECT_EQ(fromJson.offer().id(), 7u);
    EXPECT_NE(json.find("\"offer\""), std::string::npos) << json;

    const auto joinFromJson = jsonRoundTrip(response, &json);
    // The JSON form uses lowerCamelCase names.
    EXPECT_NE(json.find("\"pingInterval\""), std::string::npos) << json;
    EXPECT_NE(json.find("\"iceServers\""), std::string::npos) << json;
    ASSERT_TRUE(joinFromJson.has_join());
    EXPECT_EQ(joinFromJson.join().participant().identity(), "mac-host-1");
    EXPECT_EQ(joinFromJson.join().participant().attributes().at("role"), "host");
    EXPECT_EQ(joinFromJson.join().ice_servers(0).credential(), "c");
    EXPECT_EQ(joinFromJson.SerializeAsString(), response.SerializeAsString());
}

TEST(ProtocolMessages, HandBuiltDataPacketDecodesByFieldNumbers)
{
    // DataPacket{participant_identity(4)="alice", destination_identities(5)=["bob"],
    //            user(2)={payload(2)="hello", topic(4)="control"}, sequence(16)=7}
    const std::string bytes { "\x22\x05"
                              "alice"
                              "\x2a\x03"
                              "bob"
                              "\x12\x10"
                              "\x12\x05"
                              "hello"
                              "\x22\x07"
                              "control"
                              "\x80\x01\x07",
        2 + 5 + 2 + 3 + 2 + 16 + 3 };
    zadivur::DataPacket packet;
    ASSERT_TRUE(packet.ParseFromString(bytes));
    EXPECT_EQ(packet.participant_identity(), "alice");
    ASSERT_EQ(packet.destination_identities_size(), 1);
    EXPECT_EQ(packet.destination_identities(0), "bob");
    ASSERT_EQ(packet.value_case(), zadivur::DataPacket::kUser);
    EXPECT_EQ(packet.user().payload(), "hello");
    ASSERT_TRUE(packet.user().has_topic());
    EXPECT_EQ(packet.user().topic(), "control");
    EXPECT_EQ(packet.sequence(), 7u);
}

TEST(ProtocolMessages, RpcMethodAndMetricValueDecodeByFieldNumbers)
{
    // RpcRequest{id(1)="r1", method(2)="ping", payload(3)="{}"}
    const std::string rpcBytes { "\x0a\x02r1\x12\x04ping\x1a\x02{}", 4 + 6 + 4 };
    zadivur::RpcRequest rpc;
    ASSERT_TRUE(rpc.ParseFromString(rpcBytes));
    EXPECT_EQ(rpc.id(), "r1");
    EXPECT_EQ(rpc.method(), "ping");
    EXPECT_EQ(rpc.payload(), "{}");

    // MetricSample{timestamp_ms(1)=5, value(3)=1.5f}
    const std::string sampleBytes { "\x08\x05\x1d\x00\x00\xc0\x3f", 2 + 5 };
    zadivur::MetricSample sample;
    ASSERT_TRUE(sample.ParseFromString(sampleBytes));
    EXPECT_EQ(sample.timestamp_ms(), 5);
    EXPECT_FLOAT_EQ(sample.value(), 1.5f);
    EXPECT_TRUE(sample.GetReflection()->GetUnknownFields(sample).empty());
}

TEST(ProtocolMessages, UnknownFieldsSurviveBinaryButNotJson)
{
    // A LeaveRequest with can_reconnect(1)=true and an unknown varint field 99 = 5.
    const std::string bytes { "\x08\x01"
                              "\x98\x06\x05",
        5 };
    zadivur::LeaveRequest leave;
    ASSERT_TRUE(leave.ParseFromString(bytes));
    EXPECT_TRUE(leave.can_reconnect());
    EXPECT_EQ(leave.SerializeAsString(), bytes);

    zadivur::SignalResponse viaJson;
    EXPECT_TRUE(JsonStringToMessage(R"({"pong": "12"})", &viaJson).ok());
    EXPECT_EQ(viaJson.pong(), 12);
    EXPECT_FALSE(JsonStringToMessage(R"({"pong": "12", "notAField": 1})", &viaJson).ok());
}

TEST(ProtocolMessages, RoomServiceMessagesUseProtocolJsonNames)
{
    zadivur::RoomParticipantIdentity identity;
    ASSERT_TRUE(
        JsonStringToMessage(R"({"room":"desk","identity":"mac-viewer-1","revokeTokenTs":"9"})", &identity)
            .ok());
    EXPECT_EQ(identity.room(), "desk");
    EXPECT_EQ(identity.identity(), "mac-viewer-1");
    EXPECT_EQ(identity.revoke_token_ts(), 9);
}

} // namespace
