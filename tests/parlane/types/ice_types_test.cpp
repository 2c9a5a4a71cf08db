#include "parlane/support/parlane_error.h"
#include "parlane/types/coding_error.h"
#include "parlane/types/ice_types.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

using namespace parlane;
using nlohmann::json;

namespace {
const std::string kLine = "candidate:1 1 udp 2122260223 127.0.0.1 50000 typ host generation 0";
}

TEST(IceCandidateTest, JsonHasTheTrickleMembers)
{
    const IceCandidate withoutMid { kLine, 0, std::nullopt };
    EXPECT_EQ(
        json::parse(withoutMid.toJsonString()), (json { { "candidate", kLine }, { "sdpMLineIndex", 0 } }));

    const IceCandidate withMid { kLine, 1, "0" };
    EXPECT_EQ(json::parse(withMid.toJsonString()),
        (json { { "candidate", kLine }, { "sdpMLineIndex", 1 }, { "sdpMid", "0" } }));
}

TEST(IceCandidateTest, RoundTripKeepsAllFields)
{
    const IceCandidate cases[] = {
        { kLine, 0, std::nullopt },
        { kLine, -1, "audio" },
        { "", 2147483647, "" },
        { "candidate:é \"quoted\" \\ line", 3, "v\n" },
    };
    for (const auto& candidate : cases) {
        EXPECT_EQ(IceCandidate::fromJsonString(candidate.toJsonString()), candidate) << candidate.sdp;
    }
}

TEST(IceCandidateTest, DecodingAcceptsTheTrickleFormVariants)
{
    struct Row {
        const char* text;
        IceCandidate expected;
    };
    const Row rows[] = {
        { R"({"candidate":"c","sdpMLineIndex":0,"sdpMid":null})", { "c", 0, std::nullopt } },
        { R"({"candidate":"c","sdpMLineIndex":0})", { "c", 0, std::nullopt } },
        { R"({"sdpMid":"1","sdpMLineIndex":-1,"candidate":"c","usernameFragment":"u"})", { "c", -1, "1" } },
        { R"({"candidate":"c","sdpMLineIndex":2.0})", { "c", 2, std::nullopt } },
        { R"({"candidate":"c","sdpMLineIndex":-2147483648})", { "c", -2147483647 - 1, std::nullopt } },
    };
    for (const auto& row : rows) {
        EXPECT_EQ(IceCandidate::fromJsonString(row.text), row.expected) << row.text;
    }
}

TEST(IceCandidateTest, MalformedTextFailsWithoutCrashing)
{
    const char* bad[] = {
        R"({"sdp":"c","sdpMLineIndex":0})", // line under the field name, not "candidate"
        R"({"candidate":"c"})",
        R"({"sdpMLineIndex":0})",
        R"({"candidate":"c","sdpMLineIndex":2147483648})",
        R"({"candidate":"c","sdpMLineIndex":-2147483649})",
        R"({"candidate":"c","sdpMLineIndex":1.5})",
        R"({"candidate":"c","sdpMLineIndex":"0"})",
        R"({"candidate":"c","sdpMLineIndex":null})",
        R"({"candidate":7,"sdpMLineIndex":0})",
        R"({"candidate":"c","sdpMLineIndex":0,"sdpMid":3})",
        R"(["c",0])",
        R"({"candidate":"c",)",
        "",
        "\xff\xfe",
    };
    for (const char* text : bad) {
        EXPECT_THROW(IceCandidate::fromJsonString(text), DecodingError) << text;
    }
}

TEST(IceCandidateTest, InvalidUtf8CannotBeEncoded)
{
    const IceCandidate broken { "candidate:\xff", 0, std::nullopt };
    try {
        broken.toJsonString();
        FAIL() << "expected a failure";
    } catch (const ParlaneError& error) {
        EXPECT_EQ(error.type(), ParlaneErrorType::failedToConvertData);
        EXPECT_EQ(error.message(), "Failed to convert Data to String");
    }
}

TEST(IceServerTest, PolicyRawValues)
{
    EXPECT_EQ(iceTransportPolicyFromRaw(3), IceTransportPolicy::all);
    EXPECT_EQ(iceTransportPolicyFromRaw(1), IceTransportPolicy::relay);
    EXPECT_EQ(iceTransportPolicyFromRaw(4), std::nullopt);
    const auto server = IceServer::make({}, "", std::nullopt);
    EXPECT_TRUE(server->urls().empty());
    EXPECT_EQ(server->username(), "");
    EXPECT_EQ(server->credential(), std::nullopt);
}
