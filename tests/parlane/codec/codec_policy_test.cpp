#include "parlane/codec/codec_switches.h"
#include "parlane/codec/kovra_decoder_policy.h"
#include "parlane/codec/kovra_rate_policy.h"
#include "parlane/codec/kovra_sharp_ladder.h"
#include "parlane/codec/kovra_video_policy.h"
#include "platform/defaults.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>

using namespace parlane;

namespace {

// Sets or removes an environment variable for the scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value)
        : name_(name)
    {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv()
    {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

} // namespace

TEST(KovraVideoPolicyTest, EnvironmentOverridesStoredSwitches)
{
    struct Case {
        const char* chromaEnv;
        const char* depthEnv;
        bool stored444;
        bool storedTen;
        bool chroma444;
        bool tenBit;
    };
    const Case cases[] = {
        { "420", nullptr, true, false, false, false },
        { "444", nullptr, false, false, true, false },
        { nullptr, nullptr, true, false, true, false },
        { "", "10", true, false, false, true },
        { nullptr, "10 ", false, true, false, false }, // trailing blank is not "10"
        { nullptr, nullptr, false, true, false, true },
    };
    for (const auto& c : cases) {
        ScopedEnv chroma("KOVRA_CHROMA", c.chromaEnv);
        ScopedEnv depth("KOVRA_DEPTH", c.depthEnv);
        KovraVideoPolicy::set(c.stored444, c.storedTen);
        EXPECT_EQ(KovraVideoPolicy::chroma444(), c.chroma444);
        EXPECT_EQ(KovraVideoPolicy::tenBit(), c.tenBit);
        EXPECT_EQ(KovraVideoPolicy::chromaLabel(), c.chroma444 ? "444" : "420");
        EXPECT_EQ(KovraVideoPolicy::depthLabel(), c.tenBit ? 10 : 8);
    }
    KovraVideoPolicy::set(false, false);
}

TEST(KovraVideoPolicyTest, ReportsResetAndLogSinkGetsPrefix)
{
    KovraVideoPolicy::setObserved(ObservedProfile { "444", 10 });
    KovraVideoPolicy::setFallback(true);
    KovraVideoPolicy::resetReports();
    EXPECT_FALSE(KovraVideoPolicy::observed());
    EXPECT_FALSE(KovraVideoPolicy::fallbackEngaged());

    std::vector<std::string> lines;
    // The sink may read the policy itself: it is called outside the lock.
    KovraVideoPolicy::setLog([&](const std::string& line) {
        lines.push_back(line);
        (void)KovraVideoPolicy::fallbackEngaged();
    });
    KovraVideoPolicy::log("kovradec: hello");
    KovraVideoPolicy::setLog(nullptr);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "kovraenc: kovradec: hello");
    testing::internal::CaptureStdout();
    KovraVideoPolicy::log("to stdout");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "kovraenc: to stdout\n");
}

TEST(KovraDecoderPolicyTest, EnabledFollowsEnvironmentThenDefaults)
{
    struct Case {
        const char* env;
        std::optional<bool> stockDefault;
        bool enabled;
    };
    const Case cases[] = {
        { nullptr, std::nullopt, true },
        { "1", std::nullopt, false },
        { "0", true, false },
        { "true", false, true },
        { "true", std::nullopt, true },
        { "yes", true, false },
    };
    for (const auto& c : cases) {
        ScopedEnv env("KOVRA_STOCK_DECODER", c.env);
        setDefaultsReader([&](const std::string& key) -> std::optional<bool> {
            return key == "kovra.decoder.stock" ? c.stockDefault : std::nullopt;
        });
        EXPECT_EQ(KovraDecoderPolicy::enabled(), c.enabled) << (c.env ? c.env : "(absent)");
    }
    setDefaultsReader(nullptr);
    KovraDecoderPolicy::setLastFormat("BGRA");
    KovraDecoderPolicy::setFallback(true);
    KovraDecoderPolicy::clear();
    EXPECT_EQ(KovraDecoderPolicy::lastOutputFormat(), "");
    EXPECT_FALSE(KovraDecoderPolicy::fallbackEngaged());
}

TEST(KovraSharpLadderTest, ParseAndRungMoves)
{
    struct ParseCase {
        const char* text;
        std::optional<std::vector<double>> result;
    };
    const ParseCase parses[] = {
        { "0.95, 0.85 ,0.7", std::vector<double> { 0.95, 0.85, 0.7 } },
        { "0.9", std::vector<double> { 0.9 } },
        { "0.9,0.9", std::nullopt },
        { "0.8,0.9", std::nullopt },
        { "0.9,,0.8", std::nullopt },
        { "1.2", std::nullopt },
        { "0.99,0.9,0.8,0.7,0.6", std::nullopt },
        { "0.9x", std::nullopt },
    };
    for (const auto& c : parses)
        EXPECT_EQ(KovraSharpLadder::parse(c.text), c.result) << c.text;

    const std::vector<double> ladder { 0.9, 0.8, 0.7 };
    // Under 40 % of the budget moves up one rung; only when the session matches the rung.
    EXPECT_EQ(KovraSharpLadder::rungAfterSend(0.8, 1, 399, 1000, ladder), 0);
    EXPECT_EQ(KovraSharpLadder::rungAfterSend(0.8, 1, 400, 1000, ladder), 1);
    EXPECT_EQ(KovraSharpLadder::rungAfterSend(0.9, 1, 1, 1000, ladder), 1);
    EXPECT_EQ(KovraSharpLadder::rungAfterSend(0.9, 0, 1, 1000, ladder), 0);
    EXPECT_EQ(KovraSharpLadder::rungAfterSend(0.7, 3, 1, 1000, ladder), 3);
    EXPECT_EQ(KovraSharpLadder::rungAfterOverflow(0.9, 0, ladder), 1);
    EXPECT_EQ(KovraSharpLadder::rungAfterOverflow(0.7, 0, ladder), std::nullopt);
    EXPECT_EQ(KovraSharpLadder::rungAfterOverflow(0.55, 1, ladder), 2); // no match: from the rung
}

