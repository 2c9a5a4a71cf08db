#include "app/ui/bar/session_figure_views.h"

#include <QMenu>
#include <gtest/gtest.h>

namespace kovra::ui {
namespace {

TEST(SessionFigureViews, ChipMenuSwitchesOntoTheCable)
{
    TransportChipFacts facts;
    facts.leg = { "Wi-Fi", "Directly to 10.0.0.2 on your own network.", SessionTransport::Tone::good };
    facts.room = "kovra-a";
    facts.canOfferCable = true;
    facts.wiredAnswering = true;
    int switches = 0;
    TransportChipButton chip([&] { return facts; }, false, [&] { ++switches; });
    EXPECT_EQ(chip.text(), "Wi-Fi");
    QList<QAction*> actions = chip.menu()->actions();
    ASSERT_EQ(actions.size(), 3); // the switch, a divider, the detail
    EXPECT_EQ(actions[0]->text(), "Switch to cable now (a cable is answering)");
    EXPECT_TRUE(actions[0]->isEnabled());
    EXPECT_TRUE(actions[1]->isSeparator());
    EXPECT_EQ(actions[2]->text(), "Directly to 10.0.0.2 on your own network.");
    actions[0]->trigger();
    EXPECT_EQ(switches, 1);

    // A network with no cable answering: the switch shows, greyed, as the tip offers none.
    facts.wiredAnswering = false;
    chip.refresh();
    actions = chip.menu()->actions();
    EXPECT_EQ(actions[0]->text(), "Switch to cable now");
    EXPECT_FALSE(actions[0]->isEnabled()) << "the switch onto a cable is open on a network with no cable";
    EXPECT_EQ(chip.toolTip().toStdString().find("switch this session onto a cable"), std::string::npos);

    facts.leg.word = "Cable";
    facts.canOfferCable = false;
    chip.refresh();
    actions = chip.menu()->actions();
    EXPECT_EQ(actions[0]->text(), "On the cable");
    EXPECT_FALSE(actions[0]->isEnabled());
}

TEST(SessionFigureViews, BadgeAppearsWithTheFirstRebuild)
{
    RebuildLedger ledger;
    RebuildBadgeLabel badge("kovra-a", false, ledger);
    EXPECT_TRUE(badge.isHidden());
    ledger.note("kovra-b", "ICE failed", 1);
    EXPECT_TRUE(badge.isHidden());
    ledger.note("kovra-a", "moved to the cable", 2);
    EXPECT_FALSE(badge.isHidden());
    EXPECT_EQ(badge.toolTip(),
        "Rebuilt 1 time: 1 moved legs\nLast: the session moved to another way of reaching the host.");
    // A join the host refused reads as what went wrong and what to do, not the library's error.
    ledger.note(
        "kovra-a", "reconnect failed: Network error(Validation request failed: Connection refused)", 3);
    EXPECT_EQ(badge.toolTip(),
        "Rebuilt 2 times: 1 moved legs, 1 link trouble\nLast: the host did not answer: nothing takes "
        "connections at its address. Check that Kovra Desktop runs there and shares its screen. This session "
        "tries again by itself.");
}

TEST(SessionFigureViews, HealthStripJoinsItsFields)
{
    HealthStripWidget strip;
    EXPECT_EQ(strip.text(), "Decode – · Encode – · Network – – · Bitrate – · Codec – · Resolution –");
}

} // namespace
} // namespace kovra::ui
