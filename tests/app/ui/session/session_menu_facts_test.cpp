// The View menu follows facts that arrive while it is open: the host's capabilities coming in
// after the menu was opened show "Bring a Window Over…" without opening the menu again.
#include "app/ui/session/session_window.h"
#include "app/ui/session/window_state_learner.h"
#include "app/viewer/control/control_timers.h"
#include "app/viewer/picture/quality_stores.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/support/viewer_clock.h"
#include "platform/defaults.h"
#include "platform/window_system.h"
#include "support/temp_home.h"

#include <QMenu>
#include <QMenuBar>
#include <gtest/gtest.h>

namespace {

using namespace kovra::ui;

TEST(SessionMenuFacts, AViewMenuOpenedEarlyGainsTheWindowPickerWhenTheHostOffersIt)
{
    kovra::test::TempHome home;
    kovra::platform::Defaults defaults = kovra::platform::Defaults::standard();
    kovra::viewer::QualityStore quality { defaults };
    kovra::viewer::BudgetStore budget { defaults };
    kovra::viewer::ConstantFPSStore cfps { defaults };
    kovra::viewer::ManualClock clock;
    kovra::viewer::control::ManualTimers timers { clock };
    kovra::viewer::NotificationCenter center;
    kovra::platform::SimWindowSystem sim;
    kovra::SessionTelemetry telemetry(&clock);
    SessionScreen::Services screen { center, timers, clock, { quality, budget, cfps }, {}, {}, {}, {}, {} };
    screen.bar.telemetry = &telemetry;
    screen.log = [](const std::string&) {};
    SessionWindow::Services services { screen,
        WindowStateLearner::Services {
            sim, defaults, timers, clock, [] { return qtDisplayAreas(); }, [](const std::string&) {} },
        {}, {}, {}, {}, {} };
    SessionWindow window(
        { "mac-1", "Studio", "https://relay.example/s?room=r1", "studio.local", false, false }, new QWidget,
        services);
    bool lends = false; // the host's capabilities have not arrived yet
    window.screen().setOpenTarnwell([] {}, [&] { return lends; });
    QMenu* view = window.menuBar()->actions().at(1)->menu();
    ASSERT_TRUE(view);
    emit view->aboutToShow();
    QAction* picker = view->findChild<QAction*>(QStringLiteral("openTarnwell"));
    ASSERT_TRUE(picker);
    EXPECT_FALSE(picker->isVisible());
    lends = true;
    telemetry.hostData(R"({"t":"health"})"); // a host message while the menu is open
    EXPECT_TRUE(picker->isVisible());
}

} // namespace