TEST(KovraRatePolicyTest, PinSkipsSmallIncreasesAndRepinsOtherwise)
{
    struct Case {
        int64_t pinned;
        int64_t next;
        int skipped;
        bool skip;
        const char* line;
    };
    const Case cases[] = {
        { 10000000, 14000000, 0, true, nullptr },
        { 10000000, 15000000, 1, true, nullptr },
        { 10000000, 10000000, 0, true, nullptr },
        { 10000000, 15001000, 2, false,
            "rate pin: re-pinning 10000 -> 15001 kbps (moved more than 50%) after 2 skipped updates" },
        { 15001000, 9000000, 0, false,
            "rate pin: re-pinning 15001 -> 9000 kbps (decrease) after 0 skipped updates" },
        { 0, 9000000, 0, false, nullptr },
    };
    for (const auto& c : cases) {
        auto decision = decideRatePin(c.pinned, c.next, 50, c.skipped);
        EXPECT_EQ(decision.skip, c.skip) << c.next;
        EXPECT_EQ(decision.line, c.line ? std::optional<std::string>(c.line) : std::nullopt);
    }
}

TEST(KovraRatePolicyTest, SettingsFloorAndCap)
{
    auto settings = rateSettingsFrom("1", "4", "3000", "500");
    EXPECT_TRUE(settings.pinEnabled);
    EXPECT_EQ(settings.pinPct, 50);
    EXPECT_EQ(settings.floorBps, 3000000);
    EXPECT_EQ(settings.capBps, 0);
    ASSERT_EQ(settings.lines.size(), 1u);
    EXPECT_EQ(settings.lines[0], "KOVRA_VT_AVG_CAP_KBPS='500' rejected (want 1000...200000); cap off");
    EXPECT_EQ(rateSettingsFrom("0", "401", std::nullopt, std::nullopt).pinPct, 50);
    EXPECT_EQ(rateSettingsFrom(std::nullopt, "400", std::nullopt, std::nullopt).pinPct, 400);
    EXPECT_FALSE(rateSettingsFrom(std::nullopt, std::nullopt, "", std::nullopt).lines.empty());

    EXPECT_EQ(averageBitRate(2000000, 3000000, 0).bps, 3000000);
    EXPECT_EQ(averageBitRate(9000000, 0, 4000000).bps, 4000000);
    auto conflict = averageBitRate(2000000, 8000000, 4000000);
    EXPECT_TRUE(conflict.conflicting);
    EXPECT_EQ(conflict.bps, 2000000);
}

TEST(KovraRatePolicyTest, ExtraPropertiesParseInOrder)
{
    auto pieces
        = parseExtraProperties(" EnableLTR = true,,Quality=0.9,Bogus,=x=5,MaxFrameDelayCount=-2,Key=");
    ASSERT_EQ(pieces.size(), 6u);
    ASSERT_TRUE(pieces[0].property);
    EXPECT_EQ(pieces[0].property->key, "EnableLTR");
    EXPECT_EQ(std::get<bool>(pieces[0].property->value), true);
    EXPECT_EQ(pieces[1].line, "KOVRA_VT_PROPS: ignored non-numeric 'Quality=0.9'");
    EXPECT_EQ(pieces[2].line, "KOVRA_VT_PROPS: ignored malformed 'Bogus'");
    ASSERT_TRUE(pieces[3].property); // the leading "=" is skipped: key "=x", value 5
    EXPECT_EQ(pieces[3].property->key, "=x");
    EXPECT_EQ(std::get<int64_t>(pieces[3].property->value), 5);
    EXPECT_EQ(std::get<int64_t>(pieces[4].property->value), -2);
    EXPECT_EQ(pieces[5].line, "KOVRA_VT_PROPS: ignored malformed 'Key='");
}

TEST(CodecSwitchesTest, DefaultsSwitchesComeFromTheAppSettings)
{
    kovra::test::TempHome home;
    setDefaultsReader(nullptr);
    EXPECT_FALSE(defaultsBool("kovra.decoder.stock"));
    ASSERT_TRUE(kovra::platform::Defaults::standard().setBool("kovra.decoder.stock", true));
    EXPECT_TRUE(defaultsBool("kovra.decoder.stock"));
}
