// Opening at login: the autostart entry's rules as tables, the entry written and removed in a real
// folder, a folder that cannot be written leaving the state as it was, and the startup card's
// switch and one-time note over it.
#include "app/host/host_controller.h"
#include "app/services/launch_at_login.h"
#include "app/shell/theme_store.h"
#include "app/ui/menubar/host_panel.h"
#include "host/quiet_host.h"
#include "support/temp_home.h"

#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QPushButton>
#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(LaunchAtLogin, EntryRulesTable)
{
    struct Case {
        const char* what;
        QString text;
        bool enabled;
    };
    const Case cases[] = {
        { "plain entry", "[Desktop Entry]\nType=Application\nExec=x\n", true },
        { "hidden", "[Desktop Entry]\nExec=x\nHidden=true\n", false },
        { "switched off", "[Desktop Entry]\nExec=x\nX-GNOME-Autostart-enabled=false\n", false },
        { "switched on", "[Desktop Entry]\nX-GNOME-Autostart-enabled=true\n", true },
        { "another group's key", "[Desktop Entry]\nExec=x\n[Desktop Action a]\nHidden=true\n", true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(autostartEntryEnabled(c.text), c.enabled);
    }
    EXPECT_TRUE(autostartEntry("/opt/kovra/kovra-desktop").contains("\nExec=\"/opt/kovra/kovra-desktop\"\n"));
    EXPECT_TRUE(autostartEntry("/home/a b/\"$x`\\100%/kovra")
                    .contains("\nExec=\"/home/a b/\\\"\\$x\\`\\\\100%%/kovra\"\n"))
        << "quoted for Exec: a path never turns into other arguments or field codes";
}

struct LaunchFixture : ::testing::Test {
    test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    platform::Defaults defaults { root / "KovraDesktop.ini" };
    std::filesystem::path folder = root / "autostart";
    QString entry = QString::fromStdString((folder / LaunchAtLogin::entryName).string());
};

TEST_F(LaunchFixture, WritesRemovesAndRereadsTheEntry)
{
    defaults.setBool(LaunchAtLogin::disclosureKey, true);
    LaunchAtLogin launch(folder, "/opt/kovra/kovra-desktop", defaults);
    EXPECT_FALSE(launch.enabled());
    EXPECT_TRUE(launch.disclosurePending());

    EXPECT_TRUE(launch.set(true));
    EXPECT_TRUE(launch.enabled());
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_FALSE(launch.disclosurePending()) << "the person's own choice ends the note";
    EXPECT_FALSE(defaults.boolValue(LaunchAtLogin::disclosureKey));
    EXPECT_TRUE(defaults.contains(LaunchAtLogin::disclosureKey));

    // Switched off elsewhere (a desktop's startup settings hide the entry): the reread sees it.
    QFile file(entry);
    ASSERT_TRUE(file.open(QIODevice::Append));
    file.write("Hidden=true\n");
    file.close();
    launch.refresh();
    EXPECT_FALSE(launch.enabled());

    EXPECT_TRUE(launch.set(false));
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_FALSE(launch.enabled());
}

TEST_F(LaunchFixture, AFolderThatCannotBeWrittenLeavesTheStateAsItWas)
{
    // A plain file stands where the folder should be: nothing can be written under it.
    QFile blocker(QString::fromStdString(folder.string()));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    LaunchAtLogin launch(folder, "/opt/kovra/kovra-desktop", defaults);
    EXPECT_FALSE(launch.set(true));
    EXPECT_FALSE(launch.enabled());
}

TEST_F(LaunchFixture, StartupCardSwitchAndOneTimeNote)
{
    ThemeStore theme { defaults };
    HostController host(test::quietHostServices(defaults));
    defaults.setBool(LaunchAtLogin::disclosureKey, true);
    LaunchAtLogin launch(folder, "/opt/kovra/kovra-desktop", defaults);
    HostPanelParts parts;
    parts.settings = defaults;
    parts.launch = &launch;
    HostPanel panel(host, theme, std::move(parts));
    panel.show();
    auto* atLogin = panel.findChild<QCheckBox*>("kovra.access.launchAtLogin");
    auto* note = panel.findChild<QWidget*>("kovra.access.launchDisclosure");
    auto* autoStart = panel.findChild<QCheckBox*>("kovra.access.autoStart");
    ASSERT_TRUE(atLogin && note && autoStart);
    EXPECT_FALSE(atLogin->isChecked());
    EXPECT_TRUE(note->isVisible());
    EXPECT_LT(atLogin->y(), autoStart->y());
    EXPECT_LT(autoStart->y(), note->y()) << "the note under the second switch";

    // "Got it": the note goes, the switch stays where it was.
    panel.findChild<QPushButton*>("kovra.access.launchGotIt")->click();
    EXPECT_FALSE(note->isVisible());
    EXPECT_FALSE(defaults.boolValue(LaunchAtLogin::disclosureKey));
    EXPECT_FALSE(atLogin->isChecked());

    atLogin->click();
    EXPECT_TRUE(atLogin->isChecked());
    EXPECT_TRUE(QFile::exists(entry));
    // Taken away elsewhere: the next opening of the panel shows it.
    QFile::remove(entry);
    panel.refreshOnShow();
    EXPECT_FALSE(atLogin->isChecked());
}

} // namespace
} // namespace kovra
