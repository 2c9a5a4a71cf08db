// The input-ignored card's words, and names from other devices shown as plain text.
#include "app/shell/theme_store.h"
#include "app/viewer/picture/input_ignored_card.h"
#include "support/temp_home.h"

#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

namespace kovra::ui {
namespace {

TEST(InputIgnoredCard, WordsFollowTheCardAndButtonsCallBack)
{
    kovra::test::TempHome home;
    using Card = viewer::InputIgnoredVerdict::Card;
    struct Case {
        Card card;
        const char* subtitle;
        const char* take;
    };
    const Case cases[] = {
        { { "<b>Anna</b>", "p", false, false },
            "<b>Anna</b> has control, so your typing and clicks are not reaching it.", "Take Control" },
        { { "Bo", "p", true, false },
            "Asking for control. Your typing reaches Studio as soon as it switches over from Bo.",
            "Try Again" },
        { { "Bo", "p", false, true },
            "Bo is using Studio right now. Take Control works once they pause for about 10 seconds.",
            "Take Control" },
    };
    int takes = 0, watches = 0;
    InputIgnoredCard card(
        ThemeStore::shared(), QStringLiteral("Studio"), cases[0].card, [&] { ++takes; }, [&] { ++watches; });
    for (const auto& c : cases) {
        card.setCard(c.card);
        EXPECT_EQ(card.subtitleLabel()->text(), QString::fromUtf8(c.subtitle));
        EXPECT_EQ(card.takeButton()->text(), QString::fromLatin1(c.take));
    }
    EXPECT_EQ(card.subtitleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(
        InputIgnoredCard::title(QStringLiteral("Studio")), QStringLiteral("Studio is ignoring your input"));
    card.takeButton()->click();
    card.watchButton()->click();
    EXPECT_EQ(takes, 1);
    EXPECT_EQ(watches, 1);
    EXPECT_LE(card.maximumWidth(), 680);
}

} // namespace
} // namespace kovra::ui
