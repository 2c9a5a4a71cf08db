// Opening at login: the autostart entry's rules as tables, the entry written and removed in a real
// folder, a folder that cannot be written leaving the state as it was, and the startup card's
// switch and one-time note over it.
#include "app/host/host_controller.h"
#include "app/services/launch_at_login.h"
#include "app/services/login_items.h"
#include "app/shell/diag_log.h"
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
    // The entry's launch carries the mark that tells it from a person's own launch.
    EXPECT_TRUE(autostartEntry("/opt/kovra/kovra-desktop")
                    .contains("\nExec=env KOVRA_LAUNCHED_AT_LOGIN=1 \"/opt/kovra/kovra-desktop\"\n"));
    EXPECT_TRUE(
        autostartEntry("/home/a b/\"$x`\\100%/kovra")
            .contains("\nExec=env KOVRA_LAUNCHED_AT_LOGIN=1 \"/home/a b/\\\"\\$x\\`\\\\100%%/kovra\"\n"))
        << "quoted for Exec: a path never turns into other arguments or field codes";
}

// Only the process the entry started carries the mark, and it hands it on to nothing it starts.
TEST(LaunchAtLoginMark, IsReadOnceAndLeavesTheEnvironment)
{
    qputenv(LaunchAtLogin::launchMarker, "1");
    EXPECT_TRUE(LaunchAtLogin::takeLoginLaunchMark());
    EXPECT_FALSE(qEnvironmentVariableIsSet(LaunchAtLogin::launchMarker));
    EXPECT_FALSE(LaunchAtLogin::takeLoginLaunchMark());
    qputenv(LaunchAtLogin::launchMarker, "0");
    EXPECT_FALSE(LaunchAtLogin::takeLoginLaunchMark());
}

struct LaunchFixture : ::testing::Test {
    test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    platform::Defaults defaults { root / "KovraDesktop.ini" };
    std::filesystem::path folder = root / "autostart";
    QString entry = QString::fromStdString((folder / LaunchAtLogin::entryName).string());
    // An installed copy's gate whose login item is the entry in `folder`.
    LoginItemGate gate {
        { .program = "/opt/kovra/bin/kovra-desktop", .home = root, .anyCopyAsks = false, .systemLog = {} }
    };
    LaunchFixture()
    {
        gate.provide(
            LoginItem::mainApp(), std::make_shared<AutostartLoginItem>(folder, "/opt/kovra/kovra-desktop"));
    }
};

TEST_F(LaunchFixture, WritesRemovesAndRereadsTheEntry)
{
    defaults.setBool(LaunchAtLogin::disclosureKey, true);
    LaunchAtLogin launch(gate, defaults);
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
    LaunchAtLogin launch(gate, defaults);
    EXPECT_FALSE(launch.set(true));
    EXPECT_FALSE(launch.enabled());
}

TEST_F(LaunchFixture, TurnsItselfOnOnceWhenHostingStarts)
{
    LaunchAtLogin launch(gate, defaults);
    launch.adoptHostDefault();
    EXPECT_TRUE(QFile::exists(entry));
    EXPECT_TRUE(launch.enabled());
    EXPECT_TRUE(launch.disclosurePending());
    EXPECT_TRUE(defaults.boolValue(LaunchAtLogin::hostDefaultKey));
    EXPECT_TRUE(defaults.boolValue(LaunchAtLogin::disclosureKey));
    EXPECT_FALSE(defaults.contains(LaunchAtLogin::userChoiceKey)) << "not the person's choice";

    // Once per install: taken away elsewhere, a second hosting start leaves it off.
    QFile::remove(entry);
    launch.adoptHostDefault();
    EXPECT_FALSE(QFile::exists(entry));

    // A fresh install that already opens at login: stored as done, with no note.
    const platform::Defaults fresh(root / "fresh.ini");
    ASSERT_TRUE(launch.set(true));
    LaunchAtLogin again(gate, fresh);
    again.adoptHostDefault();
    EXPECT_TRUE(fresh.boolValue(LaunchAtLogin::hostDefaultKey));
    EXPECT_FALSE(again.disclosurePending());
}

TEST_F(LaunchFixture, ThePersonsChoiceStands)
{
    for (const bool choice : { false, true }) {
        SCOPED_TRACE(choice);
        defaults.setBool(LaunchAtLogin::userChoiceKey, choice);
        QFile::remove(entry);
        LaunchAtLogin launch(gate, defaults);
        launch.adoptHostDefault();
        EXPECT_FALSE(QFile::exists(entry)) << "host starts never change the person's choice";
        EXPECT_FALSE(defaults.contains(LaunchAtLogin::hostDefaultKey));
    }
    LaunchAtLogin launch(gate, defaults);
    ASSERT_TRUE(launch.set(false));
    EXPECT_FALSE(defaults.boolValue(LaunchAtLogin::userChoiceKey));
    EXPECT_FALSE(launch.needsApproval()) << "off never waits for approval";
}

TEST_F(LaunchFixture, ACopyThatIsNotInstalledChangesNothing)
{
    LoginItemGate refused { { .program = root / "build/programs/kovra-desktop/kovra-desktop",
        .home = root,
        .systemLog = [](const std::string&) {} } };
    refused.provide(
        LoginItem::mainApp(), std::make_shared<AutostartLoginItem>(folder, "/opt/kovra/kovra-desktop"));
    LaunchAtLogin launch(refused, defaults);
    EXPECT_TRUE(launch.unavailable());
    EXPECT_FALSE(launch.set(true));
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_FALSE(defaults.contains(LaunchAtLogin::userChoiceKey)) << "the choice is not stored";
    const auto diag = DiagLog::shared().lines();
    ASSERT_FALSE(diag.empty());
    EXPECT_NE(
        diag.back().find("launch at login: not changed; only the installed Kovra Desktop writes its autostart "
                         "entry (this copy runs from "
            + (root / "build/programs/kovra-desktop/kovra-desktop").string() + ")"),
        std::string::npos)
        << diag.back();
    launch.adoptHostDefault();
    EXPECT_FALSE(QFile::exists(entry));
    EXPECT_FALSE(defaults.contains(LaunchAtLogin::hostDefaultKey)) << "a later host start tries again";

    // Its entry written by an installed copy: a refused copy still does not read it.
    ASSERT_TRUE(LaunchAtLogin(gate, defaults).set(true));
    launch.refresh();
    EXPECT_TRUE(launch.unavailable());
    EXPECT_FALSE(launch.enabled()) << "keeps its last value";
}

TEST_F(LaunchFixture, StartupCardSwitchAndOneTimeNote)
{
    ThemeStore theme { defaults };
    HostController host(test::quietHostServices(defaults));
    defaults.setBool(LaunchAtLogin::disclosureKey, true);
    LaunchAtLogin launch(gate, defaults);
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
