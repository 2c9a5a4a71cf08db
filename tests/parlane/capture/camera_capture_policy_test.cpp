// The camera capturer's choices: device, format and frame rate, and the centre crop.

#include "parlane/track/capturers/camera_capture_policy.h"

#include <gtest/gtest.h>

using namespace parlane;
using kovra::platform::CameraDevice;
using kovra::platform::CameraFormat;
namespace kp = kovra::platform;
using kovra::platform::FrameRateRange;

namespace {

CameraFormat fmt(int w, int h, std::vector<FrameRateRange> ranges = { { 1, 30 } }, uint32_t code = 0x59555956)
{
    return CameraFormat { w, h, code, std::move(ranges) };
}

CameraDevice cam(
    const char* id, kp::CameraPosition position, const char* type = kovra::platform::cameraTypeExternal)
{
    CameraDevice d;
    d.uniqueId = id;
    d.localizedName = id;
    d.deviceType = type;
    d.position = position;
    return d;
}

} // namespace

TEST(CameraCapturePolicy, FpsRangeAccumulatesFromZero)
{
    struct Case {
        std::vector<FrameRateRange> ranges;
        std::pair<int, int> expected;
    };
    const Case cases[] = {
        { {}, { 0, 0 } },
        { { { 5, 25 } }, { 0, 25 } },
        { { { 5.9, 29.97 }, { 1, 60.5 } }, { 0, 60 } },
        { { { 0, 0 } }, { 0, 0 } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(fpsRange(fmt(640, 480, c.ranges)), c.expected);
    EXPECT_EQ(clampFps(30, { 0, 25 }), 25);
    EXPECT_EQ(clampFps(1, { 0, 25 }), 1);
    EXPECT_EQ(clampFps(-3, { 0, 25 }), 0);
}

TEST(CameraCapturePolicy, DeviceByTypeThenPositionThenFacingPriority)
{
    const std::vector<CameraDevice> devices { cam("usb", kp::CameraPosition::unspecified),
        cam("builtin", kp::CameraPosition::unspecified, kovra::platform::cameraTypeBuiltInWideAngle),
        cam("rear", kp::CameraPosition::back, kovra::platform::cameraTypeBuiltInWideAngle) };
    struct Case {
        std::optional<std::string> type;
        int position;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        { std::nullopt, 0, "usb" }, // first of the asked (unspecified) position
        { std::nullopt, 1, "rear" },
        { std::nullopt, 2, "builtin" }, // nobody faces front: the built-in camera sorts as front
        { std::string(kovra::platform::cameraTypeExternal), 1, "usb" }, // "rear" filtered out by type
        { std::string("continuityCamera"), 0, std::nullopt }, // nothing left after the type filter
    };
    for (const auto& c : cases) {
        const auto chosen = chooseCameraDevice(devices, c.type, c.position);
        EXPECT_EQ(chosen ? std::optional(chosen->uniqueId) : std::nullopt, c.expected)
            << c.type.value_or("-") << " " << c.position;
    }
    EXPECT_EQ(cameraPositionDescription(0), "unspecified");
    EXPECT_EQ(cameraPositionDescription(2), "front");
    EXPECT_EQ(cameraPositionDescription(7), "unknown");
}

TEST(CameraCapturePolicy, FormatChoiceFollowsPredicatesDistanceAndArea)
{
    const auto f640 = fmt(640, 480);
    const auto f720 = fmt(1280, 720, { { 1, 25 } });
    const auto f1080 = fmt(1920, 1080);
    const auto f720b = fmt(1280, 720, { { 1, 60 } }, 0x4d4a5047);
    struct Case {
        const char* name;
        std::vector<CameraFormat> formats;
        Dimensions target;
        int64_t fps;
        std::optional<std::string> preferred;
        std::optional<std::pair<int, int>> size;
        std::string predicate;
    };
    const Case cases[] = {
        { "aspect and fps", { f1080, f640, f720b }, Dimensions(1280, 720), 30, {}, std::pair(1280, 720),
            "aspectRatio, fps" },
        { "aspect only", { f640, f720 }, Dimensions(1280, 720), 30, {}, std::pair(1280, 720), "aspectRatio" },
        { "fps only", { f640 }, Dimensions(1280, 720), 30, {}, std::pair(640, 480), "fps" },
        { "fallback", { fmt(640, 480, { { 1, 15 } }) }, Dimensions(1280, 720), 30, {}, std::pair(640, 480),
            "(fallback)" },
        { "nearest wins over larger", { f1080, f720b }, Dimensions(1280, 720), 30, {}, std::pair(1280, 720),
            "aspectRatio, fps" },
        { "preferred", { f640, f1080 }, Dimensions(1280, 720), 30, f1080.description(), std::pair(1920, 1080),
            "preferred" },
        { "preferred not offered", { f640, f720b }, Dimensions(1280, 720), 30, fmt(800, 600).description(),
            std::pair(1280, 720), "aspectRatio, fps" },
        { "empty", {}, Dimensions(1280, 720), 30, {}, std::nullopt, "" },
    };
    for (const auto& c : cases) {
        const auto choice
            = chooseCaptureFormat(sortedFormatCandidates(c.formats), c.target, c.fps, c.preferred);
        ASSERT_EQ(choice.has_value(), c.size.has_value()) << c.name;
        if (!choice)
            continue;
        EXPECT_EQ(std::pair(choice->candidate.dimensions.width, choice->candidate.dimensions.height), *c.size)
            << c.name;
        EXPECT_EQ(choice->predicateName, c.predicate) << c.name;
    }
}

TEST(CameraCapturePolicy, EqualDistanceTakesSmallerAreaThenListedOrder)
{
    // Both 10 px from 1000x700 and both pass "fps"; the smaller one wins.
    const auto small = fmt(990, 700);
    const auto large = fmt(1000, 710);
    auto choice
        = chooseCaptureFormat(sortedFormatCandidates({ large, small }), Dimensions(1000, 700), 30, {});
    ASSERT_TRUE(choice);
    EXPECT_EQ(choice->candidate.dimensions, Dimensions(990, 700));

    // Same size and area: the library's order decides.
    const auto first = fmt(800, 600, { { 1, 30 } }, 1);
    const auto second = fmt(800, 600, { { 1, 30 } }, 2);
    choice = chooseCaptureFormat(sortedFormatCandidates({ first, second }), Dimensions(800, 600), 30, {});
    EXPECT_EQ(choice->candidate.format.sourcePixelFormat, 1u);
    EXPECT_EQ(sortedFormatCandidates({ first, second }).front().description(),
        "(dimensions: Dimensions(800x600), Format(fps: 0...30))");
}

TEST(CameraCapturePolicy, CentreCropKeepsTheTargetShape)
{
    struct Case {
        int w, h, tw, th;
        std::optional<CenterCrop> expected;
    };
    const Case cases[] = {
        { 1920, 1080, 1280, 720, CenterCrop { 0, 0, 1920, 1080, 1280, 720 } },
        { 640, 480, 1280, 720, CenterCrop { 0, 60, 640, 360, 640, 360 } },
        { 1280, 720, 480, 480, CenterCrop { 280, 0, 720, 720, 480, 480 } },
        { 640, 480, 0, 0, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(cropAndScaleFromCenter(c.w, c.h, c.tw, c.th), c.expected) << c.w << "x" << c.h;
}
