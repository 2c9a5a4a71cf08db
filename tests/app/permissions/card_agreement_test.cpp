// The tray's permissions card and the kit's decision read one answer: the host's grants, which
// read the kit's Permissions facility.
#include "app/host/host_controller.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/host_panel.h"
#include "kit_fixture.h"
#include "support/async_wait.h"
#include "support/free_port.h"

#include <QPushButton>

namespace kovra::test {
namespace {

struct CardAgreement : KitFixture {
    std::filesystem::path root { home.path().toStdString() };
    platform::Defaults defaults { root / "KovraDesktop.ini" };
    ThemeStore theme { defaults };
    struct Leg : HostLeg {
        QCoro::Task<> shutdown() override { co_return; }
        QCoro::Task<> leaveRoomForQuit() override { co_return; }
    };

    std::unique_ptr<HostController> makeHost()
    {
        HostController::Services s { defaults };
        s.log = [](const std::string&) {};
        s.quitLog = s.log;
        s.permissions = VQPermissionProbes::facility();
        s.deviceId = "0123456789ab";
        s.serverDirectory = root / "bin";
        s.loopbackOnly = true;
        s.serverPort = freeLoopbackPort();
        s.gatewayPort = freeLoopbackPort();
        s.hooks.startHealWatchdog = [] {};
        s.hooks.joinLeg
            = [](LegJoin) -> QCoro::Task<std::shared_ptr<HostLeg>> { co_return std::make_shared<Leg>(); };
        return std::make_unique<HostController>(std::move(s));
    }
};

TEST_F(CardAgreement, ACardShowsExactlyWhenTheKitWouldPresent)
{
    struct Case {
        bool screen, ax;
        const char* decision;
    };
    const Case cases[] = { { true, true, "wizard: not needed (granted or skipped: screen,accessibility)" },
        { false, true, "wizard: presenting for screen" },
        { true, false, "wizard: presenting for accessibility" },
        { false, false, "wizard: presenting for screen,accessibility" } };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.screen) + std::to_string(c.ax));
        grants->setScreenCapture(c.screen);
        grants->setAccessibility(c.ax);
        auto host = makeHost();
        HostPanel panel(*host, theme, {});
        panel.refreshOnShow();
        panel.show();
        auto permissions = hostPermissions();
        permissions[0].probe = [&host] { return host->screenOK(); };
        permissions[1].probe = [&host] { return host->axOK(); };
        configure(permissions);
        lines.clear();
        shown.clear();
        VQPermissionWizard::decideAndPresent(std::nullopt, now);
        runUntil(now);
        auto* card = panel.findChild<QWidget*>(QStringLiteral("kovra.access.permissionsCard"));
        ASSERT_TRUE(card);
        EXPECT_EQ(lines, std::vector<std::string> { c.decision });
        EXPECT_EQ(card->isVisible(), !shown.empty()) << "the card and the wizard agree";
        EXPECT_EQ(card->isVisible(), !(c.screen && c.ax));
        if (card->isVisible()) {
            // The card's Grant asks the kit's prompt, which asks the facility for the missing grant.
            auto* row = card->findChild<QWidget*>(
                QString::fromLatin1(c.screen ? "kovra.access.permAccessibility" : "kovra.access.permScreen"));
            EXPECT_TRUE(row->findChild<QPushButton*>(QStringLiteral("grant"))->isVisible());
        }
    }
}

} // namespace
} // namespace kovra::test
