#include "app/shell/app_presence.h"
#include "app/ui/session/about_window.h"
#include "kovra_build_paths.h"
#include "support/temp_home.h"

#include <QDir>
#include <QMenu>
#include <QMenuBar>
#include <QSignalSpy>
#include <gtest/gtest.h>

namespace kovra {
namespace {

TEST(AppPresence, PlanTable)
{
    using C = PresenceChoice;
    struct Case {
        C choice;
        bool cli;
        bool tray;
        PresencePlan plan;
    };
    const Case cases[] = {
        { C::dockAndMenuBar, false, true, { true, true } },
        { C::dockOnly, false, true, { false, true } },
        { C::menuBarOnly, false, true, { true, false } },
        // No tray host: everything shows in the taskbar, never nowhere.
        { C::dockAndMenuBar, false, false, { false, true } },
        { C::menuBarOnly, false, false, { false, true } },
        // Command-line runs show nothing.
        { C::dockAndMenuBar, true, true, { false, false } },
        { C::menuBarOnly, true, false, { false, false } },
    };
    for (const auto& c : cases)
        EXPECT_EQ(presencePlan(c.choice, c.cli, c.tray), c.plan) << int(c.choice) << c.cli << c.tray;
}

TEST(AppPresence, StoredChoiceAndOneTimeResetTable)
{
    struct Case {
        const char* what;
        std::optional<QVariant> stored;
        bool markerSet;
        PresenceChoice expected;
    };
    const Case cases[] = {
        { "first run", std::nullopt, false, PresenceChoice::dockAndMenuBar },
        { "marker unset: reset once", QVariant(2), false, PresenceChoice::dockAndMenuBar },
        { "marker set: kept", QVariant(2), true, PresenceChoice::menuBarOnly },
        { "dock only kept", QVariant(1), true, PresenceChoice::dockOnly },
        { "missing", std::nullopt, true, PresenceChoice::dockAndMenuBar },
        { "out of range", QVariant(7), true, PresenceChoice::dockAndMenuBar },
        { "negative", QVariant(-1), true, PresenceChoice::dockAndMenuBar },
        { "not a number", QVariant(QStringLiteral("menu")), true, PresenceChoice::dockAndMenuBar },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        test::TempHome home;
        platform::Defaults defaults(std::filesystem::path(QDir(home.path()).filePath("p.ini").toStdString()));
        if (c.stored)
            defaults.setValue(AppPresence::choiceKey, *c.stored);
        if (c.markerSet)
            defaults.setBool(AppPresence::resetMarkerKey, true);
        EXPECT_EQ(loadPresenceChoice(defaults), c.expected);
        EXPECT_TRUE(defaults.boolValue(AppPresence::resetMarkerKey));
        if (!c.markerSet) {
            EXPECT_EQ(defaults.integer(AppPresence::choiceKey), 0);
        }
    }
}

TEST(AppPresence, SetStoresSignalsAndTicksTheMenu)
{
    test::TempHome home;
    const auto file = std::filesystem::path(QDir(home.path()).filePath("p.ini").toStdString());
    AppPresence presence(platform::Defaults(file), false);
    QSignalSpy changed(&presence, &AppPresence::presenceChanged);
    std::unique_ptr<QMenu> menu(PresenceCommands { presence }.menu());
    ASSERT_EQ(menu->actions().size(), 3);
    EXPECT_EQ(menu->title(), QStringLiteral("Show In"));
    EXPECT_TRUE(menu->actions().at(0)->isChecked());

    presence.set(PresenceChoice::dockAndMenuBar); // unchanged: nothing
    EXPECT_EQ(changed.count(), 0);
    menu->actions().at(2)->trigger();
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(presence.choice(), PresenceChoice::menuBarOnly);
    EXPECT_EQ(platform::Defaults(file).integer(AppPresence::choiceKey), 2);
    EXPECT_TRUE(menu->actions().at(2)->isChecked());

    QStringList log;
    EXPECT_TRUE(DockPresence::sessionWillOpen(presence, [&](const QString& l) { log << l; }));
    EXPECT_EQ(log, QStringList { "dock: raised ahead of a session window (Menu bar only)" });
    presence.set(PresenceChoice::dockOnly);
    EXPECT_FALSE(DockPresence::sessionWillOpen(presence, [&](const QString& l) { log << l; }));
    EXPECT_EQ(log.size(), 1);
}

TEST(AppPresence, WindowsAppMenuOffersShowInAndFollowsTheTrayMenu)
{
    test::TempHome home;
    const auto file = std::filesystem::path(QDir(home.path()).filePath("p.ini").toStdString());
    AppPresence presence(platform::Defaults(file), false);
    ui::appMenuShowIn() = [&](QWidget* parent) { return PresenceCommands { presence }.menu(parent); };
    QMenuBar bar;
    QMenu* app = ui::addAppMenu(bar, {}, true);
    QMenu* showIn = nullptr;
    for (QAction* a : app->actions())
        if (a->menu() && a->text() == "Show In")
            showIn = a->menu();
    ASSERT_TRUE(showIn) << "the app menu has the Show In submenu";
    QStringList rows;
    for (QAction* a : showIn->actions())
        rows << a->text();
    EXPECT_EQ(rows, QStringList({ "Dock and menu bar", "Dock only", "Menu bar only" }));
    // A choice made in the tray's menu moves the tick here too.
    std::unique_ptr<QMenu> tray(PresenceCommands { presence }.menu());
    tray->actions().at(1)->trigger();
    EXPECT_TRUE(showIn->actions().at(1)->isChecked());
    EXPECT_FALSE(showIn->actions().at(0)->isChecked());
    // A session window's app menu leaves it out: its keys go to the far computer.
    QMenuBar sessionBar;
    for (QAction* a : ui::addAppMenu(sessionBar)->actions())
        EXPECT_NE(a->text(), "Show In");
    ui::appMenuShowIn() = nullptr;
}

TEST(DesktopEntry, DeclaresTheLinkSchemesAndPassesTheLink)
{
    QFile file(QStringLiteral(KOVRA_DESKTOP_ENTRY));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QStringList lines = QString::fromUtf8(file.readAll()).split('\n');
    EXPECT_EQ(lines.first(), QStringLiteral("[Desktop Entry]"));
    EXPECT_TRUE(lines.contains(
        QStringLiteral("MimeType=x-scheme-handler/kovradesktop;x-scheme-handler/kovramymac;")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Exec=kovra-desktop %u")));
    EXPECT_TRUE(lines.contains(QStringLiteral("Type=Application")));
    // The launcher's "Sign In" action hands the running copy the sign-in link.
    EXPECT_TRUE(lines.contains(QStringLiteral("Actions=sign-in;")));
    const auto action = lines.indexOf(QStringLiteral("[Desktop Action sign-in]"));
    ASSERT_GE(action, 0);
    EXPECT_TRUE(lines.mid(action).contains(QStringLiteral("Exec=kovra-desktop kovradesktop://sign-in")));
}

} // namespace
} // namespace kovra
