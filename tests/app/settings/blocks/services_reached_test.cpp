// The blocks inside the settings window over the real stores: the same-network switch reaches the
// host controller, "Launch at login" writes and removes the autostart entry, and the remote
// commands switch reaches the command responder's policy.
#include "app/host/host_controller.h"
#include "app/services/launch_at_login.h"
#include "app/services/login_items.h"
#include "app/settings/blocks/access_blocks.h"
#include "app/settings/blocks/connect_blocks.h"
#include "app/settings/blocks/opening_blocks.h"
#include "app/settings/blocks/tarnwell_blocks.h"
#include "app/settings/chrome/brand_segments.h"
#include "app/settings/chrome/settings_rows.h"
#include "app/settings/controls/brand_controls.h"
#include "app/settings/shell/settings_view.h"
#include "app/shell/theme_store.h"
#include "app/settings/chrome/brand_segments.h"
#include "app/viewer/teleport/tarnwell_launcher_mint.h"
#include "app/viewer/teleport/tarnwell_open_windows.h"
#include "engine/access/remote_policy.h"
#include "host/quiet_host.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QFile>
#include <QLabel>
#include <QTest>
#include <gtest/gtest.h>

using namespace kovra;
using namespace kovra::settings;

namespace {

void settleServices()
{
    for (int i = 0; i < 4; ++i) {
        QApplication::processEvents();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }
}

BrandToggle* toggleOf(RowsBlockView* block, const std::string& key)
{
    auto* row = block ? dynamic_cast<SettingsToggleRow*>(block->rowWidget(key)) : nullptr;
    return row ? row->toggle() : nullptr;
}

} // namespace

TEST(SettingsBlocksServices, SwitchesReachTheHostTheAutostartEntryAndTheCommandPolicy)
{
    test::TempHome home;
    const std::filesystem::path root { home.path().toStdString() };
    const platform::Defaults defaults { root / "KovraDesktop.ini" };
    HostController host(test::quietHostServices(defaults));
    const auto folder = root / "autostart";
    LoginItemGate gate {
        { .program = "/opt/kovra/bin/kovra-desktop", .home = root, .anyCopyAsks = false, .systemLog = {} }
    };
    gate.provide(
        LoginItem::mainApp(), std::make_shared<AutostartLoginItem>(folder, "/opt/kovra/kovra-desktop"));
    LaunchAtLogin launch(gate, defaults);
    const QString entry = QString::fromStdString((folder / LaunchAtLogin::entryName).string());

    SettingsServices services;
    services.host = &host;
    services.launch = &launch;
    services.theme = &ThemeStore::shared();
    services.defaults = defaults;
    SettingsView view(services, false);
    view.resize(860, 640);
    view.setPane(QStringLiteral("connect"));
    view.show();
    settleServices();

    auto* connection = view.findChild<HostConnectionBlock*>();
    ASSERT_TRUE(connection);
    ASSERT_TRUE(host.lanEnabled());
    QTest::mouseClick(toggleOf(connection, "lan"), Qt::LeftButton);
    settleServices();
    EXPECT_FALSE(host.lanEnabled());
    EXPECT_TRUE(defaults.contains("lan_enabled"));
    EXPECT_FALSE(defaults.boolValue("lan_enabled"));
    connection = view.findChild<HostConnectionBlock*>();
    EXPECT_EQ(connection->findChild<QLabel*>(QStringLiteral("hostAddress"))->text(),
        QStringLiteral("Internet relay only"));
    QTest::mouseClick(toggleOf(connection, "lan"), Qt::LeftButton);
    settleServices();
    EXPECT_TRUE(host.lanEnabled());

    auto* startup = view.findChild<HostStartupBlock*>();
    ASSERT_TRUE(startup);
    QTest::mouseClick(toggleOf(startup, "launchAtLogin"), Qt::LeftButton);
    settleServices();
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(toggleOf(view.findChild<HostStartupBlock*>(), "launchAtLogin")->isOn());
    QTest::mouseClick(toggleOf(view.findChild<HostStartupBlock*>(), "launchAtLogin"), Qt::LeftButton);
    settleServices();
    EXPECT_FALSE(QFile::exists(entry));

    view.setPane(QStringLiteral("access"));
    settleServices();
    auto* commands = view.findChild<RemoteCommandsBlock*>();
    ASSERT_TRUE(commands);
    const RemoteSwitchSources policy { platform::Environment {}, defaults };
    EXPECT_FALSE(ExecPolicy::isEnabled(policy));
    QTest::mouseClick(toggleOf(commands, "exec"), Qt::LeftButton);
    settleServices();
    EXPECT_TRUE(ExecPolicy::isEnabled(policy));
    EXPECT_TRUE(view.findChild<RemoteCommandsBlock*>()->rowWidget("audit"));
}

