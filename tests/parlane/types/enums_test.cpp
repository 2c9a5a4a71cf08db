#include "parlane/types/connection_state.h"
#include "parlane/types/priority.h"
#include "parlane/types/protocol_version.h"
#include "parlane/types/video_quality.h"

#include <gtest/gtest.h>

using namespace parlane;

TEST(ProtocolVersionTest, RawValuesOutsideTheCasesGiveNothing)
{
    EXPECT_EQ(protocolVersionFromRaw(7), std::nullopt);
    EXPECT_EQ(protocolVersionFromRaw(17), std::nullopt);
    EXPECT_EQ(protocolVersionFromRaw(8), ProtocolVersion::v8);
    EXPECT_EQ(protocolVersionFromRaw(16), ProtocolVersion::v16);
    EXPECT_EQ(clientProtocolFromRaw(2), std::nullopt);
    EXPECT_EQ(clientProtocolFromRaw(0), ClientProtocol::v0);
}

TEST(ProtocolVersionTest, OrderIsNumericAndTextsAreFixed)
{
    EXPECT_LT(ProtocolVersion::v9, ProtocolVersion::v10);
    EXPECT_LT(ClientProtocol::v0, ClientProtocol::v1);
    EXPECT_EQ(description(ProtocolVersion::v16), "16");
    EXPECT_EQ(description(ProtocolVersion::v9), "9");
    EXPECT_EQ(description(ClientProtocol::v1), "v1");
    EXPECT_EQ(description(ClientProtocol::v0), "v0");
}

TEST(ProtocolVersionTest, ServerClientProtocolIsV1OnlyForExactlyOne)
{
    EXPECT_EQ(clientProtocolFromServer(1), ClientProtocol::v1);
    EXPECT_EQ(clientProtocolFromServer(2), ClientProtocol::v0);
    EXPECT_EQ(clientProtocolFromServer(0), ClientProtocol::v0);
    EXPECT_EQ(clientProtocolFromServer(-1), ClientProtocol::v0);
}

TEST(ConnectionStateTest, TearingDownAndTexts)
{
    struct Row {
        ConnectionState state;
        bool tearingDown;
        const char* text;
    };
    const Row rows[] = {
        { ConnectionState::disconnected, true, "disconnected" },
        { ConnectionState::connecting, false, "connecting" },
        { ConnectionState::reconnecting, false, "reconnecting" },
        { ConnectionState::connected, false, "connected" },
        { ConnectionState::disconnecting, true, "disconnecting" },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(isTearingDown(row.state), row.tearingDown) << row.text;
        EXPECT_EQ(description(row.state), row.text);
        EXPECT_EQ(connectionStateFromRaw(static_cast<int>(row.state)), row.state);
    }
    EXPECT_EQ(connectionStateFromRaw(5), std::nullopt);
    EXPECT_EQ(connectionStateFromRaw(-1), std::nullopt);
    EXPECT_EQ(description(ReconnectMode::full), "full");
    EXPECT_EQ(description(ReconnectMode::quick), "quick");
    EXPECT_EQ(reconnectModeFromRaw(2), std::nullopt);
}

TEST(ConnectionQualityTest, ProtocolValuesMapByMeaningNotNumber)
{
    // The protocol numbers differ from ours (POOR is 0 there); unknown values must not become lost.
    EXPECT_EQ(toParlaneType(zadivur::POOR), ConnectionQuality::poor);
    EXPECT_EQ(toParlaneType(zadivur::GOOD), ConnectionQuality::good);
    EXPECT_EQ(toParlaneType(zadivur::EXCELLENT), ConnectionQuality::excellent);
    EXPECT_EQ(toParlaneType(zadivur::LOST), ConnectionQuality::lost);
    EXPECT_EQ(toParlaneType(static_cast<zadivur::ConnectionQuality>(42)), ConnectionQuality::unknown);
    EXPECT_LT(ConnectionQuality::lost, ConnectionQuality::excellent);
    EXPECT_EQ(connectionQualityFromRaw(5), std::nullopt);
}

