#include "parlane/types/connect_options.h"
#include "parlane/types/data_publish_options.h"
#include "parlane/types/video_options.h"

#include <gtest/gtest.h>

using namespace parlane;

TEST(ConnectOptionsTest, DefaultsMatchTheExplicitRecord)
{
    const ConnectOptions defaults;
    const ConnectOptions explicitRecord(true, 10, 0.3, 7.0, 10.0, 10.0, 10.0, {}, {}, false,
        IceTransportPolicy::all, false, false, ProtocolVersion::v16, ClientProtocol::v1);
    EXPECT_EQ(defaults, explicitRecord);
    EXPECT_EQ(defaults.hash(), explicitRecord.hash());
    EXPECT_EQ(defaults.protocolVersion(), ProtocolVersion::v16);
    EXPECT_EQ(defaults.iceTransportPolicy(), IceTransportPolicy::all);
}

TEST(ConnectOptionsTest, MaximumDelayNeverBelowAttemptDelay)
{
    struct Row {
        double delay;
        double max;
        double expectedMax;
    };
    const Row rows[] = { { 2.0, 1.0, 2.0 }, { 2.0, 2.0, 2.0 }, { 0.5, 3.0, 3.0 }, { 0.0, -1.0, 0.0 } };
    for (const auto& row : rows) {
        const ConnectOptions options(true, 1, row.delay, row.max, 10, 10, 10, {}, {}, false,
            IceTransportPolicy::all, false, false, ProtocolVersion::v16, ClientProtocol::v1);
        EXPECT_EQ(options.reconnectAttemptDelay(), row.delay);
        EXPECT_EQ(options.reconnectMaxDelay(), row.expectedMax);
        const auto copy = ConnectOptions().copyWith({}, {}, row.delay, row.max);
        EXPECT_EQ(copy.reconnectMaxDelay(), row.expectedMax);
    }
}

TEST(ConnectOptionsTest, CopyWithKeepsOnlyTheSixFields)
{
    const auto extra = IceServer::make({ "turn:127.0.0.1:3478" }, "u", "p");
    const ConnectOptions source(false, 5, 1.0, 4.0, 3.0, 2.0, 1.0, { extra }, { extra }, true,
        IceTransportPolicy::relay, true, true, ProtocolVersion::v15, ClientProtocol::v0);
    const auto copy = source.copyWith({}, 3);
    EXPECT_EQ(copy.reconnectAttempts(), 3);
    EXPECT_FALSE(copy.autoSubscribe());
    EXPECT_EQ(copy.reconnectAttemptDelay(), 1.0);
    EXPECT_EQ(copy.reconnectMaxDelay(), 4.0);
    EXPECT_EQ(copy.protocolVersion(), ProtocolVersion::v15);
    EXPECT_EQ(copy.clientProtocol(), ClientProtocol::v0);
    EXPECT_TRUE(copy.iceServers().empty());
    EXPECT_TRUE(copy.kovraExtraIceServers().empty());
    EXPECT_FALSE(copy.kovraGatherOnce());
    EXPECT_EQ(copy.iceTransportPolicy(), IceTransportPolicy::all);
    EXPECT_FALSE(copy.isDscpEnabled());
    EXPECT_FALSE(copy.enableMicrophone());
    EXPECT_EQ(copy.socketConnectTimeoutInterval(), 10.0);
    EXPECT_EQ(copy.publisherTransportConnectTimeout(), 10.0);
}

TEST(ConnectOptionsTest, IceEntriesCompareByIdentityAndClientProtocolIsNotHashed)
{
    auto build = [](std::vector<IceServerRef> extra, ClientProtocol protocol) {
        return ConnectOptions(true, 10, 0.3, 7.0, 10, 10, 10, {}, std::move(extra), false,
            IceTransportPolicy::all, false, false, ProtocolVersion::v16, protocol);
    };
    const auto shared = IceServer::make({ "stun:127.0.0.1:3478" });
    const auto twin = IceServer::make({ "stun:127.0.0.1:3478" });
    EXPECT_EQ(build({ shared }, ClientProtocol::v1), build({ shared }, ClientProtocol::v1));
    EXPECT_NE(build({ shared }, ClientProtocol::v1), build({ twin }, ClientProtocol::v1));
    EXPECT_NE(build({ shared, twin }, ClientProtocol::v1), build({ twin, shared }, ClientProtocol::v1));

    const auto v0 = build({ shared }, ClientProtocol::v0);
    const auto v1 = build({ shared }, ClientProtocol::v1);
    EXPECT_NE(v0, v1);
    EXPECT_EQ(v0.hash(), v1.hash());

    const auto negativeZero = ConnectOptions().copyWith({}, {}, -0.0, 0.0);
    const auto positiveZero = ConnectOptions().copyWith({}, {}, 0.0, 0.0);
    EXPECT_EQ(negativeZero, positiveZero);
    EXPECT_EQ(negativeZero.hash(), positiveZero.hash());
}