TEST(SettingsBlocksServices, TeleportBlocksOverTheRealWindowsAndLaunchers)
{
    using namespace kovra::viewer::teleport;
    test::TempHome home;
    SettingsServices services;
    services.theme = &ThemeStore::shared();
    services.openWindows = &TarnwellOpenWindows::shared();
    services.defaults = platform::Defaults::standard();
    // A pulled window and a launcher exist before the window opens.
    int closed = 0;
    const TarnwellWindowRequest req { "Studio", 42, "org.example.Notes", "Notes", "Groceries" };
    TarnwellOpenWindows::shared().registerWindow(req, [&] { ++closed; });
    const auto places = LauncherPlaces::standard();
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(TarnwellLauncherMint::make(
        places, "dev-1", "org.example.Notes", "Notes on Studio", std::string("Groceries"))));

    SettingsView view(services, false);
    view.resize(860, 640);
    view.setPane(QStringLiteral("windows"));
    view.show();
    settleServices();
    auto* share = view.findChild<TarnwellShareBlock*>();
    ASSERT_TRUE(share);
    QTest::mouseClick(toggleOf(share, "share"), Qt::LeftButton);
    settleServices();
    EXPECT_TRUE(services.defaults.boolValue("kovra.coherence.enabled"));

    auto* close = view.findChild<TarnwellHereBlock*>()->findChild<BrandButton*>(
        QStringLiteral("tarnwellCloseWindow"));
    ASSERT_TRUE(close);
    QTest::mouseClick(close, Qt::LeftButton);
    EXPECT_EQ(closed, 1);
    TarnwellOpenWindows::shared().forget(req);
    settleServices();
    EXPECT_FALSE(
        view.findChild<TarnwellHereBlock*>()->findChild<BrandButton*>(QStringLiteral("tarnwellCloseWindow")));

    auto* remove = view.findChild<TarnwellHereBlock*>()->findChild<BrandButton*>(
        QStringLiteral("tarnwellRemoveLauncher"));
    ASSERT_TRUE(remove);
    QTest::mouseClick(remove, Qt::LeftButton);
    settleServices();
    EXPECT_TRUE(TarnwellLauncherMint::list(places).empty());
    auto* here = view.findChild<TarnwellHereBlock*>();
    EXPECT_FALSE(here->findChild<BrandButton*>(QStringLiteral("tarnwellRemoveLauncher")));
    EXPECT_FALSE(here->rowWidget("mintFailure"));
    EXPECT_TRUE(here->rowWidget("noIcons"));
}

TEST(SettingsBlocksServices, ChoiceRowsShowTheStoredDefaults)
{
    test::TempHome home;
    SettingsServices services;
    services.theme = &ThemeStore::shared();
    services.defaults = platform::Defaults::standard();
    SettingsView view(services, false);
    view.resize(860, 640);
    view.setPane(QStringLiteral("windows"));
    view.show();
    settleServices();
    auto* opening = view.findChild<OpeningSessionsBlock*>();
    ASSERT_TRUE(opening);
    auto* row = dynamic_cast<SettingsChoiceRow*>(opening->rowWidget("sessionWindows"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->segments()->selection(), QStringLiteral("tabs"));

    // Coming back to the pane makes its blocks while the window is on screen: they come on screen
    // before their first record, and their rows still follow the stores.
    view.setPane(QStringLiteral("usage"));
    settleServices();
    view.setPane(QStringLiteral("windows"));
    settleServices();
    opening = view.findChild<OpeningSessionsBlock*>();
    ASSERT_TRUE(opening);
    row = dynamic_cast<SettingsChoiceRow*>(opening->rowWidget("sessionWindows"));
    ASSERT_TRUE(row);
    EXPECT_EQ(row->segments()->selection(), QStringLiteral("tabs"));
    auto* fullscreen = toggleOf(opening, "fullscreen");
    ASSERT_TRUE(fullscreen);
    const bool was = fullscreen->isOn();
    QTest::mouseClick(fullscreen, Qt::LeftButton);
    settleServices();
    EXPECT_NE(toggleOf(view.findChild<OpeningSessionsBlock*>(), "fullscreen")->isOn(), was);
    EXPECT_TRUE(services.defaults.contains("viewer_fullscreen_default"));
}
