// The vocabulary's table, its set of ids and the leg words.
#include "app/journal/usage_codec.h"
#include "app/journal/usage_vocabulary.h"

#include <gtest/gtest.h>

namespace {

using namespace kovra;

TEST(UsageVocabulary, TheTableInOrder)
{
    const auto& table = UsageVocabulary::vocabulary();
    ASSERT_EQ(table.size(), 59u);
    EXPECT_EQ(UsageVocabulary::known().size(), 59u);
    EXPECT_EQ(table.front().id, "ribbon.search");
    EXPECT_EQ(table.back().id, "session.ended");
    EXPECT_EQ(
        table[12], (UsageDef { "ribbon.fullscreen", "Ribbon: Full Screen", UsageDef::Group::ribbon, true }));
    EXPECT_EQ(table[49],
        (UsageDef {
            "quality.autoCap", "Tier chosen: Auto (cap to window)", UsageDef::Group::quality, true }));
    EXPECT_EQ(table[50], (UsageDef { "leg.chosen", "Leg chosen", UsageDef::Group::leg, false }));
    EXPECT_EQ(table[53].label, "Connect outcome: timedOut");
    int features = 0;
    for (const auto& def : table) {
        const bool controlGroup = def.group == UsageDef::Group::ribbon || def.group == UsageDef::Group::menu
            || def.group == UsageDef::Group::settings || def.group == UsageDef::Group::quality;
        EXPECT_EQ(def.feature, controlGroup) << def.id;
        features += def.feature;
        EXPECT_EQ(UsageDef::groupFromText(UsageDef::groupText(def.group)), def.group);
    }
    EXPECT_EQ(features, 50);
    EXPECT_FALSE(UsageVocabulary::isKnown("Ribbon.search"));
    EXPECT_FALSE(UsageVocabulary::isKnown("menu.disconnect"));
    EXPECT_EQ(UsageDef::groupFromText("Ribbon"), std::nullopt);
}

TEST(UsageVocabulary, LegWordsAndRawWords)
{
    const std::pair<const char*, std::optional<UsageLeg>> words[] = {
        { "Cable", UsageLeg::cable },
        { "Wi-Fi", UsageLeg::lan },
        { "Rozeruva", UsageLeg::anywhere },
        { "Relay", UsageLeg::relay },
        { "wi-fi", std::nullopt },
        { "LAN", std::nullopt },
        { "", std::nullopt },
    };
    for (const auto& [word, leg] : words)
        EXPECT_EQ(usageLegFromWord(word), leg) << word;
    EXPECT_EQ(usageLegFromRaw("anywhere"), UsageLeg::anywhere);
    EXPECT_EQ(usageLegFromRaw("wifi"), std::nullopt);
    EXPECT_EQ(UsageCodec::decodeLine(R"({"id":"leg.chosen","ts":5,"leg":"wifi"})"), std::nullopt);
    EXPECT_EQ(UsageCodec::decodeLine(R"({"id":"leg.chosen","ts":5,"leg":"lan"})")->leg, UsageLeg::lan);
}

} // namespace