TEST(VideoQualityTest, ScalabilityModeTextIsExact)
{
    EXPECT_EQ(scalabilityModeFromString(std::string("L3T3_KEY")), ScalabilityMode::L3T3_KEY);
    EXPECT_EQ(static_cast<int>(*scalabilityModeFromString(std::string("L3T3_KEY"))), 2);
    for (const char* bad : { "l3t3", "L3T3 ", "L2T3", "" }) {
        EXPECT_EQ(scalabilityModeFromString(std::string(bad)), std::nullopt) << bad;
    }
    EXPECT_EQ(scalabilityModeFromString(std::nullopt), std::nullopt);
    EXPECT_EQ(description(ScalabilityMode::L1T3), "ScalabilityMode(L1T3)");
    EXPECT_EQ(spatialLayers(ScalabilityMode::L1T3), 1);
    EXPECT_EQ(temporalLayers(ScalabilityMode::L1T3), 3);
    EXPECT_EQ(spatialLayers(ScalabilityMode::L3T3_KEY_SHIFT), 3);
    EXPECT_EQ(scalabilityModeFromRaw(0), std::nullopt);
    EXPECT_EQ(scalabilityModeFromRaw(5), std::nullopt);
}

TEST(VideoQualityTest, ProtocolQualityRankAndRidLookup)
{
    EXPECT_TRUE(videoQualityLess(zadivur::OFF, zadivur::LOW));
    EXPECT_TRUE(videoQualityLess(zadivur::LOW, zadivur::MEDIUM));
    EXPECT_TRUE(videoQualityLess(zadivur::MEDIUM, zadivur::HIGH));
    const auto unrecognized = static_cast<zadivur::VideoQuality>(9);
    EXPECT_FALSE(videoQualityLess(zadivur::OFF, unrecognized));
    EXPECT_FALSE(videoQualityLess(unrecognized, zadivur::OFF));

    EXPECT_EQ(videoQualityFromRid(std::string("f")), zadivur::HIGH);
    EXPECT_EQ(videoQualityFromRid(std::string("h")), zadivur::MEDIUM);
    EXPECT_EQ(videoQualityFromRid(std::string("q")), zadivur::LOW);
    EXPECT_EQ(videoQualityFromRid(std::string("Q")), std::nullopt);
    EXPECT_EQ(videoQualityFromRid(std::nullopt), std::nullopt);

    EXPECT_EQ(toPBType(VideoQuality::low), zadivur::LOW);
    EXPECT_EQ(toPBType(VideoQuality::medium), zadivur::MEDIUM);
    EXPECT_EQ(toPBType(VideoQuality::high), zadivur::HIGH);
    EXPECT_EQ(videoQualityRIDs()[0], "q");
    EXPECT_EQ(videoQualityRIDs()[2], "f");
}

TEST(VideoQualityTest, DegradationPreferenceToRtc)
{
    EXPECT_EQ(toRTCType(DegradationPreference::automatic), std::nullopt);
    EXPECT_EQ(toRTCType(DegradationPreference::disabled), 0);
    EXPECT_EQ(toRTCType(DegradationPreference::maintainFramerate), 1);
    EXPECT_EQ(toRTCType(DegradationPreference::maintainResolution), 2);
    EXPECT_EQ(toRTCType(DegradationPreference::balanced), 3);
    EXPECT_EQ(toRTCType(DegradationPreference::maintainFramerateAndResolution), 0);
    EXPECT_EQ(degradationPreferenceFromRaw(6), std::nullopt);
}

TEST(PriorityTest, FactorsAndNetworkValues)
{
    EXPECT_EQ(bitratePriorityFactor(Priority::high), 4.0);
    EXPECT_EQ(networkPriorityValue(Priority::high), 3);
    EXPECT_EQ(bitratePriorityFactor(Priority::veryLow), 0.5);
    EXPECT_EQ(bitratePriorityFactor(Priority::medium), 2.0);
    EXPECT_EQ(priorityFromRaw(4), std::nullopt);
    EXPECT_EQ(priorityFromRaw(1), Priority::low);
}
