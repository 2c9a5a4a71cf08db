// The host panel's tunnel card: what it shows for each published state, its switch and its
// 2-second refresh over the controller on sims, the helper's approval in this desktop's words, and
// the still renders of its two states.
#include "app/shell/shown_texts.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/rail_card.h"
#include "kovra_build_paths.h"
#include "rail/rail_rig.h"
#include "services/capture_run.h"
#include "support/temp_home.h"

#include <QCheckBox>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using rail::RailPhase;
using Icon = RailCardLook::Icon;

TEST(RailCard, LookFollowsThePhase)
{
    struct Case {
        RailPhase phase;
        Icon icon;
        QString subtitle;
        bool spinner, switchOn, appleEnabled, hint;
    };
    const Case cases[] = {
        { RailPhase::upAt("10.77.0.5"), Icon::ok,
            "Your home network travels with you. This computer is 10.77.0.5.", false, true, true, false },
        { { RailPhase::off, {} }, Icon::accent2, "Reach your home network from anywhere in the world.", false,
            false, false, true },
        { { RailPhase::starting, {} }, Icon::accent2, "Connecting…", true, true, false, true },
        { { RailPhase::stopping, {} }, Icon::accent2, "Disconnecting…", true, false, false, true },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.subtitle.toStdString());
        const auto look = railCardLook(c.phase, false, std::nullopt, true);
        EXPECT_EQ(look.icon, c.icon);
        EXPECT_EQ(look.subtitle, c.subtitle);
        EXPECT_EQ(look.spinner, c.spinner);
        EXPECT_EQ(look.switchOn, c.switchOn);
        EXPECT_EQ(look.appleEnabled, c.appleEnabled);
        EXPECT_EQ(look.hint, c.hint);
    }
    const RailPhase off { RailPhase::off, {} };
    EXPECT_FALSE(railCardLook(off, false, "", true).backgroundApproval);
    EXPECT_FALSE(railCardLook(off, false, "", true).error) << "an empty error shows no line";
    const auto both = railCardLook(off, true, "boom", false);
    EXPECT_TRUE(both.backgroundApproval);
    EXPECT_EQ(both.error, QString("boom"));
    EXPECT_FALSE(both.screenSharing);
}

TEST(RailCard, SwitchTogglesOnceAndRefreshRunsOnlyWhileShown)
{
    rail::test::Rig rig;
    rig.defaults.setBool(rail::kRailSeenKey, true);
    rig.helper->scripts = { { "railUp", rail::test::silent() }, { "railDown", rail::test::downOk() } };
    auto& tunnel = rig.make();
    QWidget panel;
    auto& card = *new RailCard(tunnel, ThemeStore::shared(), &panel);
    auto* toggle = card.findChild<QCheckBox*>("kovra.access.anywhere");
    ASSERT_TRUE(toggle);
    EXPECT_FALSE(toggle->isChecked());

    toggle->click(); // on: starting
    EXPECT_EQ(tunnel.phase(), (RailPhase { RailPhase::starting, {} }));
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_EQ(card.findChild<QLabel*>("subtitle")->text(), "Connecting…");
    rig.pump();
    EXPECT_EQ(rig.helper->count("railUp"), 1);
    toggle->click(); // off while starting: one stop
    rig.pump();
    EXPECT_EQ(rig.helper->count("railDown"), 1);
    EXPECT_EQ(rig.helper->count("railUp"), 1);
    EXPECT_FALSE(toggle->isChecked());

    EXPECT_FALSE(card.refreshing());
    panel.show();
    EXPECT_TRUE(card.refreshing());
    panel.hide();
    EXPECT_FALSE(card.refreshing()) << "no refresh once the panel is closed";

    rail::test::Rig fresh;
    auto& never = fresh.make();
    QWidget other;
    auto* hidden = new RailCard(never, ThemeStore::shared(), &other);
    other.show();
    EXPECT_FALSE(hidden->isVisible()) << "not shown before this computer was on the tunnel";
    EXPECT_FALSE(hidden->refreshing());
}

TEST(RailCard, TheHelpersApprovalSaysWhereThisDesktopAsksForIt)
{
    rail::test::Rig rig;
    rig.defaults.setBool(rail::kRailSeenKey, true);
    auto& tunnel = rig.make();
    rig.gate->setStatuses({ rail::test::kApproval });
    tunnel.refresh();
    rig.pump();
    ASSERT_TRUE(tunnel.needsApproval());
    QWidget panel;
    auto& card = *new RailCard(tunnel, ThemeStore::shared(), &panel);
    panel.show();
    auto* approval = card.findChild<QWidget*>("backgroundApproval");
    ASSERT_TRUE(approval);
    EXPECT_TRUE(approval->isVisible());
    bool saysPassword = false;
    for (const ShownText& shown : shownTexts(&panel)) {
        const QStringList words = foreignWords(shown.text);
        EXPECT_TRUE(words.isEmpty()) << shown.text.toStdString() << " says "
                                     << words.join(", ").toStdString();
        saysPassword = saysPassword || shown.text.contains(QStringLiteral("password"));
    }
    EXPECT_TRUE(saysPassword) << "polkit's prompt is where the helper is approved";
}

TEST(RailCard, StillRendersOfBothStates)
{
    test::TempHome home;
    if (!test::CaptureRun::machineNamable())
        GTEST_SKIP() << "this machine has no machine id to name it by";
    test::CaptureRun run; // the shot is for the capture harness only
    QTemporaryDir out;
    QProcess p;
    QProcessEnvironment env = run.environment();
    env.insert("QT_QPA_PLATFORM", "offscreen");
    env.insert("KOVRA_HERO_RAILCARD", "1");
    p.setProcessEnvironment(env);
    p.start(QString::fromLatin1(KOVRA_DESKTOP_PATH), { "--hero-shot", out.path() });
    ASSERT_TRUE(p.waitForFinished(60000));
    EXPECT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    const QImage fresh(out.filePath("rail-card-new-install.png"));
    const QImage seen(out.filePath("rail-card-on-private-rail.png"));
    ASSERT_FALSE(fresh.isNull());
    ASSERT_FALSE(seen.isNull());
    EXPECT_GT(seen.height(), fresh.height()) << "the Screen Sharing block shows once on the tunnel";
    EXPECT_FALSE(QFile::exists(out.filePath("kovra-panel-hero-dark.png")));
}

} // namespace
} // namespace kovra
