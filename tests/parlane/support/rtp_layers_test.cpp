#include "parlane/support/rtp_layers.h"

#include <gtest/gtest.h>

using namespace parlane;
using kovra::webrtc::RtpCodecCapability;
using kovra::webrtc::RtpEncodingParameters;

namespace {

zadivur::SubscribedQuality sq(int quality, bool enabled)
{
    zadivur::SubscribedQuality entry;
    entry.set_quality(static_cast<zadivur::VideoQuality>(quality));
    entry.set_enabled(enabled);
    return entry;
}

std::vector<RtpEncodingParameters> layers(std::vector<std::optional<std::string>> rids, bool active = true,
    std::optional<std::string> mode = std::nullopt)
{
    std::vector<RtpEncodingParameters> result;
    for (auto& rid : rids) {
        RtpEncodingParameters e;
        e.rid = rid;
        e.isActive = active;
        e.scalabilityMode = mode;
        result.push_back(e);
    }
    return result;
}

std::vector<bool> flags(const std::vector<RtpEncodingParameters>& encodings)
{
    std::vector<bool> result;
    for (const auto& e : encodings) {
        result.push_back(e.isActive);
    }
    return result;
}

constexpr int LOW = zadivur::LOW, MEDIUM = zadivur::MEDIUM, HIGH = zadivur::HIGH, OFF = zadivur::OFF;

} // namespace

TEST(RtpLayersTest, HighestNeededQuality)
{
    EXPECT_EQ(highest({}), zadivur::OFF);
    EXPECT_EQ(highest({ sq(HIGH, false), sq(LOW, true) }), zadivur::LOW);
    EXPECT_EQ(highest({ sq(LOW, true), sq(HIGH, true), sq(MEDIUM, true) }), zadivur::HIGH);
    EXPECT_EQ(highest({ sq(OFF, true), sq(17, true) }), zadivur::OFF);
}

TEST(RtpLayersTest, LayerActivation)
{
    const struct {
        const char* name;
        std::vector<RtpEncodingParameters> encodings;
        SubscribedQualities qualities;
        std::vector<bool> expected;
        bool changed;
    } cases[] = {
        { "medium off", layers({ "q", "h", "f" }), { sq(LOW, true), sq(MEDIUM, false), sq(HIGH, true) },
            { true, false, true }, true },
        { "same again", layers({ "q", "h", "f" }), { sq(LOW, true), sq(MEDIUM, true), sq(HIGH, true) },
            { true, true, true }, false },
        { "off and unknown never touch layers", layers({ "q", "h", "f" }), { sq(OFF, false), sq(9, false) },
            { true, true, true }, false },
        { "missing layer skipped", layers({ "q", "h" }), { sq(HIGH, false), sq(LOW, false) }, { false, true },
            true },
        { "empty list on simulcast", layers({ "q", "h", "f" }), {}, { true, true, true }, false },
        { "single encoding follows first entry", layers({ std::nullopt }), { sq(HIGH, false), sq(LOW, true) },
            { false }, true },
        { "single encoding empty list", layers({ std::nullopt }), {}, { true }, false },
        { "svc on by any needed quality", layers({ std::nullopt }, false, "L3T3_KEY"),
            { sq(LOW, false), sq(MEDIUM, true) }, { true }, true },
        { "svc already on", layers({ std::nullopt }, true, "L1T3"), { sq(HIGH, true) }, { true }, false },
        { "svc off when nothing enabled", layers({ std::nullopt }, true, "L3T3_KEY"),
            { sq(LOW, false), sq(HIGH, false) }, { false }, true },
        { "svc off on only OFF", layers({ std::nullopt }, true, "L3T3"), { sq(OFF, true) }, { false }, true },
        { "svc off on empty list", layers({ std::nullopt }, true, "L3T3_KEY_SHIFT"), {}, { false }, true },
        { "unknown mode is not svc", layers({ std::nullopt }, true, "L2T2"), { sq(HIGH, false) }, { false },
            true },
    };
    for (auto c : cases) {
        EXPECT_EQ(applySubscribedQualities(c.encodings, c.qualities), c.changed) << c.name;
        EXPECT_EQ(flags(c.encodings), c.expected) << c.name;
    }
}

TEST(RtpLayersTest, CodecPreferenceOrder)
{
    auto cap = [](std::string name, std::string profile = {}) {
        RtpCodecCapability c;
        c.name = std::move(name);
        if (!profile.empty()) {
            c.parameters["profile-level-id"] = profile;
        }
        return c;
    };
    const std::vector<RtpCodecCapability> capabilities { cap("VP8"), cap("H264", "42e01f"), cap("VP9"),
        cap("H264", "640c1f"), cap("AV1") };
    const auto names = [](const std::vector<RtpCodecCapability>& list) {
        std::vector<std::string> result;
        for (const auto& c : list) {
            result.push_back(
                c.name + (c.parameters.empty() ? "" : "/" + c.parameters.at("profile-level-id")));
        }
        return result;
    };
    EXPECT_EQ(names(orderCodecPreferences(
                  capabilities, VideoCodec("h264", false, false), VideoCodec("vp9", false, true))),
        (std::vector<std::string> { "H264/42e01f", "H264/640c1f", "VP8", "AV1" }));
    EXPECT_EQ(names(orderCodecPreferences(capabilities, VideoCodec("av1", false, true))),
        (std::vector<std::string> { "AV1", "VP8", "H264/42e01f", "VP9", "H264/640c1f" }));
    EXPECT_EQ(names(orderCodecPreferences(
                  capabilities, VideoCodec("h265", false, false), VideoCodec("vp8", false, false))),
        (std::vector<std::string> { "H264/42e01f", "VP9", "H264/640c1f", "AV1" }));
}
