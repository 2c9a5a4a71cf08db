// The devices window's revive: a confirmation worded for the device's platform, and after
// "Revive" the flow's progress under the grid (signed out here, so it stops at the sign-in text
// without asking the service anything).
#include "app/ui/session/remote_revive.h"
#include "app/viewer/open/devices_window.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QAbstractButton>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(DevicesWindow, ReviveAsksFirstThenShowsItsProgress)
{
    kovra::test::TempHome home;
    kovra::DashboardModel model;
    kovra::viewer::DevicesWindow window(model);
    window.show();

    kovra::ViewerDevice pc;
    pc.deviceId = "pc-7";
    pc.name = "  ";
    pc.platform = "Windows";
    window.askRevive(pc);
    QMessageBox* box = window.reviveConfirmation();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->windowTitle(), "Revive this PC remotely?");
    EXPECT_TRUE(box->text().startsWith("Kovra on pc-7 will restart itself.")) << "a blank name: the id";

    // Cancel starts nothing.
    box->button(QMessageBox::Cancel)->click();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !window.reviveConfirmation(); }, 5s));
    EXPECT_TRUE(window.revive().status()->all().empty());
    EXPECT_TRUE(window.reviveLine()->isHidden());

    window.askRevive(pc);
    box = window.reviveConfirmation();
    ASSERT_TRUE(box);
    box->defaultButton()->click();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !window.reviveLine()->isHidden(); }, 5s));
    EXPECT_EQ(window.reviveLine()->text().toStdString(), kovra::ui::revive_text::signIn());
}
