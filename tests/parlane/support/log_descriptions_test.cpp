#include "parlane/support/log_descriptions.h"

#include <gtest/gtest.h>

using namespace parlane;

TEST(LogDescriptionsTest, ProtocolMessages)
{
    zadivur::VideoLayer layer;
    layer.set_quality(zadivur::HIGH);
    layer.set_width(1280);
    layer.set_height(720);
    layer.set_bitrate(1700000);
    EXPECT_EQ(description(layer), "VideoLayer(quality: HIGH, dimensions: 1280x720, bitrate: 1700000)");

    zadivur::AddTrackRequest request;
    request.set_cid("cid1");
    request.set_name("screen");
    request.set_type(zadivur::VIDEO);
    request.set_source(zadivur::SCREEN_SHARE);
    request.set_width(1920);
    request.set_height(1080);
    EXPECT_EQ(description(request),
        "AddTrackRequest(cid: cid1, name: screen, type: VIDEO, source: SCREEN_SHARE, width: 1920, height: "
        "1080, "
        "muted: false)");

    zadivur::TrackInfo info;
    info.set_sid("TR_1");
    info.set_name("cam");
    info.set_type(zadivur::VIDEO);
    info.set_source(zadivur::CAMERA);
    info.set_muted(true);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    *info.add_layers() = layer;
#pragma GCC diagnostic pop
    EXPECT_EQ(description(info),
        "TrackInfo(sid: TR_1, name: cam, type: VIDEO, source: CAMERA, width: 0, height: 0, isMuted: true, "
        "simulcast: false, codecs: [], layers: [VideoLayer(quality: HIGH, dimensions: 1280x720, bitrate: "
        "1700000)])");

    zadivur::SubscribedCodec codec;
    codec.set_codec("vp8");
    EXPECT_EQ(description(codec), "SubscribedCodec(codec: vp8, qualities: )");
    auto* quality = codec.add_qualities();
    quality->set_quality(zadivur::LOW);
    quality->set_enabled(true);
    codec.add_qualities()->set_quality(zadivur::OFF);
    EXPECT_EQ(description(codec),
        "SubscribedCodec(codec: vp8, qualities: SubscribedQuality(quality: LOW, enabled: true), "
        "SubscribedQuality(quality: OFF, enabled: false))");

    zadivur::ServerInfo server;
    server.set_edition(zadivur::ServerInfo::Cloud);
    server.set_version("1.2.3");
    server.set_protocol(16);
    server.set_region("eu");
    server.set_node_id("N1");
    EXPECT_EQ(description(server),
        "ServerInfo(edition: Cloud, version: 1.2.3, protocol: 16, region: eu, nodeID: N1, debugInfo: )");

    zadivur::SignalResponse response;
    EXPECT_EQ(description(response), "empty signal response");
    response.mutable_answer()->set_sdp("v=0");
    EXPECT_EQ(description(response).rfind("signal response answer(", 0), 0U);
    EXPECT_NE(description(response).find("v=0"), std::string::npos);
}

TEST(LogDescriptionsTest, EncodingsAndCameraFormats)
{
    kovra::webrtc::RtpEncodingParameters encoding;
    encoding.maxBitrateBps = 1700000;
    encoding.maxFramerate = 30.0;
    EXPECT_EQ(toDebugString(encoding),
        "RtpEncodingParameters(rid: none, isActive: true, minBitrateBps: none, maxBitrateBps: 1700000, "
        "maxFramerate: 30.0, scaleResolutionDownBy: none, bitratePriority: 1.0, networkPriority: low)");
    encoding.rid = "q";
    encoding.isActive = false;
    encoding.scaleResolutionDownBy = 4.0;
    encoding.bitratePriority = 0.5;
    encoding.networkPriority = kovra::webrtc::Priority::veryLow;
    EXPECT_EQ(toDebugString(encoding),
        "RtpEncodingParameters(rid: q, isActive: false, minBitrateBps: none, maxBitrateBps: 1700000, "
        "maxFramerate: 30.0, scaleResolutionDownBy: 4.0, bitratePriority: 0.5, networkPriority: veryLow)");

    kovra::platform::CameraFormat format;
    format.frameRateRanges = { { 15, 30 }, { 5, 10 } };
    EXPECT_EQ(toDebugString(format), "Format(fps: 5.0...30.0)");
    format.frameRateRanges.clear();
    EXPECT_EQ(toDebugString(format), "Format(fps: 0.0...0.0)");
}
