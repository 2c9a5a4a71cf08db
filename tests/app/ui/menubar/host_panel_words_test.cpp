// What the host's panel and the home window's band show a person on this platform: the texts
// through the widget boundary's rendering (the real panel and band on the real host controller),
// and the reason the host does not share when its media server is missing.
#include "app/shell/platform_text_filter.h"
#include "app/shell/theme_store.h"
#include "app/ui/home/host_band.h"
#include "app/ui/menubar/host_panel.h"
#include "platform/sim/sim_permissions.h"
#include "support/async_wait.h"
#include "support/free_port.h"
#include "support/temp_home.h"

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <gtest/gtest.h>

#include <memory>

namespace kovra {
namespace {

using namespace std::chrono_literals;

struct ShownWordsTest : ::testing::Test {
    test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    platform::Defaults defaults { root / "KovraDesktop.ini" };
    ThemeStore theme { defaults };
    std::unique_ptr<PlatformTextFilter> filter { PlatformTextFilter::install() };

    struct Leg : HostLeg {
        QCoro::Task<> shutdown() override { co_return; }
        QCoro::Task<> leaveRoomForQuit() override { co_return; }
    };

    // A host with no media server beside it nor installed; its LAN leg joins (or not) at once.
    HostController::Services services(bool legJoins)
    {
        HostController::Services s { defaults };
        s.log = [](const std::string&) {};
        s.quitLog = s.log;
        s.permissions = std::make_shared<platform::SimPermissions>();
        s.deviceId = "0123456789ab";
        s.serverDirectory = root / "bin";
        s.fallbackServer = root / "libexec/kovra-desktop/zadivur-server";
        s.loopbackOnly = true;
        s.serverPort = test::freeLoopbackPort();
        s.gatewayPort = test::freeLoopbackPort();
        s.hooks.startHealWatchdog = [] {};
        s.timings.serverSettle = 10ms;
        s.hooks.joinLeg = [legJoins](LegJoin) -> QCoro::Task<std::shared_ptr<HostLeg>> {
            co_return legJoins ? std::make_shared<Leg>() : nullptr;
        };
        return s;
    }

    // The text as painted: a grab sends the paint the widget boundary renders at.
    static QString shown(QWidget& window, QLabel* label)
    {
        window.grab();
        return label->text();
    }
};

TEST_F(ShownWordsTest, ThePanelAndTheBandSayWhyTheHostIsNotSharing)
{
    HostController host(services(false));
    HostPanelParts parts;
    parts.settings = defaults;
    HostPanel panel(host, theme, std::move(parts));
    ui::home::ThisMacBand band(host, theme, QStringLiteral("Mac mini"), {});
    panel.show();
    band.show();
    auto* subtitle = panel.findChild<QLabel*>(QStringLiteral("kovra.access.panelSubtitle"));
    ASSERT_TRUE(subtitle);
    EXPECT_EQ(shown(band, band.textLine()), "This computer is not sharing yet.");

    panel.findChild<QPushButton*>(QStringLiteral("kovra.access.startStop"))->click();
    ASSERT_TRUE(test::pumpUntil([&] { return !host.missingPart().empty(); }, 5s)) << host.status();
    EXPECT_EQ(host.status(), "Not sharing: its media server (zadivur-server) is not installed");
    EXPECT_TRUE(test::pumpUntil(
        [&] {
            return shown(panel, subtitle)
                == "Not sharing: its media server (zadivur-server) is not installed";
        },
        5s))
        << subtitle->text().toStdString();
    EXPECT_EQ(shown(band, band.textLine()),
        "This computer is not sharing: its media server (zadivur-server) is not installed.");
}

TEST_F(ShownWordsTest, TheSourceTextsAreShownInThisPlatformsWords)
{
    HostController host(services(true));
    HostPanel panel(host, theme, {});
    panel.show();
    auto* subtitle = panel.findChild<QLabel*>(QStringLiteral("kovra.access.panelSubtitle"));
    ASSERT_TRUE(subtitle);
    panel.findChild<QPushButton*>(QStringLiteral("kovra.access.startStop"))->click();
    ASSERT_TRUE(test::pumpUntil([&] { return host.publishing(); }, 5s));
    // The panel sets the source text; the person reads this platform's.
    EXPECT_EQ(hostPanelSubtitle(host.phase(), 0, {}), "Reachable from your iPhone");
    EXPECT_EQ(shown(panel, subtitle), "Reachable from your phone");

    // Placeholders, buttons, window titles; a widget kept verbatim (a device's name) is left alone.
    QWidget window;
    window.setWindowTitle(QStringLiteral("This Mac"));
    auto* search = new QLineEdit(&window);
    search->setPlaceholderText(QStringLiteral("Find a device  (⌘K)"));
    auto* button = new QPushButton(QStringLiteral("⌃⌥⇧Esc gives your keyboard back"), &window);
    auto* name = new QLabel(QStringLiteral("Anna's Mac"), &window);
    PlatformTextFilter::keepWhole(name);
    auto* line = new QLabel(QStringLiteral("Anna's Mac is viewing this Mac"), &window);
    PlatformTextFilter::keepVerbatim(line, { QStringLiteral("Anna's Mac") });
    window.show();
    window.grab();
    EXPECT_EQ(window.windowTitle(), "This computer");
    EXPECT_EQ(search->placeholderText(), "Find a device  (Super+K)");
    EXPECT_EQ(button->text(), "Ctrl+Alt+Shift+Esc gives your keyboard back");
    EXPECT_EQ(name->text(), "Anna's Mac");
    EXPECT_EQ(line->text(), "Anna's Mac is viewing this computer");
}

} // namespace
} // namespace kovra
