// The settings pane's window-teleport cards on real files: the share switch writes the setting, a
// pulled window's Close runs its close action, and a launcher's Remove moves it to the trash.
#include "app/shell/theme_store.h"
#include "app/ui/home/tarnwell_settings.h"
#include "app/viewer/teleport/tarnwell_launchers.h"
#include "app/viewer/teleport/tarnwell_open_windows.h"
#include "platform/defaults.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

using namespace kovra;
using namespace kovra::viewer::teleport;

namespace {

std::vector<QPushButton*> buttons(QWidget& w, const char* name)
{
    std::vector<QPushButton*> out;
    for (auto* b : w.findChildren<QPushButton*>(QString::fromLatin1(name)))
        if (!b->parentWidget() || b->parentWidget()->isVisibleTo(&w))
            out.push_back(b);
    return out;
}

bool shows(QWidget& w, const QString& text)
{
    for (auto* l : w.findChildren<QLabel*>())
        if (l->text() == text && !l->isHidden())
            return true;
    return false;
}

} // namespace

TEST(TarnwellSettings, ShareSwitchPulledWindowsAndLaunchers)
{
    test::TempHome home;
    platform::Defaults::standard().remove("kovra.coherence.enabled");
    ui::home::TarnwellSettingsCards cards(ThemeStore::shared());
    cards.show();
    QApplication::processEvents();
    EXPECT_FALSE(cards.shareSwitch()->isChecked());
    EXPECT_TRUE(shows(cards,
        QStringLiteral("None right now. Open a session to another computer, then use the "
                       "button at the top right of that session to pick one of its windows.")));
    cards.shareSwitch()->setChecked(true);
    EXPECT_TRUE(platform::Defaults::standard().boolValue("kovra.coherence.enabled"));

    // A pulled window lists with its Close, which asks that window to close.
    int closed = 0;
    const TarnwellWindowRequest req { "Studio", 42, "org.example.Notes", "Notes", "Groceries" };
    TarnwellOpenWindows::shared().registerWindow(req, [&] { ++closed; });
    QApplication::processEvents();
    auto close = buttons(cards, "tarnwellCloseWindow");
    ASSERT_EQ(close.size(), 1u);
    EXPECT_EQ(close[0]->accessibleName(),
        QStringLiteral("Close the Notes window pulled over from another computer"));
    close[0]->click();
    EXPECT_EQ(closed, 1);
    TarnwellOpenWindows::shared().forget(req);

    // A launcher lists with what it opens; Remove trashes it and the list follows.
    const auto places = LauncherPlaces::standard();
    ASSERT_TRUE(std::holds_alternative<std::filesystem::path>(
        makeLauncher(places, "dev-1", "org.example.Notes", "Notes on Studio", std::string("Groceries"))));
    cards.refresh();
    QApplication::processEvents();
    EXPECT_TRUE(shows(cards, QStringLiteral("Opens org.example.Notes")));
    auto remove = buttons(cards, "tarnwellRemoveLauncher");
    ASSERT_EQ(remove.size(), 1u);
    remove[0]->click();
    QApplication::processEvents();
    QApplication::processEvents();
    EXPECT_TRUE(listLaunchers(places).empty());
    EXPECT_TRUE(cards.removeNote().isEmpty()) << cards.removeNote().toStdString();
    EXPECT_TRUE(buttons(cards, "tarnwellRemoveLauncher").empty());
}