TEST(DataPublishOptionsTest, EqualityCoversNameAndDestinationOrder)
{
    const auto a = ParticipantIdentity("a");
    const auto b = ParticipantIdentity("b");
    const DataPublishOptions base(std::nullopt, { a, b }, "control", false);
    EXPECT_EQ(base, DataPublishOptions(std::nullopt, { a, b }, "control", false));
    EXPECT_EQ(base.hash(), DataPublishOptions(std::nullopt, { a, b }, "control", false).hash());
    EXPECT_NE(base, DataPublishOptions("named", { a, b }, "control", false));
    EXPECT_NE(base, DataPublishOptions(std::nullopt, { b, a }, "control", false));
    EXPECT_NE(base, DataPublishOptions(std::nullopt, { a, b }, std::nullopt, false));
    EXPECT_NE(base, DataPublishOptions(std::nullopt, { a, b }, "control", true));
    const auto roomDefault = DataPublishOptions::roomDefault();
    EXPECT_FALSE(roomDefault.reliable);
    EXPECT_FALSE(roomDefault.topic);
    EXPECT_TRUE(roomDefault.destinationIdentities.empty());
}

TEST(VideoOptionsTest, CameraDefaultsCopyWithAndText)
{
    const CameraCaptureOptions defaults;
    const CameraCaptureOptions explicitRecord(
        std::nullopt, std::nullopt, 0, std::nullopt, Dimensions::h720_169, 30);
    EXPECT_EQ(defaults, explicitRecord);
    EXPECT_EQ(defaults.hash(), explicitRecord.hash());
    EXPECT_NE(defaults, defaults.copyWith({}, {}, {}, {}, {}, 15));
    EXPECT_EQ(defaults.description(), "CameraCaptureOptions(device: none, position: unspecified)");

    const CameraCaptureOptions camera("builtInWideAngle", "cam-1", 2, "fmt-a", Dimensions(640, 480), 30);
    const auto faster = camera.copyWith({}, {}, {}, {}, {}, 60);
    EXPECT_EQ(faster.fps, 60);
    EXPECT_EQ(faster.device, "cam-1");
    EXPECT_EQ(faster.position, 2);
    EXPECT_EQ(faster.preferredFormat, "fmt-a");
    EXPECT_EQ(faster.dimensions, Dimensions(640, 480));

    const auto cleared = camera.copyWith({}, std::optional<std::string>());
    EXPECT_EQ(cleared.device, std::nullopt);
    EXPECT_EQ(cleared.deviceType, "builtInWideAngle");
    EXPECT_EQ(cleared.fps, 30);
    EXPECT_EQ(camera.description(), "CameraCaptureOptions(device: cam-1, position: front)");
    EXPECT_EQ(
        camera.copyWith({}, {}, 7).description(), "CameraCaptureOptions(device: cam-1, position: unknown)");
}

TEST(VideoOptionsTest, ScreenShareAndBufferRecords)
{
    const ScreenShareCaptureOptions defaults;
    EXPECT_EQ(defaults.dimensions, Dimensions::h1080_169);
    EXPECT_EQ(defaults.fps, 30);
    EXPECT_TRUE(defaults.showCursor);
    EXPECT_FALSE(defaults.useBroadcastExtension);

    ScreenShareCaptureOptions a;
    a.excludeWindowIDs = { 1, 2 };
    ScreenShareCaptureOptions b;
    b.excludeWindowIDs = { 2, 1 };
    EXPECT_NE(a, b);

    const BufferCaptureOptions buffer(defaults);
    EXPECT_EQ(buffer, BufferCaptureOptions(Dimensions(1920, 1080), 30));
}

TEST(VideoOptionsTest, PublishOptionsCompareCodecsByName)
{
    VideoPublishOptions shared;
    shared.preferredCodec = VideoCodec::vp8();
    VideoPublishOptions fresh;
    fresh.preferredCodec = VideoCodec("vp8", false, true);
    EXPECT_EQ(shared, fresh);
    EXPECT_EQ(shared.hash(), fresh.hash());
    fresh.preferredCodec = VideoCodec::h264();
    EXPECT_NE(shared, fresh);

    VideoPublishOptions layered;
    layered.simulcastLayers = { VideoParameters::presetH180_169() };
    EXPECT_NE(layered, VideoPublishOptions());
    EXPECT_TRUE(VideoPublishOptions().simulcast);
    EXPECT_EQ(VideoPublishOptions().degradationPreference, DegradationPreference::automatic);
}
