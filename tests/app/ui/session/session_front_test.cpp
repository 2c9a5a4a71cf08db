// A session screen shown becomes the front session: the shared record names its session, its
// Screen Sharing address and its device, which the ribbon and the menus read.
#include "app/ui/session/session_screen.h"
#include "app/viewer/control/control_timers.h"
#include "app/viewer/picture/quality_stores.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/support/viewer_clock.h"
#include "platform/defaults.h"
#include "support/temp_home.h"

#include <QWidget>
#include <gtest/gtest.h>

namespace {

using namespace kovra::ui;

TEST(SessionFront, AShownScreenNamesTheFrontSession)
{
    kovra::test::TempHome home;
    kovra::platform::Defaults defaults = kovra::platform::Defaults::standard();
    kovra::viewer::QualityStore quality { defaults };
    kovra::viewer::BudgetStore budget { defaults };
    kovra::viewer::ConstantFPSStore cfps { defaults };
    kovra::viewer::ManualClock clock;
    kovra::viewer::control::ManualTimers timers { clock };
    kovra::viewer::NotificationCenter center;
    kovra::SessionTelemetry telemetry(&clock);
    SessionScreen::Services services { center, timers, clock, { quality, budget, cfps }, {}, {}, {}, {}, {} };
    services.bar.telemetry = &telemetry;
    services.log = [](const std::string&) {};
    telemetry.lastFrameAt = 12.0; // an earlier session's picture
    SessionScreen screen(
        { "u", "Studio", "studio.local", false, "mac-1", false, {} }, new QWidget, std::move(services));
    EXPECT_FALSE(telemetry.sessionName.has_value()) << "made, not shown";
    screen.show();
    EXPECT_EQ(telemetry.sessionName, "Studio");
    EXPECT_EQ(telemetry.appleHost, "studio.local");
    EXPECT_EQ(telemetry.activeDeviceId, "mac-1");
    EXPECT_FALSE(telemetry.lastFrameAt.has_value());
}

} // namespace
