#include "parlane/support/stream_id.h"

#include <gtest/gtest.h>

using namespace parlane;
using kovra::platform::CameraDevice;
using kovra::platform::CameraPosition;

TEST(StreamIdTest, ParsesStreamIds)
{
    const struct {
        const char* text;
        const char* participant;
        std::optional<std::string> stream;
        std::optional<std::string> track;
    } cases[] = {
        { "PA_abc|TR_xyz", "PA_abc", std::nullopt, "TR_xyz" },
        { "PA_abc|camera", "PA_abc", "camera", std::nullopt },
        { "PA_abc", "PA_abc", std::nullopt, std::nullopt },
        { "|PA_abc|", "|PA_abc|", std::nullopt, std::nullopt },
        { "a|b|TR_c", "a", "b", std::nullopt },
        { "a||TR_c", "a", std::nullopt, "TR_c" },
        { "", "", std::nullopt, std::nullopt },
    };
    for (const auto& c : cases) {
        const auto result = parse(c.text);
        EXPECT_EQ(result.participantSid.stringValue(), c.participant) << c.text;
        EXPECT_EQ(result.streamId, c.stream) << c.text;
        EXPECT_EQ(result.trackId ? std::optional<std::string>(result.trackId->stringValue()) : std::nullopt,
            c.track)
            << c.text;
    }
}

TEST(StreamIdTest, CameraFacingPositions)
{
    auto camera = [](std::string id, std::string type, CameraPosition position) {
        CameraDevice device;
        device.uniqueId = std::move(id);
        device.deviceType = std::move(type);
        device.position = position;
        return device;
    };
    const auto external = camera("ext", kovra::platform::cameraTypeExternal, CameraPosition::unspecified);
    const auto builtIn
        = camera("wide", kovra::platform::cameraTypeBuiltInWideAngle, CameraPosition::unspecified);
    const auto back = camera("back", kovra::platform::cameraTypeBuiltInWideAngle, CameraPosition::back);
    EXPECT_EQ(facingPosition(external), CameraPosition::unspecified);
    EXPECT_EQ(facingPosition(builtIn), CameraPosition::front);
    EXPECT_EQ(facingPosition(back), CameraPosition::back);
    EXPECT_EQ(singleDeviceforEachPosition({ external, builtIn, back }),
        (std::vector<CameraDevice> { builtIn, back }));
    EXPECT_EQ(singleDeviceforEachPosition({ back, external, back }), (std::vector<CameraDevice> { back }));
    EXPECT_TRUE(singleDeviceforEachPosition({ external }).empty());
}
